/*
 * Linear walks over ascending int64 times, each with one cursor per input. merged_grid_size counts
 * the rows of a union, merge_grids fills a buffer of exactly that size, and spread_onto_grid puts
 * samples on the rows of such a grid, so a union is sized, merged and then filled in that order.
 * first_positive_step stands apart and only compares neighbours.
 */
#include "core/time_grid.hpp"

#include "core/column_scratch.hpp"

#include <limits>
#include <stdexcept>

namespace korvane::core {

namespace {

using detail::require_same_size;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::size_t merged_grid_size(std::span<const int64_t> a, std::span<const int64_t> b) {
    std::size_t i = 0, j = 0, rows = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++i;
            ++j;
        }
        ++rows;
    }
    // At most one remainder is above 0 here, and each time in it is a row of its own. For a = {1,
    // 3} and b = {3, 5, 7} the loop counts 1 and 3, then 0 + 2 gives 4 rows.
    return rows + (a.size() - i) + (b.size() - j);
}

void merge_grids(std::span<const int64_t> a, std::span<const int64_t> b, std::span<int64_t> out) {
    require_same_size(out.size(), merged_grid_size(a, b),
                      "merge_grids: output size differs from the union");
    std::size_t i = 0, j = 0, k = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            out[k++] = a[i++];
        } else if (b[j] < a[i]) {
            out[k++] = b[j++];
        } else {
            // A shared time is written once while both cursors move, which keeps k in step with
            // the count above.
            out[k++] = a[i++];
            ++j;
        }
    }
    while (i < a.size()) out[k++] = a[i++];
    while (j < b.size()) out[k++] = b[j++];
}

void spread_onto_grid(std::span<const int64_t> grid, std::span<const int64_t> times,
                      std::span<const double> values, std::span<double> out) {
    require_same_size(times.size(), values.size(),
                      "spread_onto_grid: times and values differ in size");
    require_same_size(grid.size(), out.size(),
                      "spread_onto_grid: output size differs from the grid");
    std::size_t j = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (j < times.size() && times[j] == grid[i]) {
            out[i] = values[j++];
        } else {
            out[i] = kNaN;
        }
    }
    // A time missing from the grid stops j for good, so every later row reads NaN; `out` is
    // already overwritten when this throws.
    if (j != times.size())
        throw std::invalid_argument("spread_onto_grid: a sample time is not on the grid");
}

std::optional<int64_t> first_positive_step(std::span<const int64_t> ticks) {
    for (std::size_t k = 1; k < ticks.size(); ++k) {
        if (ticks[k] > ticks[k - 1]) {
            int64_t step = 0;
            // A step wider than int64 holds is still a step of the grid.
            if (__builtin_sub_overflow(ticks[k], ticks[k - 1], &step))
                return std::numeric_limits<int64_t>::max();
            return step;
        }
    }
    return std::nullopt;
}

}  // namespace korvane::core
