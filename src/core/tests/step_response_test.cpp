/*
 * Checks the measurements taken on a sampled step response: the first sample past a level, the
 * last entry into a band, extremes, a mean over the numbers, rise, settling, peaks, steady state,
 * tick order and label ranges. Small tables with hand-worked positions pin the edge cases, while
 * seeded random columns are checked against a plain loop or against the same measurement on the
 * window alone. The searches report a miss as kNone; the guarded measurements hold either a value
 * or an error text, so ok() is asserted before value() wherever a failure is in question.
 * Positions count from the start of the samples passed in.
 */
#include "core/step_response.hpp"
#include "core/tests/kernel_sets_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace korvane::core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Expected result of a search that finds nothing; the cases use this name, so they don't depend on
// its value.
constexpr std::size_t kNone = kNoPosition;

// Sample sequences long enough to cross the scan blocks (256 samples), with
// the event placed on either side of a block edge.
std::vector<double> flat_with(std::size_t n, double base, std::size_t at, double value) {
    std::vector<double> x(n, base);
    // The index is unchecked, so at must be below n.
    x[at] = value;
    return x;
}

// ---------------------------------------------------------------------------
// first_beyond

struct BeyondCase {
    // Becomes part of the test's name through the generator below the table, so it must be unique
    // there and hold only letters, digits and underscores.
    const char* name;
    std::vector<double> samples;
    double level;
    // Picks the side: true looks for a sample under the level, false for one over it.
    bool below;
    std::size_t expected;
};

class FirstBeyond : public ::testing::TestWithParam<BeyondCase> {};

// A sample equal to the level isn't past it: above_strict passes over the 1 at position 2 and
// gives 3, where 1.5 is. Comparisons with NaN are false, so neither a NaN sample nor a NaN level
// yields a hit.
TEST_P(FirstBeyond, FindsFirstSampleStrictlyPastTheLevel) {
    const auto& c = GetParam();
    EXPECT_EQ(first_beyond(c.samples, c.level, c.below), c.expected);
}

