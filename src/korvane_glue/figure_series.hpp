// What a figure draws of a long series.
//
// Drawing a million-sample line costs matplotlib far more than the figure
// around it, and placing a legend at "best" tests every vertex. A saved
// figure cannot show more than its pixel columns, so a series much longer
// than the figure is wide is drawn through the samples that decide what each
// column shows (korvane::core::column_extremes); shorter series are drawn whole.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/column_extremes.hpp"
#include "pyglue/buffers.hpp"

namespace korvane_glue {

namespace py = pybind11;

// A series is thinned only when it has more than this many samples per
// pixel column; below that the saving does not pay for the pass.
inline constexpr std::size_t kSamplesPerColumnToThin = 4;

// Pixel columns of `figure` as it will be saved: its width in inches times
// the larger of its own resolution and the one savefig uses.
inline std::size_t saved_pixel_columns(py::handle figure) {
    double dpi = figure.attr("dpi").cast<double>();
    py::object saved = py::module_::import("matplotlib").attr("rcParams")[py::str("savefig.dpi")];
    if (PyFloat_Check(saved.ptr()) || PyLong_Check(saved.ptr()))
        dpi = std::max(dpi, saved.cast<double>());
    const double width = figure.attr("get_figwidth")().cast<double>() * dpi;
    if (!(width >= 1.0) || width > 1e6) return 0;
    return static_cast<std::size_t>(std::ceil(width));
}

namespace detail {

// Pixel columns to reduce a series of `length` samples to on `figure`; 0 when
// the series is short enough to be drawn whole.
inline std::size_t columns_to_thin(py::handle figure, std::size_t length) {
    const std::size_t columns = saved_pixel_columns(figure);
    if (columns == 0 || length <= kSamplesPerColumnToThin * columns) return 0;
    return columns;
}

// `times` as a 1-D native int64 nanosecond array (no copy); nothing for
// anything else.
inline std::optional<py::array> tick_array(py::handle times, std::size_t length) {
    py::object ticks_object = py::module_::import("numpy").attr("asarray")(times);
    py::array ticks = pyglue::checked_array(ticks_object);
    const py::dtype dtype = ticks.dtype();
    if (ticks.ndim() != 1 || (dtype.kind() != 'm' && dtype.kind() != 'i') ||
        dtype.itemsize() != 8 || !pyglue::is_contiguous_native(ticks) ||
        static_cast<std::size_t>(ticks.shape(0)) != length) {
        return std::nullopt;
    }
    return ticks;
}

inline std::span<const std::int64_t> ticks_of(const py::array& ticks) {
    return {static_cast<const std::int64_t*>(ticks.data()), static_cast<std::size_t>(ticks.shape(0))};
}

// `values` (a numpy array or pandas object) as doubles of `length` samples;
// nothing when they are not plain numbers.
inline std::optional<pyglue::Float64Samples> sample_doubles(py::handle values,
                                                            std::size_t length) {
    py::object samples_object = py::isinstance<py::array>(values)
                                    ? py::reinterpret_borrow<py::object>(values)
                                    : py::module_::import("numpy").attr("asarray")(values);
    std::optional<pyglue::Float64Samples> samples =
        pyglue::float64_view(pyglue::checked_array(samples_object));
    if (!samples || samples->values.size() != length) return std::nullopt;
    return samples;
}

inline py::array positions_array(const std::vector<std::size_t>& kept) {
    py::array_t<py::ssize_t> positions(static_cast<py::ssize_t>(kept.size()));
    auto* out = positions.mutable_data();
    for (std::size_t i = 0; i < kept.size(); ++i) out[i] = static_cast<py::ssize_t>(kept[i]);
    return positions;
}

}  // namespace detail

// Positions to draw of `values` (a numpy array or pandas object of samples)
// at `times` (a numpy timedelta64[ns] or int64 array of the same length) on
// `figure`; nothing when the whole series is to be drawn (short, unsorted,
// or samples that are not plain numbers).
inline std::optional<py::array> thinned_positions(py::handle figure, py::handle times,
                                                  py::handle values) {
    const std::size_t length = static_cast<std::size_t>(py::len(times));
    const std::size_t columns = detail::columns_to_thin(figure, length);
    if (columns == 0) return std::nullopt;
    std::optional<py::array> ticks = detail::tick_array(times, length);
    if (!ticks) return std::nullopt;
    std::optional<pyglue::Float64Samples> samples = detail::sample_doubles(values, length);
    if (!samples) return std::nullopt;

    std::optional<std::vector<std::size_t>> kept;
    {
        py::gil_scoped_release released;
        kept = korvane::core::column_extremes(detail::ticks_of(*ticks), samples->values, columns);
    }
    if (!kept) return std::nullopt;
    return detail::positions_array(*kept);
}

// Positions to draw of a filled band between `upper` and `lower` (one value
// each per entry of `times`) on `figure`: what each edge needs; nothing when
// the whole band is to be drawn. `reduced_times`, when given, are times a
// line on the figure was just thinned over (so found ascending): band times
// that are the very same array are not checked again.
inline std::optional<py::array> thinned_band_positions(py::handle figure, py::handle times,
                                                       py::handle upper, py::handle lower,
                                                       py::handle reduced_times = {}) {
    const std::size_t length = static_cast<std::size_t>(py::len(times));
    const std::size_t columns = detail::columns_to_thin(figure, length);
    if (columns == 0) return std::nullopt;
    std::optional<py::array> ticks = detail::tick_array(times, length);
    if (!ticks) return std::nullopt;
    std::optional<pyglue::Float64Samples> upper_samples = detail::sample_doubles(upper, length);
    if (!upper_samples) return std::nullopt;
    std::optional<pyglue::Float64Samples> lower_samples = detail::sample_doubles(lower, length);
    if (!lower_samples) return std::nullopt;

    korvane::core::TimesOrder order = korvane::core::TimesOrder::unchecked;
    if (reduced_times) {
        std::optional<py::array> reduced = detail::tick_array(reduced_times, length);
        if (reduced && reduced->data() == ticks->data() &&
            reduced->strides(0) == ticks->strides(0)) {
            order = korvane::core::TimesOrder::ascending;
        }
    }
    std::optional<std::vector<std::size_t>> kept;
    {
        py::gil_scoped_release released;
        kept = korvane::core::band_column_extremes(detail::ticks_of(*ticks),
                                                   upper_samples->values, lower_samples->values,
                                                   columns, order);
    }
    if (!kept) return std::nullopt;
    return detail::positions_array(*kept);
}

// (x, y) to hand to plot(): `times` and `values` taken at the thinned
// positions, or as they are when the whole series is drawn.
inline std::pair<py::object, py::object> figure_series(py::handle figure, py::object times,
                                                       py::object values) {
    std::optional<py::array> positions = thinned_positions(figure, times, values);
    if (!positions) return {std::move(times), std::move(values)};
    py::object np = py::module_::import("numpy");
    py::object x = np.attr("asarray")(times)[*positions];
    py::object y = np.attr("asarray")(values)[*positions];
    return {std::move(x), std::move(y)};
}

}  // namespace korvane_glue
