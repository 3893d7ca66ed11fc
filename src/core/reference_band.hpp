// Judging a signal against a tolerance band around a reference: the band
// edges, their widening in time, the filling of gaps on a merged time grid
// and the count of samples inside. The time grids are in time_grid.hpp, the
// rolling extremes that widen the band in rolling_extremes.hpp and the
// verdict texts in report_texts.hpp.
//
// The rules follow the working table that the judging functions reason
// about: one row per time point of the signal and of the reference; each
// column's gaps filled on the straight line between its nearest known values,
// counting rows as equally spaced, and held flat beyond its first and last
// known value; the band widened by a centred rolling maximum (upper edge) and
// minimum (lower edge) over a number of rows; a row inside when
// lower <= signal <= upper, a missing value never being inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::core {

// ---------------------------------------------------------------------------
// Column kernels.

// Fills every NaN of `column` on the straight line between the nearest known
// values before and after it (by row position, the same arithmetic as numpy's
// interp over row numbers); NaNs before the first or after the last known
// value take that value. A column without any known value stays as it is.
void fill_gaps_linear(std::span<double> column);

// Rows with lower <= signal <= upper (NaN anywhere in a row: outside).
std::size_t count_inside(std::span<const double> signal, std::span<const double> lower,
                         std::span<const double> upper);

// ---------------------------------------------------------------------------
// Band judging. Each function writes the band edges into `upper` and `lower`
// (one entry per row) and returns the number of rows inside. `window` is the
// rolling length in rows; 0 and 1 leave the band unwidened.

// Signal and reference on the same rows.
std::size_t band_inside_count(std::span<const double> signal, std::span<const double> reference,
                              double tol, std::size_t window, std::span<double> upper,
                              std::span<double> lower);

// Signal and reference on their own strictly increasing grids; `grid` is
// their union (merge_grids, time_grid.hpp), and the band has one entry per
// grid row.
std::size_t merged_band_inside_count(std::span<const int64_t> grid,
                                     std::span<const int64_t> signal_times,
                                     std::span<const double> signal,
                                     std::span<const int64_t> reference_times,
                                     std::span<const double> reference, double tol,
                                     std::size_t window, std::span<double> upper,
                                     std::span<double> lower);

// A reference that is one value held over every row: the band edges are the
// given values on every row.
std::size_t constant_band_inside_count(std::span<const double> signal, double upper_value,
                                       double lower_value, std::span<double> upper,
                                       std::span<double> lower);

// The ramp reference, numpy's linspace(start, stop, num=signal.size()):
// row k reads k * step + start with step = (stop - start) / (n - 1), the last
// row reads stop, and a single row reads start + 0 * (stop - start).
std::size_t ramp_band_inside_count(std::span<const double> signal, double start, double stop,
                                   double tol, std::size_t window, std::span<double> upper,
                                   std::span<double> lower);

// The first-order reference on the rows at `times`: row i reads
// final_value + span * e^(first_order_exponents), e^ being exp_values
// (vector_exp.hpp).
std::size_t first_order_band_inside_count(std::span<const double> signal,
                                          std::span<const int64_t> times, double first_seconds,
                                          double time_constant, double span, double final_value,
                                          double tol, std::size_t window, std::span<double> upper,
                                          std::span<double> lower);

// Negated elapsed seconds over the time constant, -(t_i / 1e9 - first_seconds)
// / time_constant per row, the argument of the first-order decay. A NaT row
// (the smallest int64) reads NaN.
void first_order_exponents(std::span<const int64_t> times, double first_seconds,
                           double time_constant, std::span<double> out);

}  // namespace korvane::core
