// The time axes of korvane.utils.plotting: td_labels, the compact
// time-span texts of tick positions in nanoseconds, and the relabelling of a
// drawn time axis with them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/durspan_text.hpp"
#include "core/tick_labels.hpp"
#include "plotting.hpp"
#include "pyglue/objects.hpp"

using namespace pybind11::literals;
using pyglue::interned;

namespace korvane_plotting {

namespace {

// The time span's compact text comes from the C++ core when the module's `td`
// and `str` are the time span and str of load time and nothing on the way to
// the span's text has been replaced since; otherwise (and for numbers the
// core does not convert) each label is built through `td` and `str`.
struct CompactTextRoute {
    py::handle durspan;
    py::handle builtin_str;
    std::vector<std::array<py::handle, 3>> members;  // owner, name, value at load
    bool usable = false;
};

CompactTextRoute g_compact_text;

bool compact_text_route_intact() {
    const CompactTextRoute& route = g_compact_text;
    if (!route.usable) return false;
    if (!g_module.global(PYGLUE_NAME("td")).is(route.durspan) ||
        !g_module.global(PYGLUE_NAME("str")).is(route.builtin_str))
        return false;
    for (const auto& [owner, name, value] : route.members) {
        if (!pyglue::getattr_or_null(owner, name).is(value)) return false;
    }
    return true;
}

py::object label_through_python(py::handle position) {
    py::object str = g_module.global(PYGLUE_NAME("str"));
    py::object span = g_module.global(PYGLUE_NAME("td"))(position, "unit"_a = "ns");
    return str(span);
}

std::optional<std::int64_t> core_nanoseconds(py::handle position) {
    PyObject* p = position.ptr();
    if (PyFloat_Check(p)) return korvane::core::whole_nanoseconds(PyFloat_AS_DOUBLE(p));
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        const long long ns = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || ns == korvane::core::kNotATimeNs) return std::nullopt;
        return ns;
    }
    return std::nullopt;
}

}  // namespace

py::list td_labels(py::handle x) {
    const bool core_route = compact_text_route_intact();
    py::list labels;
    for (py::handle position : py::iter(x)) {
        if (core_route) {
            if (const auto ns = core_nanoseconds(position)) {
                const std::string text = korvane::core::compact_span_text(*ns);
                labels.append(pyglue::steal(PyUnicode_FromStringAndSize(
                    text.data(), static_cast<Py_ssize_t>(text.size()))));
                continue;
            }
        }
        labels.append(label_through_python(position));
    }
    return labels;
}

void capture_compact_text_route(py::handle durspan) {
    CompactTextRoute& route = g_compact_text;
    route.durspan = durspan;
    route.builtin_str = pyglue::keep_forever(py::module_::import("builtins").attr("str"));
    py::object timedelta = py::module_::import("pandas").attr("Timedelta");
    const std::array<std::pair<py::handle, const char*>, 7> watched{{
        {durspan, "__new__"},
        {durspan, "__init__"},
        {durspan, "__str__"},
        {durspan, "has_custom_alias"},
        {durspan, "_str_representation"},
        {durspan, "alias"},
        {timedelta, "__str__"},
    }};
    for (const auto& [owner, name] : watched) {
        py::object value = pyglue::getattr_or_null(owner, interned(name));
        if (!value) return;  // a time span unlike the one this route knows
        route.members.push_back({pyglue::keep_forever(py::reinterpret_borrow<py::object>(owner)),
                                 interned(name), pyglue::keep_forever(value)});
    }
    // The route is taken only if the time span writes exactly what the core
    // writes; a differing time-span text keeps every label on the Python route.
    for (const long long ns : {0LL, 1LL, -1LL, 1'500'000'000LL, -86'405'000'000'001LL}) {
        const py::object text = label_through_python(py::int_(ns));
        if (!PyUnicode_Check(text.ptr()) ||
            pyglue::utf8(text) != korvane::core::compact_span_text(ns))
            return;
    }
    route.usable = true;
}

// The x data of time axes are nanosecond counts: their tick positions of this
// moment get compact time-span texts, rotated so that long texts do not meet.
void relabel_time_axis(py::handle ax) {
    py::object xticks = ax.attr("get_xticks")().attr("tolist")();
    // The texts belong to these positions: pinning them keeps each text on its
    // own time when the view of a shown figure is zoomed or panned (an
    // automatic locator would move new positions under the old texts).
    py::object fixed_locator = py::module_::import("matplotlib.ticker").attr("FixedLocator");
    ax.attr("xaxis").attr("set_major_locator")(fixed_locator(xticks));
    ax.attr("set_xticklabels")(g_module.global(PYGLUE_NAME("td_labels"))(xticks));
    for (py::handle tick : ax.attr("get_xticklabels")()) tick.attr("set_rotation")(45);
}

}  // namespace korvane_plotting
