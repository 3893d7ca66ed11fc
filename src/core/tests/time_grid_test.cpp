/*
 * Checks the merging of two ascending time columns into one grid, the placing of a column's values
 * on that grid, and the search for the first positive step between ticks.
 */
#include "core/time_grid.hpp"
#include "core/tests/column_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using namespace korvane::core;
using korvane::core::testing::expect_same_column;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Grids, MergeKeepsEveryTimeOnceInOrder) {
    const std::vector<int64_t> a{0, 2, 4, 6}, b{1, 2, 7};
    // The caller sizes the output before merging: 4 + 3 times, less the shared 2, makes 6.
    ASSERT_EQ(merged_grid_size(a, b), 6u);
    std::vector<int64_t> grid(6);
    merge_grids(a, b, grid);
    EXPECT_EQ(grid, (std::vector<int64_t>{0, 1, 2, 4, 6, 7}));

    std::vector<double> on_grid(6);
    // Grid times that b lacks (0, 4 and 6) receive NaN.
    spread_onto_grid(grid, b, std::vector<double>{10, 20, 30}, on_grid);
    expect_same_column(on_grid, {kNaN, 10, 20, kNaN, kNaN, 30});
}

TEST(Grids, SpreadRejectsATimeOffTheGrid) {
    const std::vector<int64_t> grid{0, 1}, times{5};
    std::vector<double> out(2);
    EXPECT_THROW(spread_onto_grid(grid, times, std::vector<double>{1}, out), std::invalid_argument);
}

TEST(Grids, FirstPositiveStepSkipsRepeatedTimes) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    const struct {
        std::vector<int64_t> ticks;
        std::optional<int64_t> step;
    } cases[] = {
        {{0, 500, 1000}, 500},              // below a microsecond
        {{7, 7, 7, 9}, 2},                  // the first times repeat
        {{0, 1000000}, 1000000},            // an ordinary millisecond grid
        {{5}, std::nullopt},                // one time
        {{}, std::nullopt},                 // none
        {{3, 3, 3}, std::nullopt},          // no second distinct time
        {{-big, big}, big},                 // wider than int64 holds
    };
    // From -big to big is twice what int64 can hold, so the expected step is capped at big instead
    // of wrapping to a negative number.
    for (const auto& c : cases) EXPECT_EQ(first_positive_step(c.ticks), c.step);
}

}  // namespace