// With blocks of 256, positions 255 and 256 lie on either side of the first edge. A column of 530
// has two whole blocks and 18 samples left over, from 512 on, which is where 520 and 529 fall.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstBeyond,
    ::testing::Values(BeyondCase{"above_strict", {0, 0.5, 1, 1.5, 2}, 1.0, false, 3},
                      BeyondCase{"below_strict", {2, 1.5, 1, 0.5, 0}, 1.0, true, 3},
                      BeyondCase{"first_sample", {5, 0, 0}, 1.0, false, 0},
                      BeyondCase{"never", {0, 1, 1}, 1.0, false, kNone},
                      BeyondCase{"empty", {}, 1.0, false, kNone},
                      BeyondCase{"nan_is_never_beyond", {kNaN, kNaN, 3}, 1.0, false, 2},
                      BeyondCase{"nan_level", {0, 1, 2}, kNaN, false, kNone},
                      BeyondCase{"last_of_block", flat_with(600, 0, 255, 2), 1.0, false, 255},
                      BeyondCase{"first_of_block", flat_with(600, 0, 256, 2), 1.0, false, 256},
                      BeyondCase{"in_tail", flat_with(530, 0, 529, 2), 1.0, false, 529},
                      BeyondCase{"below_in_tail", flat_with(530, 5, 520, 0), 1.0, true, 520}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// last_band_entry

struct EntryCase {
    const char* name;
    std::vector<double> samples;
    // Both bounds belong to the band: a sample is outside when it is below low or above high.
    double low;
    double high;
    std::size_t expected;
};

class LastBandEntry : public ::testing::TestWithParam<EntryCase> {};

// An entry is a sample inside the band whose predecessor is outside. In second_entry_counts the
// samples 0, 1, 1, 2, 1, 1 enter at 1 and again at 4, so 4 is expected. The first sample has no
// predecessor and can't be an entry, even when it lies inside.
TEST_P(LastBandEntry, FindsLastEntryFromOutside) {
    const auto& c = GetParam();
    EXPECT_EQ(last_band_entry(c.samples, c.low, c.high), c.expected);
}

// Puts a single sample above the band at position at, so the last entry is at + 1. For 511 the
// outside sample ends one block and the entry starts the next, so the search has to compare across
// the edge. at + 1 must be below n, or the last entry would be an earlier one.
std::vector<double> leaves_band_at(std::size_t n, std::size_t at) {
    std::vector<double> x(n, 1.0);
    x[0] = 0.0;
    x[at] = 5.0;
    return x;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LastBandEntry,
    ::testing::Values(EntryCase{"single_entry", {0, 0.5, 0.99, 1.0, 1.01}, 0.98, 1.02, 2},
                      EntryCase{"second_entry_counts", {0, 1, 1, 2, 1, 1}, 0.9, 1.1, 4},
                      EntryCase{"entry_then_left_for_good", {0, 1, 2, 2}, 0.9, 1.1, 1},
                      EntryCase{"from_above", {2, 1.5, 1.05, 1.0}, 0.9, 1.1, 2},
                      EntryCase{"bounds_are_inside", {0, 0.9, 2, 1.1}, 0.9, 1.1, 3},
                      EntryCase{"inside_throughout", {1, 1, 1}, 0.9, 1.1, kNone},
                      EntryCase{"first_sample_is_no_entry", {1, 0, 0}, 0.9, 1.1, kNone},
                      EntryCase{"never_inside", {0, 0, 0}, 0.9, 1.1, kNone},
                      EntryCase{"nan_lies_inside", {0, kNaN, 0}, 0.9, 1.1, 1},
                      EntryCase{"empty", {}, 0.9, 1.1, kNone},
                      EntryCase{"one_sample", {1}, 0.9, 1.1, kNone},
                      EntryCase{"reentry_at_block_edge", leaves_band_at(800, 511), 0.9, 1.1, 512},
                      EntryCase{"reentry_after_block_edge", leaves_band_at(800, 512), 0.9, 1.1,
                                513},
                      EntryCase{"reentry_last_sample", leaves_band_at(800, 798), 0.9, 1.1, 799}),
    [](const auto& info) { return info.param.name; });

// Reference answer straight from the definition: each entry overwrites the one before, so the last
// remains. Inside is written as "not outside", which is what makes NaN count as inside. Starting
// at 1 keeps x[k - 1] valid and gives kNone for columns of zero or one sample.
std::size_t last_entry_one_by_one(const std::vector<double>& x, double low, double high) {
    std::size_t expected = kNone;
    for (std::size_t k = 1; k < x.size(); ++k) {
        const bool in = !(x[k] > high || x[k] < low);
        const bool was_out = x[k - 1] > high || x[k - 1] < low;
        if (in && was_out) expected = k;
    }
    return expected;
}

TEST(LastBandEntry, AgreesWithSampleBySampleSearch) {
    std::mt19937 rng(7);
    // About two thirds of the draws fall in [-1, 1], so the column crosses the bounds often and
    // its last entry tends to lie near the end. Long runs without a crossing are left to the next
    // test.
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    std::uniform_int_distribution<std::size_t> length(0, 1500);
    for (int round = 0; round < 300; ++round) {
        std::vector<double> x(length(rng));
        for (double& v : x) v = value(rng);
        ASSERT_EQ(last_band_entry(x, -1.0, 1.0), last_entry_one_by_one(x, -1.0, 1.0))
            << "round " << round;
    }
}

// Long stays inside, above and below the band (whole blocks skipped), a
// jump across the band, and NaN, which lies inside.
TEST(LastBandEntry, AgreesOnLongStays) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<std::size_t> stay(1, 700);
    std::uniform_int_distribution<int> where(0, 4);
    for (int round = 0; round < 300; ++round) {
        std::vector<double> x;
        // Gives 0 to 5 segments; with 0 the column stays empty.
        const std::size_t segments = stay(rng) % 6;
        for (std::size_t s = 0; s < segments; ++s) {
            const int w = where(rng);
            // 0.0, NaN and 0.99 are inside, 2.0 is above and -2.0 below. A run of 2.0 followed by
            // one of -2.0 has no sample inside, so that change must not count as an entry.
            const double level = w == 0 ? 0.0 : w == 1 ? 2.0 : w == 2 ? -2.0 : w == 3 ? kNaN : 0.99;
            x.insert(x.end(), stay(rng), level);
        }
        ASSERT_EQ(last_band_entry(x, -1.0, 1.0), last_entry_one_by_one(x, -1.0, 1.0))
            << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// extremes and mean

TEST(Extremes, FirstPositionOfEachExtreme) {
    // The maximum 3 is at positions 1 and 3, the minimum -2 at 2 and 4; the lower position must
    // win each tie.
    const std::vector<double> x{1, 3, -2, 3, -2, 0};
    const Extremes e = extremes(x);
    EXPECT_EQ(e.max, 3);
    EXPECT_EQ(e.max_pos, 1u);
    EXPECT_EQ(e.min, -2);
    EXPECT_EQ(e.min_pos, 2u);
}

// Each pair of equal extremes shares a block of 256: 517 and 600 lie in 512 to 767, 803 and 808 in
// 768 to 1023. Since 517 % 8 is 5 and 600 % 8 is 0, settling the tie by lane order instead of by
// position would report 600.
TEST(Extremes, FirstPositionAcrossLanesAndBlocks) {
    // The first maximum sits in a later lane than a later copy of it.
    std::vector<double> x(1000, 0.0);
    x[517] = 9;
    x[600] = 9;
    x[803] = -9;
    x[808] = -9;
    const Extremes e = extremes(x);
    EXPECT_EQ(e.max_pos, 517u);
    EXPECT_EQ(e.min_pos, 803u);
}

// The leading NaN matters: a search that started from the first sample would keep it, as each
// later comparison with NaN is false.
TEST(Extremes, NaNIsSkipped) {
    const Extremes e = extremes(std::vector<double>{kNaN, 2, kNaN, -1, kNaN});
    EXPECT_EQ(e.max_pos, 1u);
    EXPECT_EQ(e.min_pos, 3u);
}

// Minus infinity is a common starting value for a maximum search, and no sample here exceeds it,
// yet position 0 must still be reported.
TEST(Extremes, InfinitiesAreNumbers) {
    const Extremes e = extremes(std::vector<double>{-kInf, -kInf});
    EXPECT_EQ(e.max, -kInf);
    EXPECT_EQ(e.max_pos, 0u);
    EXPECT_EQ(e.min_pos, 0u);
}

// Only the positions are pinned for a column without numbers, so they are what tells a caller that
// max and min mean nothing.
TEST(Extremes, NoNumberGivesNoPosition) {
    for (const auto& x : {std::vector<double>{}, std::vector<double>{kNaN, kNaN}}) {
        const Extremes e = extremes(x);
        EXPECT_EQ(e.max_pos, kNone);
        EXPECT_EQ(e.min_pos, kNone);
    }
}

// The divisor is the count of numbers: 1, NaN, 3 gives 4 / 2 = 2, not 4 / 3. With no number the
// mean is NaN rather than 0.
TEST(MeanOfNumbers, SkipsNaNAndCountsOnlyNumbers) {
    EXPECT_DOUBLE_EQ(mean_of_numbers(std::vector<double>{1, 2, 3, 6}), 3.0);
    EXPECT_DOUBLE_EQ(mean_of_numbers(std::vector<double>{1, kNaN, 3}), 2.0);
    EXPECT_TRUE(std::isnan(mean_of_numbers(std::vector<double>{})));
    EXPECT_TRUE(std::isnan(mean_of_numbers(std::vector<double>{kNaN})));
}

TEST(MeanOfNumbers, LongSumMatchesCompensatedSum) {
    // Pairwise summation stays within a few ulps of the exact mean where a
    // running sum would drift.
    std::vector<double> x(1 << 20);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1 + 1e-3 * static_cast<double>(i % 7);
    long double exact = 0;
    for (double v : x) exact += v;
    exact /= static_cast<long double>(x.size());
    // The mean is about 0.103, where one ulp is about 1.4e-17, so this allows roughly 70 ulps.
    EXPECT_NEAR(mean_of_numbers(x), static_cast<double>(exact), 1e-15);
}

// ---------------------------------------------------------------------------
// guarded groups

TEST(MeasureRise, RisingAndFallingUseTheirOwnSide) {
    const std::vector<double> up{0, 0.2, 0.5, 0.95, 1};
    // Start is the first sample above 0.1 (0.2 at position 1) and end the first above 0.9 (0.95 at
    // position 3).
    const auto rise = measure_rise(up, false, 0.1, 0.9, RiseTexts{"u", "0.1", "0.9"});
    ASSERT_TRUE(rise.ok());
    EXPECT_EQ(rise.value().start, 1u);
    EXPECT_EQ(rise.value().end, 3u);

    const std::vector<double> down{1, 0.8, 0.5, 0.05, 0};
    // The flag turns both searches downward, and the levels are passed in the order the signal
    // meets them: 0.8 at position 1 is the first below 0.9, 0.05 at position 3 the first below
    // 0.1.
    const auto fall = measure_rise(down, true, 0.9, 0.1, RiseTexts{"d", "0.9", "0.1"});
    ASSERT_TRUE(fall.ok());
    EXPECT_EQ(fall.value().start, 1u);
    EXPECT_EQ(fall.value().end, 3u);
}

TEST(MeasureRise, ErrorNamesSignalAndMissedLevel) {
    const std::vector<double> x{0, 1, 5, 4};
    // The 5 at position 2 is above 1.0, so the start is found and only the end level is missed.
    // The error text is compared whole, so rewording it breaks this test.
    const auto end_missed = measure_rise(x, false, 1.0, 9.0, RiseTexts{"Vout", "1.0", "9.0"});
    ASSERT_FALSE(end_missed.ok());
    EXPECT_EQ(end_missed.error(),
              "Signal 'Vout' doesn't reach specified region (above 9.0) as required.");

    // No sample is below either level; the error names the start level, so a missed start is
    // reported ahead of a missed end.
    const auto start_missed = measure_rise(x, true, -1.0, -9.0, RiseTexts{"None", "-1.0", "-9.0"});
    ASSERT_FALSE(start_missed.ok());
    EXPECT_EQ(start_missed.error(),
              "Signal 'None' doesn't reach specified region (below -1.0) as required.");
}

// The samples 1, 1, 0 begin inside the band and leave it for good, so there is no entry to settle
// at. Only settling fails: the peak of the same part is still available.
TEST(EvaluatedPart, NoEntryGivesTheEmptyIndexError) {
    const std::vector<double> leaving{1, 1, 0};
    const EvaluatedPart left(leaving, 0.9, 1.1);
    ASSERT_FALSE(left.settling().ok());
    EXPECT_EQ(left.settling().error(), "index -1 is out of bounds for axis 0 with size 0");
    EXPECT_TRUE(left.peak(false).ok());
    const std::vector<double> entering{0, 1, 1};
    const EvaluatedPart entered(entering, 0.9, 1.1);
    ASSERT_TRUE(entered.settling().ok());
    EXPECT_EQ(entered.settling().value(), 1u);
}

// There is no entry from outside here either, but as no sample lies outside, settling gives
// position 0 instead of the error.
TEST(EvaluatedPart, NeverLeavingTheBandIsSettledFromTheStart) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> settled{0, 0.5, 1, 1};
    EXPECT_EQ(EvaluatedPart(settled, -1.0, 2.0).settling().value(), 0u);
    EXPECT_EQ(EvaluatedPart(settled, 0.0, 1.0).settling().value(), 0u);  // edges belong to the band
    // A NaN bound is no band; an empty part has no first sample.
    EXPECT_FALSE(EvaluatedPart(settled, kNaN, 2.0).settling().ok());
    EXPECT_FALSE(EvaluatedPart(std::vector<double>{}, -1.0, 2.0).settling().ok());
}

TEST(EvaluatedPart, FallingStepSwapsPeakAndLowPeak) {
    const std::vector<double> x{1, 1.05, 0.5, -0.1, 0};
    const EvaluatedPart part(x, -0.02, 0.02);
    ASSERT_TRUE(part.peak(false).ok());
    // The highest sample is 1.05 at position 1 and the lowest -0.1 at 3. Passing true for a
    // falling step makes the lowest one the peak.
    EXPECT_EQ(part.peak(false).value().peak, 1u);
    EXPECT_EQ(part.peak(false).value().low_peak, 3u);
    EXPECT_EQ(part.peak(true).value().peak, 3u);
    EXPECT_EQ(part.peak(true).value().low_peak, 1u);
    // The signal jumps over the band from 0.5 to -0.1, then enters it from below at position 4.
    EXPECT_EQ(part.settling().value(), 4u);
}

// A part without samples and a part holding only NaN give different errors.
TEST(EvaluatedPart, NoNumberIsAnError) {
    const std::vector<double> empty;
    EXPECT_EQ(EvaluatedPart(empty, 0, 1).peak(false).error(),
              "attempt to get argmax of an empty sequence");
    const std::vector<double> nan{kNaN};
    EXPECT_EQ(EvaluatedPart(nan, 0, 1).peak(true).error(), "Encountered all NA values");
}

// The window's extremes come from the block extremes of the whole part; they
// must be the window's own, with positions counted from the window start.
TEST(EvaluatedPart, SteadyStateOfAnyWindowMatchesTheWindowAlone) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> value(-1, 1);
    std::vector<double> x(3000);
    // Rounding to steps of 0.05 leaves at most 41 distinct values, so extremes repeat within many
    // windows and the choice among equal samples is tested too.
    for (double& v : x) v = std::round(value(rng) * 20) / 20;
    x[1500] = kNaN;
    const EvaluatedPart part(x, -0.5, 0.5);
    // Both limits can be drawn, so end may be one past the last sample, and begin == end gives an
    // empty window.
    std::uniform_int_distribution<std::size_t> position(0, x.size());
    for (int round = 0; round < 500; ++round) {
        std::size_t begin = position(rng), end = position(rng);
        if (end < begin) std::swap(begin, end);
        const std::span<const double> window(x.data() + begin, end - begin);
        const SteadyState from_part = part.steady_state(begin, end);
        const SteadyState alone = measure_steady_state(window);
        ASSERT_EQ(from_part.ripple.ok(), alone.ripple.ok()) << begin << ".." << end;
        if (alone.ripple.ok()) {
            ASSERT_EQ(from_part.ripple.value().high, alone.ripple.value().high);
            ASSERT_EQ(from_part.ripple.value().low, alone.ripple.value().low);
            // Ranks NaN below the numbers, so the result is a number whenever the window holds
            // one.
            const auto naive = std::max_element(
                window.begin(), window.end(),
                [](double a, double b) { return std::isnan(a) || (!std::isnan(b) && a < b); });
            ASSERT_EQ(window[alone.ripple.value().high], *naive);
        }
        // NaN is unequal to itself, so two NaN means would fail ASSERT_EQ and need their own
        // branch.
        if (std::isnan(alone.mean)) {
            ASSERT_TRUE(std::isnan(from_part.mean));
        } else {
            // Exact equality: both routes must group the additions alike, since another grouping
            // can round differently.
            ASSERT_EQ(from_part.mean, alone.mean);
        }
    }
}

