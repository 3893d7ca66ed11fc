// What the sources of korvane.utils.plotting share: the module itself, the
// reading of the caller's values, the output convention of the figures, and
// the functions module.cpp declares.
//
// Every function looks the module's names (plt, np, td, td_labels, ...) up
// when it runs, so rebinding a module attribute changes later calls.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "pyglue/objects.hpp"

namespace korvane_plotting {

namespace py = pybind11;

// The module, kept by its init function.
extern pyglue::ModuleRef g_module;

// ---------------------------------------------------------------------------
// Reading the caller's values (common.cpp)

// `value == text` as Python's `==` sees it (the value's own __eq__ first).
bool equals_text(py::handle value, const char* text);

// A number the figures compute with, as a double; anything that is not a
// real number is refused with the name of what it was read as.
double real_number(py::handle value, const char* what);

// `first, second = pair`: exactly two items, as tuple unpacking demands.
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// [a, b] as a new list.
template <typename A, typename B>
py::list list_of(A&& a, B&& b) {
    py::list items;
    items.append(std::forward<A>(a));
    items.append(std::forward<B>(b));
    return items;
}

// ---------------------------------------------------------------------------
// Output convention of df_plot, stepinfo_plot and capture_plot (common.cpp)

inline constexpr const char* kPlotWithoutDirectory = "Plot to file but no directory was provided.";
inline constexpr const char* kCaptureWithoutDirectory =
    "Capture plot to file but no directory was provided.";

// The figure's destination: a named in-memory buffer, the path of a PNG file
// in `dir`, or None (the figure is shown). Decided before anything is drawn.
py::object choose_output(py::handle dest, py::handle dir, py::handle plot_name,
                         const char* no_directory_text);

// Shows the figure (left as drawn) or saves it and clears it.
void finish_figure(const py::object& output);

// ---------------------------------------------------------------------------
// Time axes (time_axis.cpp)

// Gives the tick positions of a time axis (nanosecond counts) their compact
// time-span texts.
void relabel_time_axis(py::handle ax);

py::list td_labels(py::handle x);

// Decides, once at module load, whether td_labels may write the texts of the
// time span `durspan` through the C++ core.
void capture_compact_text_route(py::handle durspan);

// ---------------------------------------------------------------------------
// The figures

py::object df_plot(py::object df_list, py::handle dest, py::handle dir);           // figures.cpp
py::list capture_plot(py::handle capture, py::handle dest, py::handle dir);        // figures.cpp
void harmonic_plot(py::handle content, py::handle output, py::handle annotate);    // figures.cpp
py::object stepinfo_plot(py::handle stepinfo, py::handle dest, py::handle dir);    // stepinfo.cpp
void plot_phasors(py::object phasors, py::object phasors_before, py::handle type,  // phasors.cpp
                  py::handle output, py::handle plot);

}  // namespace korvane_plotting
