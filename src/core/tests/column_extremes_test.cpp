/*
 * Pins which sample positions column_extremes and band_column_extremes choose when a series of
 * times and values is thinned to a number of equal time columns. Small hand-made series give exact
 * position lists; longer ones check the size limit and compare the extremes with a direct scan.
 * The result is an optional without a value when the arguments are refused, so a test that goes on
 * to read the positions asserts has_value() first. The band tests use the one-series function as
 * their reference where both edges are the same.
 */
#include "core/column_extremes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace core = korvane::core;

namespace {

using Positions = std::vector<std::size_t>;

// Evenly spaced times, so with the default step and start a sample's time equals its position.
std::vector<int64_t> ticks(std::size_t n, int64_t step = 1, int64_t start = 0) {
    std::vector<int64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = start + static_cast<int64_t>(i) * step;
    return t;
}

TEST(ColumnExtremes, KeepsFirstExtremesAndLastOfEachColumn) {
    // Two columns of four samples each.
    const std::vector<int64_t> t = ticks(8);
    const std::vector<double> v = {5, 9, 1, 4, /**/ 2, 2, 7, 0};
    // In the first column 0 is the first sample, 1 the largest, 2 the smallest and 3 the last. In
    // the second, 5 only repeats the value 2 and sets no new extreme, so it is dropped, while 7 is
    // both smallest and last and is listed once.
    EXPECT_EQ(core::column_extremes(t, v, 2), (Positions{0, 1, 2, 3, 4, 6, 7}));
}

TEST(ColumnExtremes, ShortColumnsKeepEverything) {
    const std::vector<int64_t> t = ticks(5);
    const std::vector<double> v = {1, 2, 3, 4, 5};
    EXPECT_EQ(core::column_extremes(t, v, 10), (Positions{0, 1, 2, 3, 4}));
}

TEST(ColumnExtremes, OneSampleSpikeSurvives) {
    const std::size_t n = 1'000'000;
    const std::vector<int64_t> t = ticks(n, 50'000);
    std::vector<double> v(n, 0.0);
    v[654'321] = 1.0;
    const auto kept = core::column_extremes(t, v, 800);
    ASSERT_TRUE(kept.has_value());
    // A column adds at most five positions: its first, last, smallest, largest and first missing
    // sample. That makes 4000 here.
    EXPECT_LE(kept->size(), 5u * 800u);
    EXPECT_NE(std::find(kept->begin(), kept->end(), 654'321u), kept->end());
}

TEST(ColumnExtremes, FirstMissingSampleKeepsTheGap) {
    const std::vector<int64_t> t = ticks(8);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> v = {1, nan, nan, 1, 1, 1, 1, 1};
    const auto kept = core::column_extremes(t, v, 1);
    ASSERT_TRUE(kept.has_value());
    // Position 1 is neither first nor last in the single column, and a NaN is no extreme, so it is
    // kept as the first missing sample.
    EXPECT_NE(std::find(kept->begin(), kept->end(), 1u), kept->end());
}

TEST(ColumnExtremes, MissingSamplesAnywhereInAColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // After a new smallest value, among ordinary ones, and only missing.
    EXPECT_EQ(core::column_extremes(ticks(6), std::vector<double>{5, 1, nan, 0, nan, 7}, 1),
              (Positions{0, 2, 3, 5}));
    // Without an ordinary value there is no extreme: 0 is both the first sample and the first
    // missing one, 2 is the last.
    EXPECT_EQ(core::column_extremes(ticks(3), std::vector<double>{nan, nan, nan}, 1),
              (Positions{0, 2}));
    // Infinity counts as a value: 1 is the largest, and the equal one at 2 is dropped because the
    // earlier of two ties wins.
    EXPECT_EQ(core::column_extremes(ticks(4), std::vector<double>{nan, inf, inf, 2}, 1),
              (Positions{0, 1, 3}));
}

TEST(ColumnExtremes, RefusesUnsortedTimesAndBadArguments) {
    const std::vector<int64_t> t = {0, 2, 1};
    const std::vector<double> v = {1, 2, 3};
    EXPECT_FALSE(core::column_extremes(t, v, 2).has_value());
    const std::vector<int64_t> sorted = ticks(3);
    EXPECT_FALSE(core::column_extremes(sorted, v, 0).has_value());
    EXPECT_FALSE(core::column_extremes(sorted, std::vector<double>{1, 2}, 2).has_value());
    // Empty input is no refusal: it gives an empty list, unlike zero columns or unequal lengths.
    EXPECT_EQ(core::column_extremes({}, {}, 3), Positions{});
}

TEST(ColumnExtremes, ExtremeTickRangeAndRepeatedTicks) {
    // The distance from first to last tick is 2^64 - 2, more than int64_t holds, so a plain signed
    // subtraction would overflow. The two ticks at -5 show that equal neighbours count as sorted.
    const std::vector<int64_t> t = {std::numeric_limits<int64_t>::min() + 1, -5, -5, 0,
                                    std::numeric_limits<int64_t>::max()};
    const std::vector<double> v = {0, 1, 2, 3, 4};
    const auto kept = core::column_extremes(t, v, 2);
    ASSERT_TRUE(kept.has_value());
    // The first column runs to just below tick 0: its first and last sample
    // are also its extremes, so the repeated tick in between is dropped.
    EXPECT_EQ(*kept, (Positions{0, 3, 4}));
}

// Every column's extremes are among the kept samples, on random data.
TEST(ColumnExtremes, MatchesBruteForceColumnExtremes) {
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise;
    const std::size_t n = 10'000, columns = 37;
    std::vector<int64_t> t(n);
    int64_t now = 0;
    for (auto& tick : t) tick = (now += 1 + static_cast<int64_t>(random() % 50));
    std::vector<double> v(n);
    for (auto& x : v) x = noise(random);
    const auto kept = core::column_extremes(t, v, columns);
    ASSERT_TRUE(kept.has_value());
    // The added 1 keeps the last sample inside the last column. With an extent of 101 its offset
    // would be 100, and 100 * 37 / 101 = 36.6 truncates to 36; without the 1 the index would be
    // 37, one past the vectors.
    const long double extent = static_cast<long double>(t.back() - t.front()) + 1;
    std::vector<double> lo(columns, INFINITY), hi(columns, -INFINITY), kept_lo(columns, INFINITY),
        kept_hi(columns, -INFINITY);
    auto column = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<long double>(t[i] - t.front()) * columns /
                                        extent);
    };
    for (std::size_t i = 0; i < n; ++i) {
        lo[column(i)] = std::min(lo[column(i)], v[i]);
        hi[column(i)] = std::max(hi[column(i)], v[i]);
    }
    for (std::size_t i : *kept) {
        kept_lo[column(i)] = std::min(kept_lo[column(i)], v[i]);
        kept_hi[column(i)] = std::max(kept_hi[column(i)], v[i]);
    }
    EXPECT_EQ(lo, kept_lo);
    EXPECT_EQ(hi, kept_hi);
    EXPECT_EQ(kept->front(), 0u);
    EXPECT_EQ(kept->back(), n - 1);
}

TEST(BandColumnExtremes, KeepsWhatEitherEdgeNeeds) {
    // Two columns of four samples: the upper edge peaks at 1 and 6, the lower
    // edge dips at 2 and 5; the band keeps both edges' picks.
    const std::vector<int64_t> t = ticks(8);
    const std::vector<double> upper = {5, 9, 5, 5, /**/ 5, 5, 9, 5};
    const std::vector<double> lower = {1, 1, 0, 1, /**/ 1, 0, 1, 1};
    const auto kept = core::band_column_extremes(t, upper, lower, 2);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (Positions{0, 1, 2, 3, 4, 5, 6, 7}));
    // With one series as both edges the picks coincide and are merged, so the result is the plain
    // one.
    EXPECT_EQ(core::band_column_extremes(t, upper, upper, 2), core::column_extremes(t, upper, 2));
}

TEST(BandColumnExtremes, RefusesWhatAnEdgeRefuses) {
    const std::vector<int64_t> unsorted = {0, 2, 1};
    const std::vector<double> v = {1, 2, 3};
    EXPECT_FALSE(core::band_column_extremes(unsorted, v, v, 2).has_value());
    const std::vector<int64_t> sorted = ticks(3);
    EXPECT_FALSE(core::band_column_extremes(sorted, v, std::vector<double>{1, 2}, 2).has_value());
    EXPECT_FALSE(core::band_column_extremes(sorted, v, v, 0).has_value());
}

TEST(BandColumnExtremes, TimesKnownAscendingAreNotReadTwice) {
    const std::vector<int64_t> t = ticks(8);
    const std::vector<double> upper = {5, 9, 5, 5, 5, 5, 9, 5};
    const std::vector<double> lower = {1, 1, 0, 1, 1, 0, 1, 1};
    EXPECT_EQ(core::band_column_extremes(t, upper, lower, 2, core::TimesOrder::ascending),
              core::band_column_extremes(t, upper, lower, 2));
    // Times wrongly given as ascending choose wrong positions, but only
    // positions of the band.
    const std::vector<int64_t> jumbled = {7, 0, 5, -3, 2, 9, 1, 1};
    const auto kept =
        core::band_column_extremes(jumbled, upper, lower, 3, core::TimesOrder::ascending);
    ASSERT_TRUE(kept.has_value());
    // Positions serve as indices into the series, so the bound of 8 has to hold even when the
    // stated order is false.
    for (std::size_t position : *kept) EXPECT_LT(position, 8u);
}

}  // namespace
