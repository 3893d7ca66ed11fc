#include "core/time_ticks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace korvane::core {
namespace {

TEST(HoldsNaT, EmptyAndPlainTicksHoldNone) {
    EXPECT_FALSE(holds_nat({}));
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
    const std::vector<std::int64_t> sorted_nat{kNaTTick, 2, 5};
    const std::vector<std::int64_t> unsorted{3, 1, 2};
    const std::vector<std::int64_t> unsorted_nat{3, kNaTTick, 2};
    auto order = [](const std::vector<std::int64_t>& ticks) {
        const TickOrder o = tick_order(ticks);
        return std::make_pair(o.ascending, o.holds_nat);
    };
    EXPECT_EQ(order({}), std::make_pair(true, false));
    EXPECT_EQ(order(sorted), std::make_pair(true, false));
    EXPECT_EQ(order(sorted_nat), std::make_pair(true, true));
    EXPECT_EQ(order(unsorted), std::make_pair(false, false));
    EXPECT_EQ(order(unsorted_nat), std::make_pair(false, true));
}

}  // namespace
}  // namespace korvane::core
