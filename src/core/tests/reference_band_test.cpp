/*
 * Checks the kernels that build a band around a reference, fill missing samples and count the
 * signal rows inside, by comparing each result with one worked out another way. The general kernel
 * is held against a path that handles one column at a time. The ramp and first-order kernels,
 * which derive their reference from a few numbers, are then held against the general kernel fed
 * with that reference written out. Small hand-computed columns pin down the edges, gaps and window
 * reach that two agreeing paths could both get wrong. Random input uses fixed seeds, so a failure
 * repeats from run to run.
 */
#include "core/reference_band.hpp"
#include "core/rolling_extremes.hpp"
#include "core/time_grid.hpp"
#include "core/tests/column_support.hpp"
#include "core/vector_exp.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace korvane::core;
using korvane::core::testing::expect_same_column;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------

struct FillCase {
    // Doubles as the suffix of the generated test name, so it must be unique within its table and
    // hold only characters gtest accepts there.
    const char* name;
    std::vector<double> in;
    std::vector<double> out;
};

// gtest finds this overload through the argument's namespace and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillGaps : public ::testing::TestWithParam<FillCase> {};

// The fill works in place, so the case's input is copied first; the parameter itself is const and
// shared with the framework.
TEST_P(FillGaps, FillsByRowPosition) {
    std::vector<double> column = GetParam().in;
    fill_gaps_linear(column);
    expect_same_column(column, GetParam().out);
}

