// What a figure draws of a long series.
//
// Drawing a million-sample line costs matplotlib far more than the figure
// around it, and placing a legend at "best" tests every vertex. A saved
// figure cannot show more than its pixel columns, so a series much longer
// than the figure is wide is drawn through the samples that decide what each
// column shows (core::column_extremes); shorter series are drawn whole.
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

// Positions to draw of `values` (a numpy array or pandas object of samples)
// at `times` (a numpy timedelta64[ns] or int64 array of the same length) on
// `figure`; nothing when the whole series is to be drawn (short, unsorted,
// or samples that are not plain numbers).
inline std::optional<py::array> thinned_positions(py::handle figure, py::handle times,
                                                  py::handle values) {
    const std::size_t columns = saved_pixel_columns(figure);
    if (columns == 0) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(py::len(times));
    if (length <= kSamplesPerColumnToThin * columns) return std::nullopt;

    py::object ticks_object = py::module_::import("numpy").attr("asarray")(times);
    py::array ticks = pyglue::checked_array(ticks_object);
    const py::dtype dtype = ticks.dtype();
    if (ticks.ndim() != 1 || (dtype.kind() != 'm' && dtype.kind() != 'i') ||
        dtype.itemsize() != 8 || !pyglue::is_contiguous_native(ticks)) {
        return std::nullopt;
    }
    py::object samples_object = py::isinstance<py::array>(values)
                                    ? py::reinterpret_borrow<py::object>(values)
                                    : py::module_::import("numpy").attr("asarray")(values);
    std::optional<pyglue::Float64Samples> samples =
        pyglue::float64_view(pyglue::checked_array(samples_object));
    if (!samples || samples->values.size() != length) return std::nullopt;

    const std::span<const std::int64_t> tick_span(static_cast<const std::int64_t*>(ticks.data()),
                                                  length);
    std::optional<std::vector<std::size_t>> kept;
    {
        py::gil_scoped_release released;
        kept = core::column_extremes(tick_span, samples->values, columns);
    }
    if (!kept) return std::nullopt;
    py::array_t<py::ssize_t> positions(static_cast<py::ssize_t>(kept->size()));
    auto* out = positions.mutable_data();
    for (std::size_t i = 0; i < kept->size(); ++i) out[i] = static_cast<py::ssize_t>((*kept)[i]);
    return positions;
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