TEST(TicksAscending, EqualNeighboursAllowedAnyDropRefused) {
    korvane::core::testing::for_each_kernel_set([] {
        // Sizes around the 8-tick steps of the loop and past its read-ahead.
        for (std::size_t n : {0u, 1u, 2u, 5u, 8u, 9u, 16u, 17u, 100u, 1031u}) {
            std::vector<std::int64_t> ticks(n);
            // Gives 0, 0, 1, 1, 2, ..., so a check that demanded strict growth would wrongly
            // refuse it.
            for (std::size_t i = 0; i < n; ++i) ticks[i] = static_cast<std::int64_t>(i / 2);
            EXPECT_TRUE(ticks_ascending(ticks)) << n;
            for (std::size_t at = 1; at < n; ++at) {
                auto dropped = ticks;
                // The smallest possible drop, tried at each position that has a left neighbour: 0,
                // 0, 1, 1 with at = 2 becomes 0, 0, -1, 1.
                dropped[at] = dropped[at - 1] - 1;
                EXPECT_FALSE(ticks_ascending(dropped)) << n << " " << at;
            }
        }
    });
}

TEST(LabelRange, BothEndsIncluded) {
    const std::vector<std::int64_t> ticks{0, 10, 20, 30, 40};
    auto range = [&](std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
        const PositionRange r = label_range(ticks, a, b);
        return std::pair{r.begin, r.end};
    };
    EXPECT_EQ(range(10, 30), (std::pair<std::size_t, std::size_t>{1, 4}));
    // Labels needn't be on the grid: the first tick from 11 on is at 2 and the first past 29 is at
    // 3, so end is one past the last tick included.
    EXPECT_EQ(range(11, 29), (std::pair<std::size_t, std::size_t>{2, 3}));
    EXPECT_EQ(range(std::nullopt, 5), (std::pair<std::size_t, std::size_t>{0, 1}));
    EXPECT_EQ(range(25, std::nullopt), (std::pair<std::size_t, std::size_t>{3, 5}));
    EXPECT_EQ(range(50, std::nullopt), (std::pair<std::size_t, std::size_t>{5, 5}));
    // Reversed labels give an empty range at begin: the first tick past 10 is at 2, but end
    // doesn't fall below begin, which is 3.
    EXPECT_EQ(range(30, 10), (std::pair<std::size_t, std::size_t>{3, 3}));
    EXPECT_EQ(range(-5, -1), (std::pair<std::size_t, std::size_t>{0, 0}));
}

}  // namespace
