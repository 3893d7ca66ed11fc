/*
 * Finds the rise, settling, peak and steady-state positions of a step response, and selects label
 * ranges among its ticks. The numeric loops run in kernels reached through KORVANE_DISPATCH; the
 * functions here choose the arguments, turn missing results into error texts and shift positions.
 * An EvaluatedPart scans its samples once when built, and its later queries reuse the block
 * extremes and the last band entry from that scan.
 */
#include "core/step_response.hpp"

#include "core/kernel_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvane::core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Passed as a band bound, it compares false with any sample, so nothing counts as outside the
// band.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The texts pandas gives when these searches come back empty.
constexpr const char* kNoEntryError = "index -1 is out of bounds for axis 0 with size 0";
constexpr const char* kEmptyError = "attempt to get argmax of an empty sequence";
constexpr const char* kNoNumberError = "Encountered all NA values";

// Scans test a block of samples at once and look at single samples only in
// a block that may hold what they are after.
constexpr std::size_t kBlock = 256;

}  // namespace

#define KORVANE_KERNELS_SOURCE "core/step_response_kernels.inc"
#include "core/kernels_per_target.inc"

namespace {

BlockScan scan(std::span<const double> samples, double low, double high) {
    BlockScan result;
    KORVANE_DISPATCH(scan_blocks(samples.data(), samples.size(), low, high, result));
    return result;
}

// Tells the two reasons for missing extremes apart: an empty span gives the argmax text, a span
// holding nothing but NaN the NA text.
template <typename T>
Measured<T> no_extremes(std::span<const double> samples) {
    return Measured<T>::failure(samples.empty() ? kEmptyError : kNoNumberError);
}

}  // namespace

std::size_t first_beyond(std::span<const double> samples, double level, bool below) {
    return KORVANE_DISPATCH(first_beyond(samples.data(), samples.size(), level, below));
}

std::size_t last_band_entry(std::span<const double> samples, double low, double high) {
    return scan(samples, low, high).last_entry;
}

Extremes extremes(std::span<const double> samples) {
    // Only the block extremes are wanted here, so the scan gets NaN bounds in place of a real
    // band.
    const BlockScan blocks = scan(samples, kNaN, kNaN);
    return KORVANE_DISPATCH(extremes_in(samples.data(), blocks, 0, samples.size()));
}

double mean_of_numbers(std::span<const double> samples) {
    return KORVANE_DISPATCH(mean_of_numbers(samples.data(), samples.size()));
}

// Both searches start at sample 0, so one jump may give the same position twice: rising through
// levels 10 and 90, the samples 0, 95 give start 1 and end 1. When neither level is reached, the
// error names the start level, as it is tested first.
Measured<RisePositions> measure_rise(std::span<const double> samples, bool falling,
                                     double start_level, double end_level, const RiseTexts& texts) {
    auto missed = [&](std::string_view level) {
        std::string error = "Signal '";
        error.append(texts.signal_name);
        error.append("' doesn't reach specified region (");
        error.append(falling ? "below" : "above");
        error.append(" ");
        error.append(level);
        error.append(") as required.");
        return Measured<RisePositions>::failure(std::move(error));
    };
    const std::size_t start = first_beyond(samples, start_level, falling);
    if (start == kNoPosition) return missed(texts.start_level);
    const std::size_t end = first_beyond(samples, end_level, falling);
    if (end == kNoPosition) return missed(texts.end_level);
    return Measured<RisePositions>::success(RisePositions{start, end});
}

// The span is kept, not the samples: their storage must outlive this object and stay unchanged, or
// the stored scan no longer matches them.
EvaluatedPart::EvaluatedPart(std::span<const double> samples, double band_low, double band_high)
    : samples_(samples),
      band_low_(band_low),
      band_high_(band_high),
      scan_(scan(samples, band_low, band_high)) {}

