// Thinning a long time series for a figure without changing what it shows.
//
// A figure cannot show more than one vertical stroke per pixel column. Of the
// samples that fall into one column, the line drawn through the full series
// and the line drawn through the column's first, smallest, largest and last
// sample cover the same pixels: the same extremes, and the same entry into
// and exit from the column, so edges stay where they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane::core {

// Positions (ascending, without repeats) of the samples a figure needs when
// the time range [times.front(), times.back()] is spread over `columns`
// equal columns: in each column its first, last, smallest and largest sample,
// and its first missing (NaN) sample so that gaps in the line stay gaps.
// Nothing when the times are not in ascending order (the caller draws the
// full series then) or when `columns` is 0. `times` and `values` must be of
// equal length.
std::optional<std::vector<std::size_t>> column_extremes(std::span<const int64_t> times,
                                                        std::span<const double> values,
                                                        std::size_t columns);

// What the caller knows of the times' order. Reading them to check the
// order costs as much as reading the samples: a caller that has just reduced
// another series over the very same times need not pay it twice.
enum class TimesOrder { unchecked, ascending };

// Positions (ascending, without repeats) a filled band between two edges
// over the same times needs: every position either edge keeps by
// column_extremes, so both outlines show what their full drawing shows.
// Nothing when either edge cannot be reduced or the lengths differ. Times
// given as ascending that are not give a wrong choice of positions, never an
// access outside the spans.
std::optional<std::vector<std::size_t>> band_column_extremes(
    std::span<const int64_t> times, std::span<const double> upper, std::span<const double> lower,
    std::size_t columns, TimesOrder order = TimesOrder::unchecked);

}  // namespace korvane::core
