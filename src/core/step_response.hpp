// Step-response measurements over the samples of a captured signal: the
// first sample beyond a level, the last entry into a band, the extremes with
// the first position of each, and the mean of a window.
//
// Positions are indexes into the span handed in; the caller maps them back
// to time labels. Samples are read the way the pandas reductions read them:
// NaN is no number for the extremes and the mean, and lies inside any band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::core {

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// First position whose sample lies strictly above `level` (or strictly below
// it when `below`); kNoPosition when none does.
std::size_t first_beyond(std::span<const double> samples, double level, bool below);

// Last position k >= 1 whose sample lies in the band [low, high] while sample
// k-1 lies outside it (above `high` or below `low`); kNoPosition when the
// signal never enters the band after its first sample.
std::size_t last_band_entry(std::span<const double> samples, double low, double high);

// Largest and smallest number among the samples and the first position of
// each; both positions are kNoPosition when there is no number at all.
struct Extremes {
    double max;
    double min;
    std::size_t max_pos;
    std::size_t min_pos;
};
Extremes extremes(std::span<const double> samples);

// Mean of the numbers among the samples, to the last bit what pandas gives
// for a float64 Series: NaN counts as 0 in numpy's pairwise sum and is left
// out of the count. NaN when there is no number.
double mean_of_numbers(std::span<const double> samples);

// The outcome of one guarded measurement: either its value or the text of
// the error that stopped it.
template <typename T>
class Measured {
public:
    static Measured success(T value) { return Measured(std::in_place_index<0>, std::move(value)); }
    static Measured failure(std::string error) {
        return Measured(std::in_place_index<1>, std::move(error));
    }

    bool ok() const { return state_.index() == 0; }
    const T& value() const { return std::get<0>(state_); }
    const std::string& error() const { return std::get<1>(state_); }

private:
    template <std::size_t I, typename U>
    Measured(std::in_place_index_t<I> tag, U&& content) : state_(tag, std::forward<U>(content)) {}

    std::variant<T, std::string> state_;
};

// Rise: the first samples beyond the two rise levels, searched in the
// direction of the step. The error names the signal and the level that was
// never passed, in the texts the caller gives for them.
struct RisePositions {
    std::size_t start;
    std::size_t end;
};
struct RiseTexts {
    std::string_view signal_name;
    std::string_view start_level;
    std::string_view end_level;
};
Measured<RisePositions> measure_rise(std::span<const double> samples, bool falling,
                                     double start_level, double end_level, const RiseTexts& texts);

// The extremes of every block of samples, from one pass; the evaluated part
// keeps them so that the steady-state window, a part of it, needs no second
// pass for its extremes.
struct BlockScan {
    std::vector<double> block_max;
    std::vector<double> block_min;
    std::size_t last_entry = kNoPosition;
};

struct PeakPositions {
    std::size_t peak;
    std::size_t low_peak;
};

struct RipplePositions {
    std::size_t high;
    std::size_t low;
};

// Steady state: the mean over the window (always made) and the ripple, the
// highest and lowest sample of the window (positions within the window).
struct SteadyState {
    double mean;
    Measured<RipplePositions> ripple;
};

// The evaluated part of a step response, scanned once against the settling
// band [band_low, band_high] (a NaN bound: no band).
class EvaluatedPart {
public:
    EvaluatedPart(std::span<const double> samples, double band_low, double band_high);

    // The position of the last entry into the settling band; 0 when every
    // sample lies in the band (settled from the start).
    Measured<std::size_t> settling() const;
    // The extreme in the direction of the step and the one against it.
    Measured<PeakPositions> peak(bool falling) const;
    // The steady state over the window of positions [begin, end).
    SteadyState steady_state(std::size_t begin, std::size_t end) const;

private:
    std::span<const double> samples_;
    double band_low_;
    double band_high_;
    BlockScan scan_;
};

// The steady state of a window given on its own.
SteadyState measure_steady_state(std::span<const double> window);

// Whether the ticks never go down (equal neighbours allowed).
bool ticks_ascending(std::span<const std::int64_t> ticks);

// How neighbouring ticks step, in one pass: kTickFalls when one is below its
// predecessor, kTickRepeats when one equals it.
inline constexpr unsigned kTickFalls = 1;
inline constexpr unsigned kTickRepeats = 2;
unsigned tick_steps(std::span<const std::int64_t> ticks);

// Positions [begin, end) of the labels from `start` to `stop`, both
// included, among ascending nanosecond ticks: what a label slice of a sorted
// time index selects. An absent bound leaves that side open.
struct PositionRange {
    std::size_t begin;
    std::size_t end;
};
PositionRange label_range(std::span<const std::int64_t> ticks, std::optional<std::int64_t> start,
                          std::optional<std::int64_t> stop);

}  // namespace korvane::core
