#include "core/step_response.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace korvane::core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = kNoPosition;

// Sample sequences long enough to cross the scan blocks, with the event
// placed on either side of a block edge.
std::vector<double> flat_with(std::size_t n, double base, std::size_t at, double value) {
    std::vector<double> x(n, base);
    x[at] = value;
    return x;
}

// ---------------------------------------------------------------------------
// first_beyond

struct BeyondCase {
    const char* name;
    std::vector<double> samples;
    double level;
    bool below;
    std::size_t expected;
};

class FirstBeyond : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(FirstBeyond, FindsFirstSampleStrictlyPastTheLevel) {
    const auto& c = GetParam();
    EXPECT_EQ(first_beyond(c.samples, c.level, c.below), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstBeyond,
    ::testing::Values(
        BeyondCase{"above_strict", {0, 0.5, 1, 1.5, 2}, 1.0, false, 3},
        BeyondCase{"below_strict", {2, 1.5, 1, 0.5, 0}, 1.0, true, 3},
        BeyondCase{"first_sample", {5, 0, 0}, 1.0, false, 0},
        BeyondCase{"never", {0, 1, 1}, 1.0, false, kNone},
        BeyondCase{"empty", {}, 1.0, false, kNone},
        BeyondCase{"nan_is_never_beyond", {kNaN, kNaN, 3}, 1.0, false, 2},
        BeyondCase{"nan_level", {0, 1, 2}, kNaN, false, kNone},
        BeyondCase{"last_of_block", flat_with(300, 0, 63, 2), 1.0, false, 63},
        BeyondCase{"first_of_block", flat_with(300, 0, 64, 2), 1.0, false, 64},
        BeyondCase{"in_tail", flat_with(130, 0, 129, 2), 1.0, false, 129},
        BeyondCase{"below_in_tail", flat_with(130, 5, 128, 0), 1.0, true, 128}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// last_band_entry

struct EntryCase {
    const char* name;
    std::vector<double> samples;
    double low;
    double high;
    std::size_t expected;
};

class LastBandEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LastBandEntry, FindsLastEntryFromOutside) {
    const auto& c = GetParam();
    EXPECT_EQ(last_band_entry(c.samples, c.low, c.high), c.expected);
}

std::vector<double> leaves_band_at(std::size_t n, std::size_t at) {
    std::vector<double> x(n, 1.0);
    x[0] = 0.0;
    x[at] = 5.0;
    return x;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LastBandEntry,
    ::testing::Values(
        EntryCase{"single_entry", {0, 0.5, 0.99, 1.0, 1.01}, 0.98, 1.02, 2},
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
        EntryCase{"reentry_at_block_edge", leaves_band_at(300, 235), 0.9, 1.1, 236},
        EntryCase{"reentry_after_block_edge", leaves_band_at(300, 236), 0.9, 1.1, 237},
        EntryCase{"reentry_last_sample", leaves_band_at(300, 298), 0.9, 1.1, 299}),
    [](const auto& info) { return info.param.name; });

TEST(LastBandEntry, AgreesWithSampleBySampleSearch) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    std::uniform_int_distribution<std::size_t> length(0, 400);
    for (int round = 0; round < 300; ++round) {
        std::vector<double> x(length(rng));
        for (double& v : x) v = value(rng);
        std::size_t expected = kNone;
        for (std::size_t k = 1; k < x.size(); ++k) {
            const bool in = !(x[k] > 1.0 || x[k] < -1.0);
            const bool was_out = x[k - 1] > 1.0 || x[k - 1] < -1.0;
            if (in && was_out) expected = k;
        }
        ASSERT_EQ(last_band_entry(x, -1.0, 1.0), expected) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// extremes and mean

TEST(Extremes, FirstPositionOfEachExtreme) {
    const std::vector<double> x{1, 3, -2, 3, -2, 0};
    const Extremes e = extremes(x);
    EXPECT_EQ(e.max, 3);
    EXPECT_EQ(e.max_pos, 1u);
    EXPECT_EQ(e.min, -2);
    EXPECT_EQ(e.min_pos, 2u);
}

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

TEST(Extremes, NaNIsSkipped) {
    const Extremes e = extremes(std::vector<double>{kNaN, 2, kNaN, -1, kNaN});
    EXPECT_EQ(e.max_pos, 1u);
    EXPECT_EQ(e.min_pos, 3u);
}

TEST(Extremes, InfinitiesAreNumbers) {
    const Extremes e = extremes(std::vector<double>{-kInf, -kInf});
    EXPECT_EQ(e.max, -kInf);
    EXPECT_EQ(e.max_pos, 0u);
    EXPECT_EQ(e.min_pos, 0u);
}

TEST(Extremes, NoNumberGivesNoPosition) {
    for (const auto& x : {std::vector<double>{}, std::vector<double>{kNaN, kNaN}}) {
        const Extremes e = extremes(x);
        EXPECT_EQ(e.max_pos, kNone);
        EXPECT_EQ(e.min_pos, kNone);
    }
}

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
    EXPECT_NEAR(mean_of_numbers(x), static_cast<double>(exact), 1e-15);
}

// ---------------------------------------------------------------------------
// guarded groups

TEST(MeasureRise, RisingAndFallingUseTheirOwnSide) {
    const std::vector<double> up{0, 0.2, 0.5, 0.95, 1};
    const auto rise = measure_rise(up, false, 0.1, 0.9, RiseTexts{"u", "0.1", "0.9"});
    ASSERT_TRUE(rise.ok());
    EXPECT_EQ(rise.value().start, 1u);
    EXPECT_EQ(rise.value().end, 3u);

    const std::vector<double> down{1, 0.8, 0.5, 0.05, 0};
    const auto fall = measure_rise(down, true, 0.9, 0.1, RiseTexts{"d", "0.9", "0.1"});
    ASSERT_TRUE(fall.ok());
    EXPECT_EQ(fall.value().start, 1u);
    EXPECT_EQ(fall.value().end, 3u);
}

TEST(MeasureRise, ErrorNamesSignalAndMissedLevel) {
    const std::vector<double> x{0, 1, 5, 4};
    const auto end_missed = measure_rise(x, false, 1.0, 9.0, RiseTexts{"Vout", "1.0", "9.0"});
    ASSERT_FALSE(end_missed.ok());
    EXPECT_EQ(end_missed.error(), "Signal 'Vout' doesn't reach specified region (above 9.0) as required.");

    const auto start_missed = measure_rise(x, true, -1.0, -9.0, RiseTexts{"None", "-1.0", "-9.0"});
    ASSERT_FALSE(start_missed.ok());
    EXPECT_EQ(start_missed.error(), "Signal 'None' doesn't reach specified region (below -1.0) as required.");
}

TEST(MeasureResponse, NoEntryGivesTheEmptyIndexError) {
    const auto settled = measure_response(std::vector<double>{1, 1, 1}, false, 0.9, 1.1);
    ASSERT_FALSE(settled.settling.ok());
    EXPECT_EQ(settled.settling.error(), "index -1 is out of bounds for axis 0 with size 0");
    EXPECT_TRUE(settled.peak.ok());
    const auto entered = measure_response(std::vector<double>{0, 1, 1}, false, 0.9, 1.1);
    ASSERT_TRUE(entered.settling.ok());
    EXPECT_EQ(entered.settling.value(), 1u);
}

TEST(MeasureResponse, FallingStepSwapsPeakAndLowPeak) {
    const std::vector<double> x{1, 1.05, 0.5, -0.1, 0};
    const auto rising = measure_response(x, false, -0.02, 0.02);
    ASSERT_TRUE(rising.peak.ok());
    EXPECT_EQ(rising.peak.value().peak, 1u);
    EXPECT_EQ(rising.peak.value().low_peak, 3u);
    const auto falling = measure_response(x, true, -0.02, 0.02);
    ASSERT_TRUE(falling.peak.ok());
    EXPECT_EQ(falling.peak.value().peak, 3u);
    EXPECT_EQ(falling.peak.value().low_peak, 1u);
    EXPECT_EQ(falling.settling.value(), 4u);
}

TEST(MeasureResponse, NoNumberIsAnError) {
    EXPECT_EQ(measure_response(std::vector<double>{}, false, 0, 1).peak.error(),
              "attempt to get argmax of an empty sequence");
    EXPECT_EQ(measure_response(std::vector<double>{kNaN}, true, 0, 1).peak.error(), "Encountered all NA values");
}

TEST(MeasureSteadyState, MeanAndRippleFromOneWindow) {
    std::vector<double> x(1000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 + ((i % 10) == 3 ? 0.01 : 0.0) - ((i % 10) == 8 ? 0.02 : 0.0);
    const SteadyState s = measure_steady_state(x);
    ASSERT_TRUE(s.ripple.ok());
    EXPECT_EQ(s.ripple.value().high, 3u);
    EXPECT_EQ(s.ripple.value().low, 8u);
    EXPECT_NEAR(s.mean, 0.999, 1e-12);
}

TEST(MeasureSteadyState, EmptyWindowHasNaNMeanAndFailedRipple) {
    const SteadyState s = measure_steady_state(std::span<const double>{});
    EXPECT_TRUE(std::isnan(s.mean));
    ASSERT_FALSE(s.ripple.ok());
    EXPECT_EQ(s.ripple.error(), "attempt to get argmax of an empty sequence");
}

// Both builds of the loops (AVX2 and baseline vectors) give the same
// positions and bit-identical means on samples with NaN, ties and both
// block edges.
TEST(KernelBuilds, BaselineAgreesWithDefault) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-1.2, 1.2);
    std::uniform_int_distribution<std::size_t> length(0, 3000);
    std::uniform_int_distribution<int> pick(0, 40);
    for (int round = 0; round < 200; ++round) {
        std::vector<double> x(length(rng));
        for (double& v : x) {
            const int p = pick(rng);
            v = p == 0 ? kNaN : p == 1 ? 1.0 : std::round(value(rng) * 50) / 50;
        }
        const double level = value(rng);
        struct Result {
            std::size_t beyond, below, entry, max_pos, min_pos;
            double mean;
        };
        auto run = [&] {
            const Extremes e = extremes(x);
            return Result{first_beyond(x, level, false), first_beyond(x, level, true),
                          last_band_entry(x, -0.5, 0.5), e.max_pos, e.min_pos, mean_of_numbers(x)};
        };
        const Result fast = run();
        force_baseline_kernels(true);
        const Result base = run();
        force_baseline_kernels(false);
        ASSERT_EQ(fast.beyond, base.beyond) << round;
        ASSERT_EQ(fast.below, base.below) << round;
        ASSERT_EQ(fast.entry, base.entry) << round;
        ASSERT_EQ(fast.max_pos, base.max_pos) << round;
        ASSERT_EQ(fast.min_pos, base.min_pos) << round;
        if (std::isnan(fast.mean)) {
            ASSERT_TRUE(std::isnan(base.mean)) << round;
        } else {
            ASSERT_EQ(fast.mean, base.mean) << round;
        }
    }
}

}  // namespace
