/*
 * Checks three questions asked of a tick column: whether it holds the NaT marker, whether it
 * ascends (strictly or not), and whether the distance from its earliest to its latest time fits an
 * int64. NaT is the lowest int64 value, so it takes part in ordering like a very early tick but is
 * left out of the span. Lengths and positions are varied so that one odd tick must be found
 * wherever it sits.
 */
#include "core/time_ticks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace korvane::core {
namespace {

TEST(HoldsNaT, EmptyAndPlainTicksHoldNone) {
    EXPECT_FALSE(holds_nat({}));
    // The ticks run from -500000 through 0 to 499000, so neither a negative tick nor zero may pass
    // for NaT.
    std::vector<std::int64_t> ticks(1000);
    for (std::size_t k = 0; k < ticks.size(); ++k)
        ticks[k] = static_cast<std::int64_t>(k) * 1000 - 500000;
    EXPECT_FALSE(holds_nat(ticks));
}

TEST(HoldsNaT, FindsNaTAnywhere) {
    // In the first block, at a block's end, in the tail, and alone.
    for (std::size_t length : {1u, 255u, 256u, 257u, 1000u}) {
        for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
            std::vector<std::int64_t> ticks(length, 7);
            ticks[at] = kNaTTick;
            EXPECT_TRUE(holds_nat(ticks)) << "length " << length << " at " << at;
        }
    }
}

TEST(HoldsNaT, TheTickAboveNaTIsATime) {
    std::vector<std::int64_t> ticks(300, kNaTTick + 1);
    EXPECT_FALSE(holds_nat(ticks));
}

TEST(TickOrder, TellsOrderAndNaT) {
    const std::vector<std::int64_t> sorted{1, 2, 2, 5};
    const std::vector<std::int64_t> strictly_sorted{1, 2, 5};
    const std::vector<std::int64_t> sorted_nat{kNaTTick, 2, 5};
    const std::vector<std::int64_t> unsorted{3, 1, 2};
    const std::vector<std::int64_t> unsorted_nat{3, kNaTTick, 2};
    auto order = [](const std::vector<std::int64_t>& ticks) {
        const TickOrder o = tick_order(ticks);
        return std::make_tuple(o.ascending, o.holds_nat, o.strictly_ascending);
    };
    EXPECT_EQ(order({}), std::make_tuple(true, false, true));
    EXPECT_EQ(order(sorted), std::make_tuple(true, false, false));
    EXPECT_EQ(order(strictly_sorted), std::make_tuple(true, false, true));
    // NaT sorts below every time, so a leading one keeps the column strictly ascending; order
    // alone doesn't rule NaT out.
    EXPECT_EQ(order(sorted_nat), std::make_tuple(true, true, true));
    EXPECT_EQ(order(unsorted), std::make_tuple(false, false, false));
    EXPECT_EQ(order(unsorted_nat), std::make_tuple(false, true, false));
}

TEST(TickOrder, FindsOneFallOrRepeatAnywhereInALongIndex) {
    // Every position of a vector step and of the row-by-row tail.
    for (const std::size_t n : {2u, 7u, 8u, 9u, 17u, 300u}) {
        std::vector<std::int64_t> ticks(n);
        for (std::size_t i = 0; i < n; ++i) ticks[i] = static_cast<std::int64_t>(10 * i);
        EXPECT_TRUE(tick_order(ticks).strictly_ascending) << n;
        for (std::size_t at = 1; at < n; ++at) {
            std::vector<std::int64_t> repeated = ticks;
            // Ticks are 10 apart, so copying the left neighbour makes one repeat and no fall: 0,
            // 10, 20 with at = 1 becomes 0, 0, 20.
            repeated[at] = repeated[at - 1];
            const TickOrder r = tick_order(repeated);
            EXPECT_TRUE(r.ascending && !r.strictly_ascending) << n << " " << at;
            std::vector<std::int64_t> fallen = ticks;
            fallen[at] = fallen[at - 1] - 1;
            EXPECT_FALSE(tick_order(fallen).ascending) << n << " " << at;
        }
    }
}

// The span fits when latest minus earliest is at most kMax, whatever the order of the ticks. For
// 3, kMin, 9, 2 it is 9 - kMin = kMax + 9, which doesn't fit. With no time, or just one, it fits.
TEST(TickSpanFits, DistanceFromTheEarliestToTheLatestTick) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = kNaTTick + 1;  // the earliest time
    const std::vector<std::pair<std::vector<std::int64_t>, bool>> cases{
        {{}, true},
        {{kNaTTick}, true},
        {{5}, true},
        {{kMin, kMin + 7}, true},
        {{0, kMax}, true},
        {{-1, kMax}, false},          // kMax + 1
        {{kMin, 0}, true},            // kMax exactly
        {{kMin, 1}, false},
        {{kMin, kMax}, false},
        {{kNaTTick, kMin, 0}, true},  // NaT is no time
        {{-3, kMin, 0, -2}, true},    // out of order
        {{3, kMin, 9, 2}, false},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(tick_span_fits(cases[k].first), cases[k].second) << "case " << k;
    }
}

}  // namespace
}  // namespace korvane::core
