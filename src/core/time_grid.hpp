// Time grids (nanoseconds): the union of the signal's and the reference's
// sample times, and samples put on the rows of such a grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::core {

// Rows of the union of two strictly increasing grids.
std::size_t merged_grid_size(std::span<const int64_t> a, std::span<const int64_t> b);

// The union of two strictly increasing grids, ascending, into `out`
// (merged_grid_size(a, b) entries).
void merge_grids(std::span<const int64_t> a, std::span<const int64_t> b, std::span<int64_t> out);

// Puts samples taken at `times` (strictly increasing, every one of them on
// `grid`) on the rows of `grid`; rows without a sample read NaN.
void spread_onto_grid(std::span<const int64_t> grid, std::span<const int64_t> times,
                      std::span<const double> values, std::span<double> out);

// The first step between neighbouring ticks that is above 0: the sampling
// period of a grid whose first times may repeat. Nothing when no tick lies
// after the one before it (fewer than two distinct times).
std::optional<int64_t> first_positive_step(std::span<const int64_t> ticks);

}  // namespace korvane::core
