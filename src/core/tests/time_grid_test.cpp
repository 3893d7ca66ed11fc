#include "core/time_grid.hpp"
#include "core/tests/column_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using namespace korvane::core;
using korvane::core::testing::expect_same_column;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Grids, MergeKeepsEveryTimeOnceInOrder) {
    const std::vector<int64_t> a{0, 2, 4, 6}, b{1, 2, 7};
    ASSERT_EQ(merged_grid_size(a, b), 6u);
    std::vector<int64_t> grid(6);
    merge_grids(a, b, grid);
    EXPECT_EQ(grid, (std::vector<int64_t>{0, 1, 2, 4, 6, 7}));

    std::vector<double> on_grid(6);
    spread_onto_grid(grid, b, std::vector<double>{10, 20, 30}, on_grid);
    expect_same_column(on_grid, {kNaN, 10, 20, kNaN, kNaN, 30});
}

TEST(Grids, SpreadRejectsATimeOffTheGrid) {
    const std::vector<int64_t> grid{0, 1}, times{5};
    std::vector<double> out(2);
    EXPECT_THROW(spread_onto_grid(grid, times, std::vector<double>{1}, out), std::invalid_argument);
}

}  // namespace