Measured<std::size_t> EvaluatedPart::settling() const {
    // For the band [9, 11], the samples 0, 10, 12, 10 enter at positions 1 and 3, and 3 is the
    // answer.
    if (scan_.last_entry != kNoPosition) return Measured<std::size_t>::success(scan_.last_entry);
    // Without an entry the part either never left the band (settled from its
    // first sample, as a band of 100 % or more of the amplitude gives) or
    // left it for good. A NaN bound is no band at all.
    const bool real_band = !std::isnan(band_low_) && !std::isnan(band_high_);
    // The test for emptiness is needed because none_of is true for an empty range. A NaN bound
    // would also pass, as both comparisons are false, hence real_band. With the band [9, 11], the
    // samples 10, 10.5 settle at 0, while 10, 12 end in the error.
    const bool never_left =
        !samples_.empty() && std::none_of(samples_.begin(), samples_.end(), [&](double v) {
            return v > band_high_ || v < band_low_;
        });
    if (real_band && never_left) return Measured<std::size_t>::success(0);
    return Measured<std::size_t>::failure(kNoEntryError);
}

Measured<PeakPositions> EvaluatedPart::peak(bool falling) const {
    const Extremes e = KORVANE_DISPATCH(extremes_in(samples_.data(), scan_, 0, samples_.size()));
    // Both positions are missing together, so testing one is enough.
    if (e.max_pos == kNoPosition) return no_extremes<PeakPositions>(samples_);
    return Measured<PeakPositions>::success(falling ? PeakPositions{e.min_pos, e.max_pos}
                                                    : PeakPositions{e.max_pos, e.min_pos});
}

// Needs begin <= end <= the number of samples; otherwise the unsigned length wraps or the window
// leaves the span.
SteadyState EvaluatedPart::steady_state(std::size_t begin, std::size_t end) const {
    const std::span<const double> window = samples_.subspan(begin, end - begin);
    const double mean = KORVANE_DISPATCH(mean_of_numbers(window.data(), window.size()));
    // The block extremes are indexed from the start of the whole part, so the kernel gets the full
    // data with begin and end, not the window. Its positions are absolute and are shifted below:
    // with begin 100, a maximum at 130 is reported as 30.
    const Extremes e = KORVANE_DISPATCH(extremes_in(samples_.data(), scan_, begin, end));
    if (e.max_pos == kNoPosition) return SteadyState{mean, no_extremes<RipplePositions>(window)};
    return SteadyState{mean, Measured<RipplePositions>::success(
                                 RipplePositions{e.max_pos - begin, e.min_pos - begin})};
}

SteadyState measure_steady_state(std::span<const double> window) {
    return EvaluatedPart(window, kNaN, kNaN).steady_state(0, window.size());
}

bool ticks_ascending(std::span<const std::int64_t> ticks) {
    return KORVANE_DISPATCH(ticks_ascending(ticks.data(), ticks.size()));
}

unsigned tick_steps(std::span<const std::int64_t> ticks) {
    return KORVANE_DISPATCH(tick_steps(ticks.data(), ticks.size()));
}

// lower_bound for the start and upper_bound for the stop keep repeated labels at either edge: in
// 10, 20, 20, 30, the labels from 20 to 20 give [1, 3). Both are binary searches and need
// ascending ticks.
PositionRange label_range(std::span<const std::int64_t> ticks, std::optional<std::int64_t> start,
                          std::optional<std::int64_t> stop) {
    const auto first = ticks.begin();
    const std::size_t begin =
        start ? static_cast<std::size_t>(std::lower_bound(first, ticks.end(), *start) - first) : 0;
    std::size_t end =
        stop ? static_cast<std::size_t>(std::upper_bound(first, ticks.end(), *stop) - first)
             : ticks.size();
    // A start above the stop can put end before begin: in 10, 20, 20, 30, start 25 and stop 15
    // give 3 and 1. Raising end to begin yields the empty range [3, 3), so end - begin cannot
    // wrap.
    return PositionRange{begin, end < begin ? begin : end};
}

}  // namespace korvane::core