// In "ends_held" the two leading gaps take 2, the inner one takes (2 + 4) / 2 = 3 and the last one
// keeps 4. The infinity rows fix what interpolation may return: halfway from infinity to 1 stays
// infinite, which a formula built on the difference of the ends would turn into NaN, while
// opposite infinities have no middle and do give NaN. A column without a known value stays as it
// was.
INSTANTIATE_TEST_SUITE_P(
    Table, FillGaps,
    ::testing::Values(FillCase{"no_gap", {1, 2, 3}, {1, 2, 3}},
                      FillCase{"interior", {0, kNaN, kNaN, 3}, {0, 1, 2, 3}},
                      FillCase{"ends_held", {kNaN, kNaN, 2, kNaN, 4, kNaN}, {2, 2, 2, 3, 4, 4}},
                      FillCase{"all_missing", {kNaN, kNaN}, {kNaN, kNaN}},
                      FillCase{"single_known", {kNaN, 5, kNaN}, {5, 5, 5}},
                      FillCase{"equal_infinities", {kInf, kNaN, kInf}, {kInf, kInf, kInf}},
                      FillCase{"infinity_to_number", {kInf, kNaN, 1}, {kInf, kInf, 1}},
                      FillCase{"opposite_infinities", {-kInf, kNaN, kInf}, {-kInf, kNaN, kInf}},
                      FillCase{"empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The fused one-pass kernels must give what the column-by-column path gives.

std::size_t column_path(std::vector<double> signal, const std::vector<double>& reference,
                        double tol, std::size_t window, std::vector<double>& upper,
                        std::vector<double>& lower) {
    // The signal comes in by value because it is filled below; the caller's column keeps its gaps
    // and can still be handed to the fused kernel.
    const std::size_t n = signal.size();
    upper.assign(n, 0);
    lower.assign(n, 0);
    // The edges are formed before anything is filled, so a NaN in the reference turns up in both
    // edges and is interpolated there, not in the reference.
    for (std::size_t i = 0; i < n; ++i) {
        upper[i] = reference[i] + tol;
        lower[i] = reference[i] - tol;
    }
    fill_gaps_linear(signal);
    fill_gaps_linear(upper);
    fill_gaps_linear(lower);
    // Windows 0 and 1 both mean no widening, since a window of one row holds only the row itself.
    if (window > 1) {
        // The rolling kernels read one column and write another, so the filled edges are copied
        // and the originals become the targets. Filling has to come first, or the extremes would
        // be taken over NaN rows.
        std::vector<double> u = upper, l = lower;
        rolling_max_centred(u, window, upper);
        rolling_min_centred(l, window, lower);
    }
    return count_inside(signal, lower, upper);
}

// One random column setup: nan_share is the chance of a gap per row, drawn separately for signal
// and reference, so gaps may fall on the same row or on different ones.
struct BandCase {
    const char* name;
    double nan_share;
    double tol;
    std::size_t window;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class FusedBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(FusedBand, AgreesWithTheColumnPath) {
    const auto& c = GetParam();
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> dist(0, 1);
    const std::size_t n = 500;
    std::vector<double> signal(n), reference(n);
    for (std::size_t i = 0; i < n; ++i) {
        reference[i] = std::sin(i * 0.05);
        // The noise spans -0.15 to 0.15 while the finite tolerance in the table is 0.1, so without
        // widening there are rows on both sides of the edges and the count is a real check.
        signal[i] = reference[i] + (dist(gen) - 0.5) * 0.3;
        // The draws lie in [0, 1), so a share of 0 never produces a NaN. The second draw is made
        // whether or not the first one hit, which keeps the random sequence the same for each
        // share.
        if (dist(gen) < c.nan_share) signal[i] = kNaN;
        if (dist(gen) < c.nan_share) reference[i] = kNaN;
    }
    // The fused kernel writes into columns that already have their length; the two expected ones
    // may start empty because column_path sizes them itself.
    std::vector<double> upper(n), lower(n), want_upper, want_lower;
    const std::size_t got = band_inside_count(signal, reference, c.tol, c.window, upper, lower);
    const std::size_t want =
        column_path(signal, reference, c.tol, c.window, want_upper, want_lower);
    EXPECT_EQ(got, want);
    // Plain vector equality would fail for a NaN tolerance, where the edges are NaN and NaN
    // differs from itself, so the comparison goes through the helper.
    expect_same_column(upper, want_upper);
    expect_same_column(lower, want_lower);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FusedBand,
    ::testing::Values(BandCase{"plain", 0, 0.1, 0}, BandCase{"plain_window_one", 0, 0.1, 1},
                      BandCase{"widened_even", 0, 0.1, 4}, BandCase{"widened_odd", 0, 0.1, 7},
                      BandCase{"gaps", 0.05, 0.1, 0}, BandCase{"gaps_widened", 0.05, 0.1, 5},
                      BandCase{"infinite_tol", 0, kInf, 0},
                      BandCase{"infinite_tol_widened", 0, kInf, 3}, BandCase{"nan_tol", 0, kNaN, 0},
                      // The longest window of the doubling method, the
                      // shortest of the block method, one cut at the start
                      // of nearly every row, one past both ends.
                      BandCase{"short_window_longest", 0, 0.1, 256},
                      BandCase{"long_window_shortest", 0, 0.1, 257},
                      BandCase{"short_window_gaps", 0.02, 0.1, 200},
                      BandCase{"window_past_both_ends", 0, 0.1, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

class LongBand : public ::testing::TestWithParam<std::size_t> {};

// Long columns: many stretches of window blocks, and edges streamed past the
// caches (from 2^18 rows on).
TEST_P(LongBand, AgreesWithTheColumnPath) {
    const std::size_t window = GetParam();
    // 262147 rows: just over the streaming threshold, with an odd remainder of three rows, so the
    // tail after the last full group of rows is exercised as well.
    const std::size_t n = (std::size_t{1} << 18) + 3;
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0, 0.05);
    std::vector<double> signal(n), reference(n);
    for (std::size_t i = 0; i < n; ++i) {
        reference[i] = std::sin(i * 1e-3);
        signal[i] = reference[i] + noise(gen);
    }
    std::vector<double> upper(n), lower(n), want_upper, want_lower;
    const std::size_t got = band_inside_count(signal, reference, 0.06, window, upper, lower);
    const std::size_t want = column_path(signal, reference, 0.06, window, want_upper, want_lower);
    EXPECT_EQ(got, want);
    // No value here is NaN, so the edges can be compared with plain equality: the fused pass has
    // to reproduce the same doubles, not merely close ones.
    EXPECT_EQ(upper, want_upper);
    EXPECT_EQ(lower, want_lower);

    std::vector<double> ramp_upper(n), ramp_lower(n), line(n), line_upper(n), line_lower(n);
    // The ramp from 0 to 1 is written out as row times step. The last row is then set by hand,
    // because (n - 1) * (1 / (n - 1)) need not round to exactly 1.
    for (std::size_t i = 0; i < n; ++i) line[i] = i * (1.0 / (n - 1));
    line[n - 1] = 1.0;
    EXPECT_EQ(ramp_band_inside_count(signal, 0.0, 1.0, 0.5, window, ramp_upper, ramp_lower),
              band_inside_count(signal, line, 0.5, window, line_upper, line_lower));
    EXPECT_EQ(ramp_upper, line_upper);

    std::vector<double> flat_upper(n), flat_lower(n);
    std::size_t flat_want = 0;
    // Both comparisons are inclusive, matching the rule that a sample on an edge counts as inside.
    // The kernel takes the upper bound before the lower one.
    for (double v : signal) flat_want += (v >= -0.5 && v <= 0.5);
    EXPECT_EQ(constant_band_inside_count(signal, 0.5, -0.5, flat_upper, flat_lower), flat_want);
    EXPECT_EQ(flat_upper, std::vector<double>(n, 0.5));
}

INSTANTIATE_TEST_SUITE_P(Windows, LongBand, ::testing::Values(0u, 3u, 10u, 256u, 257u, 1000u));

// 0.5 and -0.5 lie exactly on the edges 0 + 0.5 and 0 - 0.5 and count; 0.50001 is just past the
// upper edge and does not, which leaves 2.
TEST(BandInsideCount, EdgesBelongToTheBand) {
    const std::vector<double> reference{0, 0, 0}, signal{0.5, -0.5, 0.50001};
    std::vector<double> upper(3), lower(3);
    EXPECT_EQ(band_inside_count(signal, reference, 0.5, 0, upper, lower), 2u);
}

TEST(BandInsideCount, MissingSignalSampleIsFilledFromItsNeighbours) {
    // The gap lies on the line between 0 and 2, inside the band around 1.
    const std::vector<double> reference{0, 1, 2}, signal{0, kNaN, 2};
    std::vector<double> upper(3), lower(3);
    EXPECT_EQ(band_inside_count(signal, reference, 0.1, 0, upper, lower), 3u);
}

// With no known value there is nothing to fill from, so the samples stay NaN. Comparisons with NaN
// are false, and the widening by window 3 cannot change that.
TEST(BandInsideCount, AllMissingSignalIsOutside) {
    const std::vector<double> reference{0, 1}, signal{kNaN, kNaN};
    std::vector<double> upper(2), lower(2);
    EXPECT_EQ(band_inside_count(signal, reference, 0.1, 3, upper, lower), 0u);
}

TEST(BandInsideCount, WidenedBandLetsALateStepThrough) {
    // A step one row late against the reference: only a window that reaches
    // one row either side keeps the step rows inside.
    const std::vector<double> reference{0, 0, 0, 1, 1, 1}, late{0, 0, 0, 0, 1, 1};
    std::vector<double> upper(6), lower(6);
    // Row 3 still reads 0 while the reference is already 1, so it misses the band 0.9 to 1.1 and
    // only five rows count.
    EXPECT_EQ(band_inside_count(late, reference, 0.1, 0, upper, lower), 5u);
    // Window 3 gives row 3 the lowest lower edge of rows 2 to 4, which is -0.1, so its 0 is now
    // inside. Row 2 likewise takes its upper edge, 1.1, from row 3.
    EXPECT_EQ(band_inside_count(late, reference, 0.1, 3, upper, lower), 6u);
    expect_same_column(upper, {0.1, 0.1, 1.1, 1.1, 1.1, 1.1});
    expect_same_column(lower, {-0.1, -0.1, -0.1, -0.1, 0.9, 0.9});
}

TEST(MergedBand, ReferenceBetweenSignalSamplesAddsRows) {
    const std::vector<int64_t> signal_times{0, 2, 4}, reference_times{1, 3};
    const std::vector<double> signal{0, 2, 4}, reference{1, 3};
    // The merged length has to be asked for first, because merge_grids writes into a grid that is
    // already sized. Here the two sets of times interleave to 0, 1, 2, 3, 4.
    std::vector<int64_t> grid(merged_grid_size(signal_times, reference_times));
    merge_grids(signal_times, reference_times, grid);
    // A wrong length stops the test here, since the edge columns below are sized for exactly five
    // rows.
    ASSERT_EQ(grid.size(), 5u);
    std::vector<double> upper(5), lower(5);
    // Signal filled to 1 and 3 at the reference's rows; reference held at 1
    // and 3 beyond its ends and filled to 2 between.
    const std::size_t inside = merged_band_inside_count(grid, signal_times, signal, reference_times,
                                                        reference, 0.5, 0, upper, lower);
    // On the grid the reference reads 1, 1, 2, 3, 3 and the signal 0, 1, 2, 3, 4. Row 0 lies below
    // its lower edge 0.5 and row 4 above its upper edge 3.5.
    expect_same_column(upper, {1.5, 1.5, 2.5, 3.5, 3.5});
    EXPECT_EQ(inside, 3u);  // rows 1, 2, 3
}

TEST(ConstantBand, CountsAndFillsGaps) {
    const std::vector<double> signal{1.0, kNaN, 1.1, 0.9, 1.2};
    std::vector<double> upper(5), lower(5);
    // The gap is filled to 1.05, halfway between 1.0 and 1.1. The samples 1.1 and 0.9 sit on the
    // edges and count, so only 1.2 is outside.
    EXPECT_EQ(constant_band_inside_count(signal, 1.1, 0.9, upper, lower), 4u);
    expect_same_column(upper, std::vector<double>(5, 1.1));
    expect_same_column(lower, std::vector<double>(5, 0.9));
}

// ---------------------------------------------------------------------------

TEST(RampBand, FollowsLinspace) {
    // numpy.linspace(2, 5, 4) is 2, 3, 4, 5; the last entry is exactly stop.
    const std::vector<double> signal{2, 3, 4, 5};
    std::vector<double> upper(4), lower(4);
    // With zero tolerance and no window both edges are the ramp itself, so the upper column shows
    // the reference directly. Other tests below use the same trick to get the ramp written out.
    EXPECT_EQ(ramp_band_inside_count(signal, 2, 5, 0, 0, upper, lower), 4u);
    expect_same_column(upper, {2, 3, 4, 5});

    const double start = 0.1, stop = 0.7;
    std::vector<double> five(5, 0), up5(5), lo5(5);
    ramp_band_inside_count(five, start, stop, 0, 0, up5, lo5);
    const double step = (stop - start) / 4.0;
    // The expected value repeats the arithmetic in the same order, multiply and then add, because
    // the comparison is exact and another order may round differently. The last row is left out:
    // it must be stop itself, not 4 * step + start.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(up5[k], k * step + start);
    EXPECT_EQ(up5[4], stop);
}

// The one-pass ramp band against the band around the written-out ramp: odd
// and even lengths (the pass takes rows in pairs), columns longer than a
// stretch, a NaN in the signal (the general path then fills it), and a tiny
// or infinite tolerance.
struct RampCase {
    const char* name;
    // Must be at least 2, because the test divides by n - 1 to get the step.
    std::size_t n;
    double tol;
    bool with_nan;
};

void PrintTo(const RampCase& c, std::ostream* os) { *os << c.name; }

class RampOnePass : public ::testing::TestWithParam<RampCase> {};

TEST_P(RampOnePass, MatchesTheWrittenOutRamp) {
    const RampCase& c = GetParam();
    const double start = -0.3, stop = 7.1;
    const double step = (stop - start) / static_cast<double>(c.n - 1);
    std::vector<double> signal(c.n), reference(c.n);
    for (std::size_t k = 0; k < c.n; ++k) {
        reference[k] = static_cast<double>(k) * step + start;
        // Rows 0, 3, 6 and so on lie two tolerances above the ramp and fall outside; the others
        // lie half a tolerance above and stay inside. For "two_rows" that means one row of two.
        // With an infinite tolerance the samples and the upper edge are both infinite, which still
        // counts as inside.
        signal[k] = reference[k] + ((k % 3 == 0) ? 2 * c.tol : 0.5 * c.tol);
    }
    // The ramp is defined to end exactly on stop, so the rounded product in the last row is
    // replaced before the reference is used.
    reference[c.n - 1] = stop;
    if (c.with_nan) signal[c.n / 2] = kNaN;
    std::vector<double> up(c.n), lo(c.n), want_up(c.n), want_lo(c.n);
    const std::size_t want = band_inside_count(signal, reference, c.tol, 0, want_up, want_lo);
    EXPECT_EQ(ramp_band_inside_count(signal, start, stop, c.tol, 0, up, lo), want);
    expect_same_column(up, want_up);
    expect_same_column(lo, want_lo);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RampOnePass,
                         ::testing::Values(RampCase{"two_rows", 2, 0.01, false},
                                           RampCase{"three_rows", 3, 0.01, false},
                                           RampCase{"odd", 1001, 0.01, false},
                                           RampCase{"even", 1000, 1e-12, false},
                                           RampCase{"nan_in_signal", 999, 0.01, true},
                                           RampCase{"infinite_tolerance", 10, kInf, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The widened ramp band (window extremes read off the ramp's ends) against
// the band around the written-out ramp widened by rolling extremes: rising
// and falling ramps, even and odd windows, windows longer than the column.
struct WidenedRampCase {
    const char* name;
    std::size_t n;
    double start;
    double stop;
    std::size_t window;
};

void PrintTo(const WidenedRampCase& c, std::ostream* os) { *os << c.name; }

class WidenedRamp : public ::testing::TestWithParam<WidenedRampCase> {};

TEST_P(WidenedRamp, MatchesRollingExtremesOfTheWrittenOutRamp) {
    const WidenedRampCase& c = GetParam();
    std::vector<double> reference(c.n), signal(c.n);
    std::vector<double> zero(c.n, 0.0), scratch_lo(c.n);
    // Zero tolerance and no window make the upper edge the ramp itself. Taking the reference from
    // there gives both sides of the comparison the same rounded ramp, so a difference can only
    // come from the widening or the count. The zero signal and the returned count play no part.
    ramp_band_inside_count(zero, c.start, c.stop, 0, 0, reference, scratch_lo);
    // The wave reaches 0.3 from the ramp against a tolerance of 0.2, so the signal can cross the
    // edges and the widening affects which rows count.
    for (std::size_t k = 0; k < c.n; ++k) signal[k] = reference[k] + 0.3 * std::sin(0.7 * k);
    std::vector<double> up(c.n), lo(c.n), want_up(c.n), want_lo(c.n);
    const std::size_t want = band_inside_count(signal, reference, 0.2, c.window, want_up, want_lo);
    EXPECT_EQ(ramp_band_inside_count(signal, c.start, c.stop, 0.2, c.window, up, lo), want);
    expect_same_column(up, want_up);
    expect_same_column(lo, want_lo);
}

// On a rising ramp the highest value in a window is at its late end, on a falling one at its early
// end, so both directions are needed. A window of 40 over 7 rows reaches past both ends from each
// row and must be cut to the column.
INSTANTIATE_TEST_SUITE_P(
    Windows, WidenedRamp,
    ::testing::Values(WidenedRampCase{"rising_even_window", 1000, -1.0, 3.0, 10},
                      WidenedRampCase{"rising_odd_window", 999, 0.0, 7.0, 11},
                      WidenedRampCase{"falling", 1001, 5.0, -2.0, 6},
                      WidenedRampCase{"long_window", 3000, 0.0, 1.0, 700},
                      WidenedRampCase{"window_past_the_column", 7, 0.0, 1.0, 40},
                      WidenedRampCase{"two_rows", 2, 1.0, 2.0, 3},
                      WidenedRampCase{"no_window", 10, 0.0, 1.0, 0},
                      WidenedRampCase{"negative_zero_start", 50, -0.0, -3.0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// One row has no step, as n - 1 is 0, so the ramp must read start without dividing. The sample 3
// then equals both edges and counts.
TEST(RampBand, SingleSampleReadsStart) {
    const std::vector<double> signal{3};
    std::vector<double> upper(1), lower(1);
    EXPECT_EQ(ramp_band_inside_count(signal, 3, 3, 0, 0, upper, lower), 1u);
    EXPECT_EQ(upper[0], 3);
}

TEST(RampBand, WidenedRampMatchesTheMaterialisedReference) {
    const std::size_t n = 50;
    std::vector<double> signal(n), reference(n);
    // Each seventh row is lifted by 0.35, more than the tolerance of 0.2. Window 5 reaches two
    // rows of 0.1 further, giving 0.4 in the middle of the ramp, so lifted rows pass there. Row 49
    // has no later rows to borrow from: its upper edge is 5.1 and its 5.25 stays outside.
    for (std::size_t i = 0; i < n; ++i) signal[i] = 0.1 * i + ((i % 7) ? 0.0 : 0.35);
    std::vector<double> up(n), lo(n), ref_up(n), ref_lo(n), ramp_only(n), scratch_lo(n);
    ramp_band_inside_count(std::vector<double>(n, 0), 0, 4.9, 0, 0, ramp_only, scratch_lo);
    const std::size_t want = band_inside_count(signal, ramp_only, 0.2, 5, ref_up, ref_lo);
    EXPECT_EQ(ramp_band_inside_count(signal, 0, 4.9, 0.2, 5, up, lo), want);
    expect_same_column(up, ref_up);
    expect_same_column(lo, ref_lo);
}

TEST(FirstOrderBand, ReferenceIsFinalPlusSpanTimesDecay) {
    const std::vector<int64_t> times{1'000'000'000, 1'500'000'000, 2'000'000'000};
    std::vector<double> exponents(3);
    first_order_exponents(times, 1.0, 0.5, exponents);
    EXPECT_EQ(exponents[0], -0.0);
    EXPECT_EQ(exponents[2], -2.0);
    const std::vector<double> signal{0, 0.63, 0.87};
    std::vector<double> upper(3), lower(3);
    // The arguments after the times are the first time in seconds, the time constant, the span and
    // the final value. The reference is 1 - exp(-2 * (t - 1)), about 0, 0.632 and 0.865, so the
    // three samples lie within 0.01 of it.
    const std::size_t inside =
        first_order_band_inside_count(signal, times, 1.0, 0.5, -1.0, 1.0, 0.01, 0, upper, lower);
    // At the first time the decay is exp(0) = 1, so the reference is exactly 1 - 1 = 0 and the
    // edge can be compared without slack. The last row goes through exp and gets a small margin.
    EXPECT_EQ(upper[0], 0.01);
    EXPECT_NEAR(upper[2], 1.0 - std::exp(-2.0) + 0.01, 1e-15);
    EXPECT_EQ(inside, 3u);
}

// Every row reads -(t / 1e9 - first) / tau as written, whether the row is
// converted four at a time or alone (times past 2^51 ns, NaT, column tails).
TEST(FirstOrderBand, ExponentsMatchTheScalarFormula) {
    constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
    constexpr int64_t kFar = int64_t{1} << 51;
    std::vector<int64_t> times;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 61; ++i)
        times.push_back(static_cast<int64_t>(rng() % 20'000'000'000ULL) - 3'000'000'000);
    // These values sit on and around the limits of the fast conversion, next to NaT, zero and the
    // largest time.
    for (int64_t t : {kNaT, kFar, kFar - 1, -kFar, -kFar - 1, int64_t{0}, int64_t{-1}, int64_t{1},
                      std::numeric_limits<int64_t>::max(), int64_t{123'456'789'012'345'678}}) {
        // Random positions spread the special values among ordinary ones, so a group of four can
        // mix rows that convert quickly with rows that cannot. The list is never empty here, so
        // the remainder is well defined.
        times.insert(times.begin() + static_cast<long>(rng() % times.size()), t);
    }
    // Steps of seven from 0 to 70 cover the empty column and every remainder modulo four, so tails
    // of one, two and three rows all occur.
    for (std::size_t length = 0; length <= times.size(); length += 7) {
        const std::span<const int64_t> rows(times.data(), length);
        std::vector<double> out(length);
        first_order_exponents(rows, 0.75, 0.3, out);
        for (std::size_t i = 0; i < length; ++i) {
            const double seconds = times[i] == kNaT ? kNaN : static_cast<double>(times[i]) / 1e9;
            const double expected = -(seconds - 0.75) / 0.3;
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(out[i])) << "row " << i;
            } else {
                EXPECT_EQ(out[i], expected) << "t = " << times[i];
            }
        }
    }
}

TEST(FirstOrderBand, ZeroTimeConstantGivesNaNFirstRowThenFinalValue) {
    const std::vector<int64_t> times{0, 10, 20, std::numeric_limits<int64_t>::min()};
    std::vector<double> exponents(4);
    first_order_exponents(times, 0.0, 0.0, exponents);
    EXPECT_TRUE(std::isnan(exponents[0]));
    // (10 / 1e9) / 0 is infinite and the sign makes it -infinity, whose exponential is 0: the
    // decay vanishes and the final value is left. The first row is 0 / 0, hence NaN.
    EXPECT_EQ(exponents[1], -kInf);
    EXPECT_TRUE(std::isnan(exponents[3]));  // NaT
    const std::vector<double> signal{2, 2, 2, 2};
    std::vector<double> upper(4), lower(4);
    // The NaN rows take their neighbours' band, the final value 2 +- 0.1.
    EXPECT_EQ(
        first_order_band_inside_count(signal, times, 0.0, 0.0, -2.0, 2.0, 0.1, 0, upper, lower),
        4u);
    expect_same_column(upper, {2.1, 2.1, 2.1, 2.1});
}

// The fused curve is the one spelled out column by column with the same exp,
// over many stretches, with and without widening.
TEST(FirstOrderBand, MatchesTheMaterialisedReference) {
    const std::size_t n = 5000;
    std::vector<int64_t> times(n);
    std::vector<double> signal(n);
    for (std::size_t i = 0; i < n; ++i) {
        // One row per millisecond from 2 s on. With a first time of 2 s and a time constant of 1 s
        // the exponent of row i is about -i / 1000.
        times[i] = 2'000'000'000 + static_cast<int64_t>(i) * 1'000'000;
        signal[i] = 5.0 - 5.0 * std::exp(-static_cast<double>(i) / 1000.0) + ((i % 7) - 3) * 0.004;
    }
    std::vector<double> curve(n);
    // The steps depend on each other: exponents first, then their exponentials in place in the
    // same column, then final value plus span times decay, with 5 and -5 as the numbers passed to
    // the fused call below.
    first_order_exponents(times, 2.0, 1.0, curve);
    exp_values(curve, curve);
    for (double& c : curve) c = 5.0 + -5.0 * c;
    for (std::size_t window : {0u, 7u, 2000u}) {
        std::vector<double> up(n), lo(n), ref_up(n), ref_lo(n);
        const std::size_t want = band_inside_count(signal, curve, 0.01, window, ref_up, ref_lo);
        EXPECT_EQ(
            first_order_band_inside_count(signal, times, 2.0, 1.0, -5.0, 5.0, 0.01, window, up, lo),
            want)
            << "window " << window;
        expect_same_column(up, ref_up);
        expect_same_column(lo, ref_lo);
    }
}

}  // namespace
