// The phasor diagram of korvane.utils.plotting.
#include <cmath>
#include <cstdint>

#include "core/figure_geometry.hpp"
#include "korvane_glue/figure_failure.hpp"
#include "plotting.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"

using namespace pybind11::literals;

namespace korvane_plotting {

namespace {

// Visits the items of a collection in order: an exact list or tuple by
// position, anything else through its iterator (so a generator is consumed).
template <typename Visit>
void for_each_item(py::handle collection, Visit&& visit) {
    if (PyList_CheckExact(collection.ptr()) || PyTuple_CheckExact(collection.ptr())) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(collection);
        for (Py_ssize_t i = 0; i < PySequence_Size(items.ptr()); ++i) {
            visit(pyglue::steal(PySequence_GetItem(items.ptr(), i)));
        }
        return;
    }
    for (py::handle item : py::iter(collection)) visit(py::reinterpret_borrow<py::object>(item));
}

std::int64_t widen_scale(std::int64_t scale, py::handle phasor) {
    using Status = korvane::core::ScaleStep::Status;
    const korvane::core::ScaleStep step =
        korvane::core::next_scale(scale, real_number(phasor.attr("mag"), "phasor mag"));
    switch (step.status) {
        case Status::ok: return step.scale;
        case Status::not_a_number:
            pyglue::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case Status::too_large: break;
    }
    pyglue::raise(PyExc_OverflowError,
                  "phasor mag is too large for the diagram scale (2**63 or more)");
}

// Draws the phasors of one set as arrows from the origin, each labelled with
// its alias 7 degrees counter-clockwise from the arrow; a light set as
// unfilled dashed outlines beneath the set drawn normally.
void plot_set(py::handle set, bool light, std::int64_t max_mag) {
    using korvane::core::degrees_to_radians;
    const bool fill = !light;
    const int lw = light ? 1 : 0;
    // A normal arrow has no visible outline. Its outline is drawn solid: the
    // figure library refuses to draw a dashed line of width 0 (all dashes
    // scale to zero), which would make every diagram fail when shown or saved.
    const char* linestyle = light ? "--" : "-";
    const double width = korvane::core::phasor_arrow_width(max_mag);
    for_each_item(set, [&](const py::object& phasor) {
        py::object plt = g_module.global(PYGLUE_NAME("plt"));
        const double angle = degrees_to_radians(real_number(phasor.attr("angle"), "phasor angle"));
        const double x = real_number(phasor.attr("mag"), "phasor mag") * std::cos(angle);
        const double y = real_number(phasor.attr("mag"), "phasor mag") * std::sin(angle);
        plt.attr("arrow")(0, 0, x, y, "width"_a = width, "fill"_a = fill, "lw"_a = lw,
                          "zorder"_a = 5, "length_includes_head"_a = true,
                          "linestyle"_a = linestyle);
        // Invisible lines to the tip and its mirror image: the automatic
        // limits then reach every tip and keep the origin in the middle.
        plt.attr("plot")(list_of(0, x), list_of(0, y), "alpha"_a = 0);
        plt.attr("plot")(list_of(0, -x), list_of(0, -y), "alpha"_a = 0);
        const double angle_text = degrees_to_radians(
            real_number(phasor.attr("angle"), "phasor angle") + korvane::core::kLabelTurnDegrees);
        const double x_text = real_number(phasor.attr("mag"), "phasor mag") * std::cos(angle_text);
        const double y_text = real_number(phasor.attr("mag"), "phasor mag") * std::sin(angle_text);
        plt.attr("annotate")(phasor.attr("alias"), "xy"_a = py::make_tuple(x_text, y_text));
    });
}
}  // namespace

void plot_phasors(py::object phasors, py::object phasors_before, py::handle type, py::handle output,
                  py::handle plot) {
    if (!equals_text(type, "abc")) {
        for (const char* view : {"pos_seq", "neg_seq", "zero_seq"}) {
            if (!equals_text(type, view)) continue;
            phasors = phasors.attr(view);
            if (!phasors_before.is_none()) phasors_before = phasors_before.attr(view);
            break;
        }
    }

    std::int64_t max_mag = 0;
    for_each_item(phasors,
                  [&](const py::object& phasor) { max_mag = widen_scale(max_mag, phasor); });
    if (!phasors_before.is_none()) {
        for_each_item(phasors_before,
                      [&](const py::object& phasor) { max_mag = widen_scale(max_mag, phasor); });
    }

    const korvane_glue::ClearFigureOnFailure clears_on_failure(g_module.global(PYGLUE_NAME("plt")));
    py::object title = phasors;
    if (!phasors_before.is_none()) {
        plot_set(phasors_before, true, max_mag);
        title = py::str("{}\n{}").attr("format")(phasors_before, phasors);
    }
    if (pyglue::truthy(g_module.global(PYGLUE_NAME("PY2"))))
        title = g_module.global(PYGLUE_NAME("str"))(title, "encoding"_a = "utf-8");
    plot_set(phasors, false, max_mag);

    py::object plt = g_module.global(PYGLUE_NAME("plt"));
    plt.attr("grid")();
    plt.attr("title")(title, "fontsize"_a = 7);
    plt.attr("gca")().attr("set_aspect")("equal");
    if (pyglue::truthy(plot)) plt.attr("show")();
    if (!output.is_none()) plt.attr("savefig")(output);
    plt.attr("clf")();
}

}  // namespace korvane_plotting
