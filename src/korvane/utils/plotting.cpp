// korvane.utils.plotting: the figures of korvane (data frames, captures,
// step-response records, frequency content, phasor diagrams), drawn through
// pyplot's current figure, and the compact time-span texts of time axes.
//
// Every function looks the module's names (plt, np, td, td_labels, ...) up
// when it runs, so rebinding a module attribute changes later calls.
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/durspan_text.hpp"
#include "core/figure_geometry.hpp"
#include "core/tick_labels.hpp"
#include "korvane_glue/figure_failure.hpp"
#include "korvane_glue/figure_series.hpp"
#include "korvane_glue/time_spans.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/lazy.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using pyglue::interned;

namespace {

// Three of the drawing functions settle the destination first through choose_output, draw on
// pyplot's shared current figure and then show or save it; the harmonic and phasor figures are
// handed their output object instead. Time axes are plotted as nanosecond counts and relabelled
// through td_labels, which uses the C++ formatter only while the Python time-span type is as it
// was at import. The module handle below must be set before global() is called, and
// capture_compact_text_route runs last on import, when td and str are already in the module.
py::handle g_module;

constexpr const char* kPlotWithoutDirectory = "Plot to file but no directory was provided.";
constexpr const char* kCaptureWithoutDirectory =
    "Capture plot to file but no directory was provided.";
// choose_output uses this text for all its callers, not only for captures.
constexpr const char* kCreatingDirectory =
    "Capture plot to file but directory does not exist. Creating it.";

// ---------------------------------------------------------------------------
// Small Python chores

// A module-level name as a function body of this module would see it now.
py::object global(const char* name) { return pyglue::module_global(g_module, py::str(name)); }

// `value == text` as Python's `==` sees it (the value's own __eq__ first).
bool equals_text(py::handle value, const char* text) {
    py::str other(text);
    // A value's __eq__ may return an object that is not a bool, so the result is tested for truth
    // separately. None equals neither "memory" nor "file" and simply gives false.
    return pyglue::truthy(pyglue::steal(PyObject_RichCompare(value.ptr(), other.ptr(), Py_EQ)));
}

// For a class written in Python this is the bare class name; for a type defined in C it can carry
// the module in front, as in numpy.ndarray.
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A number the figures compute with, as a double; anything that is not a
// real number is refused with the name of what it was read as.
double real_number(py::handle value, const char* what) {
    // -1.0 is both a legal value and the error mark of this call, so only the pending-error test
    // below tells them apart.
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        // Only a TypeError is reworded. Other errors, such as the OverflowError of an int too
        // large for a double, reach the caller unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError,
                      std::string(what) + " must be a real number, not " + type_name(value));
    }
    return number;
}

// `first, second = pair`: exactly two items, as tuple unpacking demands.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(pair)) {
        // Checked before the item is stored, so the loop stops at the third item and even an
        // endless iterator is refused at once.
        if (items.size() == 2)
            pyglue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() != 2) {
        pyglue::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                            std::to_string(items.size()) + ")");
    }
    return {items[0], items[1]};
}

// Visits the items of a collection in order: an exact list or tuple by
// position, anything else through its iterator (so a generator is consumed).
template <typename Visit>
void for_each_item(py::handle collection, Visit&& visit) {
    // Only the exact types are read by position: a subclass may define its own __iter__, which has
    // to be respected.
    if (PyList_CheckExact(collection.ptr()) || PyTuple_CheckExact(collection.ptr())) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(collection);
        // The size is read again on each pass, so a list that the visitor shortens is not read
        // past its end. Each item is held by its own reference and outlives its removal from the
        // list during the visit.
        for (Py_ssize_t i = 0; i < PySequence_Size(items.ptr()); ++i) {
            visit(pyglue::steal(PySequence_GetItem(items.ptr(), i)));
        }
        return;
    }
    for (py::handle item : py::iter(collection)) visit(py::reinterpret_borrow<py::object>(item));
}

// [a, b] as a new list.
template <typename A, typename B>
py::list list_of(A&& a, B&& b) {
    py::list items;
    items.append(std::forward<A>(a));
    items.append(std::forward<B>(b));
    return items;
}

// The nearly opaque white box keeps a label readable over the lines it covers. It is built anew
// for each label through the module's dict, so no two labels share one.
py::object bbox_of_label() {
    return global("dict")("facecolor"_a = "white", "alpha"_a = 0.9, "lw"_a = 0.1,
                          "boxstyle"_a = "round,pad=0.1");
}

// ---------------------------------------------------------------------------
// Output convention of df_plot, stepinfo_plot and capture_plot

// The figure's destination: a named in-memory buffer, the path of a PNG file
// in `dir`, or None (the figure is shown). Decided before anything is drawn.
py::object choose_output(py::handle dest, py::handle dir, py::handle plot_name,
                         const char* no_directory_text) {
    // The name is stored as an attribute of the buffer, which BytesIO objects permit. The buffer
    // is still empty here; it is filled when the caller saves the figure, and nothing rewinds it
    // afterwards, so read it with getvalue() or seek first.
    if (equals_text(dest, "memory")) {
        py::object buffer = global("io").attr("BytesIO")();
        buffer.attr("name") = plot_name;
        return buffer;
    }
    // None ends up here too, which is why the functions whose default dest is None show their
    // figure.
    if (!equals_text(dest, "file")) return py::none();

    if (dir.is_none()) pyglue::raise(PyExc_Exception, no_directory_text);
    py::object os = global("os");
    // The warning comes before the directory is made: if a warnings filter turns it into an
    // exception, nothing is created. makedirs also creates missing parent directories.
    if (!pyglue::truthy(os.attr("path").attr("exists")(dir))) {
        global("warnings").attr("warn")(kCreatingDirectory);
        os.attr("makedirs")(dir);
    }
    // Milliseconds since the epoch, taken now: a slow drawing does not move it.
    py::object now = global("time").attr("time")();
    // The product is truncated, not rounded: a clock value of 12.3456 seconds gives 12345.6, then
    // "12345", and df_plot's file is called "12345_df_plot.png".
    py::object millis = pyglue::steal(PyNumber_Multiply(now.ptr(), py::int_(1000).ptr()));
    py::object timestr = global("str")(pyglue::steal(PyNumber_Long(millis.ptr())));
    py::object filename = py::str("{}_{}.png").attr("format")(timestr, plot_name);
    return os.attr("path").attr("join")(dir, filename);
}

// Shows the figure (left as drawn) or saves it and clears it.
void finish_figure(const py::object& output) {
    py::object plt = global("plt");
    if (output.is_none()) {
        plt.attr("show")();
        return;
    }
    // The tight box is measured around the visible artists, so one far outside the axes would
    // enlarge the image; stepinfo_plot hides such labels before it gets here. Saving has to come
    // before clf, which empties this same figure.
    plt.attr("savefig")(output, "bbox_inches"_a = "tight");
    plt.attr("clf")();
}

// The x data of time axes are nanosecond counts: their tick positions of this
// moment get compact time-span texts, rotated so that long texts do not meet.
void relabel_time_axis(py::handle ax) {
    // Call this after the last change to limits or margins, because the ticks depend on the view.
    // tolist turns the numpy array into plain Python numbers, and the one list feeds both the
    // locator and td_labels, so each text matches its tick by position.
    py::object xticks = ax.attr("get_xticks")().attr("tolist")();
    // The texts belong to these positions: pinning them keeps each text on its
    // own time when the view of a shown figure is zoomed or panned (an
    // automatic locator would move new positions under the old texts).
    py::object fixed_locator = py::module_::import("matplotlib.ticker").attr("FixedLocator");
    ax.attr("xaxis").attr("set_major_locator")(fixed_locator(xticks));
    ax.attr("set_xticklabels")(global("td_labels")(xticks));
    for (py::handle tick : ax.attr("get_xticklabels")()) tick.attr("set_rotation")(45);
}

// ---------------------------------------------------------------------------
// td_labels

// The time span's compact text comes from the C++ core when the module's `td`
// and `str` are the time span and str of load time and nothing on the way to
// the span's text has been replaced since; otherwise (and for numbers the
// core does not convert) each label is built through `td` and `str`.
struct CompactTextRoute {
    // These are plain handles because the struct lives in a static object: owning references would
    // be released at program exit, when the interpreter may already be gone.
    // capture_compact_text_route keeps the objects alive instead.
    py::handle durspan;
    py::handle builtin_str;
    // Values are compared by identity later on, so the stored object must stay alive; the address
    // of a freed one could be reused by its replacement and pass for the original.
    std::vector<std::array<py::handle, 3>> members;  // owner, name, value at load
    // Stays false unless every check at load succeeds, so an early return there leaves all labels
    // on the Python route.
    bool usable = false;
};

CompactTextRoute g_compact_text;

bool compact_text_route_intact() {
    const CompactTextRoute& route = g_compact_text;
    if (!route.usable) return false;
    // Rebinding td or str in the module switches the fast route off, and putting the original
    // object back switches it on again, since nothing is remembered between calls.
    if (!global("td").is(route.durspan) || !global("str").is(route.builtin_str)) return false;
    for (const auto& [owner, name, value] : route.members) {
        // A removed attribute compares as different as well. The test works only for attributes
        // that yield the same object at every read; one that builds a new object each time, such
        // as a bound class method, keeps the route off.
        if (!pyglue::getattr_or_null(owner, name).is(value)) return false;
    }
    return true;
}

py::object label_through_python(py::handle position) {
    // Both names are looked up for every label. An exception from the time-span constructor, for
    // instance for a position it cannot represent, passes through td_labels to the caller.
    py::object str = global("str");
    py::object span = global("td")(position, "unit"_a = "ns");
    return str(span);
}

std::optional<std::int64_t> core_nanoseconds(py::handle position) {
    PyObject* p = position.ptr();
    // This branch also takes float subclasses, numpy.float64 among them. An empty result is not an
    // error: it only means that the Python route has to handle this position.
    if (PyFloat_Check(p)) return korvane::core::whole_nanoseconds(PyFloat_AS_DOUBLE(p));
    // The exact type is required here, so a bool, which is a subclass of int, goes to the Python
    // route.
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        // An int beyond 64 bits sets the overflow flag instead of raising: 2**63 gives overflow 1
        // and an empty result, and the Python time span then decides between a text and an error.
        const long long ns = PyLong_AsLongLongAndOverflow(p, &overflow);
        // -1 is an ordinary position of minus one nanosecond, so the pending-error test is needed
        // to recognise a failure.
        if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
        // kNotATimeNs fits into 64 bits but is kept away from the core formatter, so its label is
        // also left to the Python route.
        if (overflow != 0 || ns == korvane::core::kNotATimeNs) return std::nullopt;
        return ns;
    }
    return std::nullopt;
}

py::list td_labels(py::handle x) {
    // The route is checked once per call, not per label, since the check reads every watched
    // attribute. The fallback is still decided per position: for [1500000000, True] the first
    // label comes from the core and the second from Python.
    const bool core_route = compact_text_route_intact();
    py::list labels;
    for (py::handle position : py::iter(x)) {
        if (core_route) {
            // The condition tests whether a value is present, not whether it is nonzero, so
            // position 0 is also written by the core.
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

// Runs in two stages: first it records what each watched attribute holds now, then it compares
// sample texts of both routes. Failing either stage returns with the route unusable, which costs
// speed but changes no label.
void capture_compact_text_route(py::handle durspan) {
    CompactTextRoute& route = g_compact_text;
    route.durspan = durspan;
    route.builtin_str = pyglue::keep_forever(py::module_::import("builtins").attr("str"));
    py::object timedelta = py::module_::import("pandas").attr("Timedelta");
    // These are the attributes whose replacement is noticed later. If the time span's text comes
    // to depend on a further method, that method must be added here, or replacing it at run time
    // would leave the core's text in use.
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
        // Owner and value are both kept for the life of the process, because
        // compact_text_route_intact reads them on every td_labels call.
        route.members.push_back({pyglue::keep_forever(py::reinterpret_borrow<py::object>(owner)),
                                 interned(name), pyglue::keep_forever(value)});
    }
    // The route is taken only if the time span writes exactly what the core
    // writes; a differing time-span text keeps every label on the Python route.
    for (const long long ns : {0LL, 1LL, -1LL, 1'500'000'000LL, -86'405'000'000'001LL}) {
        // The samples are zero, one nanosecond either way, 1.5 seconds, and minus one day, 5
        // seconds and 1 nanosecond (86,405 seconds are 86,400 plus 5). They go through the
        // module's td and str just as real labels do. An exception raised here is not caught and
        // makes the import fail.
        const py::object text = label_through_python(py::int_(ns));
        if (!PyUnicode_Check(text.ptr()) ||
            pyglue::utf8(text) != korvane::core::compact_span_text(ns))
            return;
    }
    route.usable = true;
}

// ---------------------------------------------------------------------------
// df_plot

// (x, y) of one data-frame line: x in seconds, thinned by the time index's
// own ticks when the figure is saved (a shown figure keeps every sample, so
// zooming in shows them).
// `samples` are the line's values as one column (a frame's column is drawn
// from a one-column frame, `values`).
std::pair<py::object, py::object> thinned_for(py::handle figure, bool saving, py::object seconds,
                                              py::object values, py::handle index,
                                              py::handle samples) {
    if (!saving) return {std::move(seconds), std::move(values)};
    // Thinning goes by the index's own nanosecond values, although x is drawn in seconds. The
    // positions it yields are applied to x and y alike, so the pairs stay together.
    py::object ticks = korvane_glue::time_values_in_ns(index.attr("values"));
    std::optional<py::array> positions = korvane_glue::thinned_positions(figure, ticks, samples);
    // No positions means that there is nothing to leave out, and the full data is drawn.
    if (!positions) return {std::move(seconds), std::move(values)};
    py::object np = py::module_::import("numpy");
    // The conversion to arrays matters because indexing a frame with a list of numbers would
    // select columns. As an array, a one-column frame of 3 samples has shape (3, 1), and positions
    // [0, 2] pick rows, giving shape (2, 1).
    return {np.attr("asarray")(seconds)[*positions], np.attr("asarray")(values)[*positions]};
}

py::object df_plot(py::object df_list, py::handle dest, py::handle dir) {
    py::object output = choose_output(dest, dir, py::str("df_plot"), kPlotWithoutDirectory);
    // Only a list counts as a collection. Any other object, a tuple included, is wrapped and
    // treated as one item to draw.
    if (!PyList_Check(df_list.ptr())) {
        py::list wrapped;
        wrapped.append(df_list);
        df_list = wrapped;
    }
    py::object plt = global("plt");
    // An empty list asks for zero rows, which matplotlib refuses with a ValueError.
    const Py_ssize_t count = py::len(df_list);
    // Declared before the first drawing call and alive until the function returns, so it spans all
    // of the drawing. It needs its name: an unnamed temporary would be destroyed at the end of
    // this statement.
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    auto [fig, axs] = unpack_pair(plt.attr("subplots")(count, "sharex"_a = true));
    // With one row subplots returns the axes object itself, with more rows an array of them.
    // Wrapping the single one lets the loop index both cases alike.
    if (py::len(df_list) == 1) {
        py::list single;
        single.append(axs);
        axs = single;
    }

    py::object series_type = global("pd").attr("core").attr("series").attr("Series");
    const bool saving = !output.is_none();
    Py_ssize_t n = 0;
    for (py::handle item : py::iter(df_list)) {
        py::object ax = axs[py::int_(n)];
        if (PyObject_IsInstance(item.ptr(), series_type.ptr()) == 1) {
            py::object values = item.attr("values");
            // A series has only one line, so the same array serves as the data to draw and as the
            // samples that guide the thinning.
            auto [x, y] = thinned_for(fig, saving, item.attr("index").attr("total_seconds")(),
                                      values, item.attr("index"), values);
            ax.attr("plot")(x, y, "label"_a = item.attr("name"));
        } else {
            // The instance test returns -1 when it fails, which also lands in this branch. Without
            // this check the pending error would be carried into the calls below.
            if (PyErr_Occurred()) throw py::error_already_set();
            // Computed once per frame and shared by its columns; each column may still be thinned
            // to different positions.
            py::object seconds = item.attr("index").attr("total_seconds")();
            for (py::handle signal : py::iter(item.attr("columns"))) {
                // Indexing with a one-item list gives a one-column frame, which is what gets
                // drawn, whereas indexing with the bare name gives the series used for thinning.
                py::list selection;
                selection.append(signal);
                py::object column = item[selection];
                auto [x, y] =
                    thinned_for(fig, saving, seconds, column, item.attr("index"), item[signal]);
                ax.attr("plot")(x, y, "label"_a = signal);
            }
        }
        ax.attr("grid")();
        ax.attr("legend")("loc"_a = "upper right");
        ++n;
    }
    // Each subplot gets 2.4 inches, so three of them make a figure 7.2 inches high. The height is
    // set before tight_layout, which arranges the axes within the current size.
    fig.attr("set_figheight")(static_cast<double>(py::len(df_list)) * 2.4);
    plt.attr("tight_layout")();
    finish_figure(output);
    return output;
}

// ---------------------------------------------------------------------------
// stepinfo_plot

// Reads the step-response record by attribute, afresh at every use, and the
// signal's value at a time span by index label.
struct StepRecord {
    py::handle record;

    py::object operator[](const char* field) const { return record.attr(field); }
    // Times are converted to integer nanoseconds because that is the unit of the x axis here. The
    // field name goes along as the description of the value being read.
    std::int64_t ns(const char* field) const {
        return korvane_glue::span_nanoseconds(record.attr(field), field);
    }
    double number(const char* field) const { return real_number(record.attr(field), field); }
    // This is a lookup by label, not by position: the time must be present in the signal's index,
    // otherwise pandas raises a KeyError.
    py::object signal_at(py::handle time) const { return record.attr("signal")[time]; }
    double signal_value_at(py::handle time, const char* what) const {
        return real_number(signal_at(time), what);
    }
    // The position follows Python's rules, so -1 is the last sample. An empty signal has no entry
    // 0 and fails here with an IndexError.
    std::int64_t index_ns(Py_ssize_t position) const {
        py::object index = record.attr("signal").attr("index");
        return korvane_glue::span_nanoseconds(index[py::int_(position)], "signal.index entry");
    }
};

void draw_span(py::handle x, py::handle y1, py::handle y2, const char* color) {
    // y1 and y2 may be lists matching x or single numbers: the settling band passes lists, the
    // time windows pass the plain y limits.
    global("plt").attr("fill_between")(x, y1, y2, "color"_a = color, "alpha"_a = 0.2);
}

void draw_guide(py::handle xs, py::handle ys) {
    global("plt").attr("plot")(xs, ys, "alpha"_a = 0.5, "color"_a = "k", "ls"_a = ":");
}

void draw_double_arrow(py::handle start, py::handle end) {
    py::dict arrowprops;
    arrowprops["arrowstyle"] = "<->";
    arrowprops["alpha"] = 0.4;
    // The text is empty, so only the arrow appears. It has a head at both ends, which makes the
    // order of start and end irrelevant.
    global("plt").attr("annotate")("", "xy"_a = start, "xycoords"_a = "data", "xytext"_a = end,
                                   "textcoords"_a = "data", "arrowprops"_a = arrowprops);
}

void draw_marker(py::handle x, py::handle y) { global("plt").attr("plot")(x, y, "ro", "ms"_a = 2); }

py::object draw_label(py::handle x, py::handle y, const char* text, const char* horizontal,
                      const char* vertical) {
    // The alignments name the part of the text that sits on the point: "left" with "bottom" puts
    // the label above and to the right of it. The text object is returned so that stepinfo_plot
    // can hide it later.
    return global("plt").attr("text")(x, y, text, "color"_a = "r",
                                      "horizontalalignment"_a = horizontal,
                                      "verticalalignment"_a = vertical, "bbox"_a = bbox_of_label());
}

// A label anchored outside the final view cannot be seen there, and the
// levels stored for a failed measurement (999999999) put theirs billions of
// pixels away: counted in the tight bounding box they stretch the saved image
// beyond what the figure library can render. Such labels are hidden.
void hide_labels_outside_view(const py::list& labels, double x0, double x1, double y0, double y1) {
    for (py::handle label : labels) {
        const auto [x, y] = unpack_pair(label.attr("get_position")());
        // A label's position is in data coordinates, nanoseconds for x and signal units for y, so
        // the limits passed in must use the same units.
        if (!korvane::core::inside_view(real_number(x, "label x"), real_number(y, "label y"), x0,
                                        x1, y0, y1)) {
            label.attr("set_visible")(false);
        }
    }
}

py::object stepinfo_plot(py::handle stepinfo, py::handle dest, py::handle dir) {
    using namespace korvane::core;
    const StepRecord rec{stepinfo};
    py::object output = choose_output(dest, dir, py::str("signal_stepinfo"), kPlotWithoutDirectory);

    // Both levels are read before anything is drawn, so a record with a level that is not a number
    // is refused while the current figure is still untouched.
    const bool falling = is_falling_step(rec.number("initial_value"), rec.number("final_value"));

    py::object plt = global("plt");
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    // Invisible first, so that the y limits read below are the signal's own.
    py::object signal_times =
        korvane_glue::time_values_in_ns(rec["signal"].attr("index").attr("values"));
    // A fully transparent line still counts for the automatic limits, which is its whole purpose.
    // The visible curve is drawn further down, after the guides, and so lies on top of them.
    plt.attr("plot")(signal_times, rec["signal"], "label"_a = "signal", "alpha"_a = 0.0);

    const std::int64_t first_ns = rec.index_ns(0);
    const py::int_ x_first(first_ns);
    const py::float_ x_last(view_right_edge(rec.index_ns(-1)));
    // This one list gives the x range of the settling band, of the final-value guide and of the
    // finished view, so these three always end at the same edges.
    const py::list x_lim = list_of(x_first, x_last);
    // Read before margins() and before any shading or arrows, since those can move the limits. The
    // two values are put back at the end through ylim.
    const auto [bottom_obj, top_obj] = unpack_pair(plt.attr("gca")().attr("get_ylim")());
    const double bottom = real_number(bottom_obj, "y limit");
    const double top = real_number(top_obj, "y limit");
    const py::float_ y_bottom(bottom), y_top(top);

    plt.attr("title")("Step Info", "fontsize"_a = 7);
    plt.attr("margins")("x"_a = 0.1, "y"_a = 0.1);
    plt.attr("tight_layout")();
    py::object ax = plt.attr("gca")();

    // Settling band, steady-state window, time before evaluation.
    const auto [band_a, band_b] = unpack_pair(rec["settling_time_thresholds_abs"]);
    // Two points at constant levels make a horizontal strip: thresholds of 0.98 and 1.02 shade
    // everything between these levels over the whole x range. It does not matter which of the two
    // is larger.
    draw_span(x_lim, list_of(band_a, band_a), list_of(band_b, band_b), "g");
    const py::int_ ss_start(
        korvane_glue::span_nanoseconds(rec["ss_duration"][py::int_(0)], "ss_duration[0]"));
    const py::int_ ss_end(
        korvane_glue::span_nanoseconds(rec["ss_duration"][py::int_(1)], "ss_duration[1]"));
    draw_span(list_of(ss_start, ss_end), y_bottom, y_top, "y");
    // Shades the part of the signal ahead of the evaluation; the strip has no width when the
    // evaluation starts at the first sample.
    draw_span(list_of(x_first, py::int_(rec.ns("evaluate_from_time"))), y_bottom, y_top, "k");

    const py::float_ x_ss_anno(
        midpoint_ns(ss_start.cast<std::int64_t>(), ss_end.cast<std::int64_t>()));
    const py::float_ y_ss_anno(steady_state_arrow_height(bottom, top, falling));
    draw_double_arrow(py::make_tuple(ss_start, y_ss_anno), py::make_tuple(ss_end, y_ss_anno));
    // Every text drawn from here on has to be added to this list, or hide_labels_outside_view will
    // not see it and it can stretch the saved image.
    py::list labels;
    labels.append(draw_label(x_ss_anno, y_ss_anno, "$ss$", "center", "center"));

    // Guides: final value, settling time, rise start and end, peak.
    draw_guide(x_lim, list_of(rec["final_value"], rec["final_value"]));
    // The settling time counts from the start of the evaluation, so the two are added to get a
    // place on the signal's axis: 0.5 s after an evaluation start of 2 s is 2.5 s. The sum is made
    // of time-span objects because it serves as an index label; the plotted x value is computed
    // separately in nanoseconds.
    auto settled_at = [&] {
        return pyglue::steal(
            PyNumber_Add(rec["settling_time"].ptr(), rec["evaluate_from_time"].ptr()));
    };
    const py::float_ x_settling(sum_ns(rec.ns("settling_time"), rec.ns("evaluate_from_time")));
    draw_guide(list_of(x_settling, x_settling), list_of(y_bottom, rec.signal_at(settled_at())));
    // One height serves the rise-time arrow, its label and the inner ends of both rise guides, so
    // these parts meet.
    const py::float_ y_rise_time_anno(
        midpoint(rec.signal_value_at(rec["rise_start"], "signal at rise_start"),
                 rec.signal_value_at(rec["rise_end"], "signal at rise_end")));
    const py::int_ x_rise_start(rec.ns("rise_start"));
    // Runs vertically from the curve to the height of the arrow, tying the arrow's end to the
    // sample it stands for. The guide for the rise end does the same on the other side.
    draw_guide(list_of(x_rise_start, x_rise_start),
               list_of(rec.signal_at(rec["rise_start"]), y_rise_time_anno));
    const py::int_ x_rise_end(rec.ns("rise_end"));
    draw_guide(list_of(x_rise_end, x_rise_end),
               list_of(rec.signal_at(rec["rise_end"]), y_rise_time_anno));
    draw_guide(list_of(x_first, py::int_(rec.ns("peak_time"))), list_of(rec["peak"], rec["peak"]));

    // A shown figure gets the full signal so that zooming keeps its detail; a saved one gets the
    // series that figure_series returns for the current figure.
    auto [signal_x, signal_y] =
        output.is_none()
            ? std::pair{signal_times, py::object(rec["signal"])}
            : korvane_glue::figure_series(plt.attr("gcf")(), signal_times, rec["signal"]);
    plt.attr("plot")(signal_x, signal_y, "b", "label"_a = "signal");

    draw_double_arrow(py::make_tuple(py::int_(rec.ns("rise_start")), y_rise_time_anno),
                      py::make_tuple(py::int_(rec.ns("rise_end")), y_rise_time_anno));

    // Steady-state ripple.
    const py::float_ x_rippe_anno(
        midpoint_ns(rec.ns("ss_ripple_high_time"), rec.ns("ss_ripple_low_time")));
    draw_double_arrow(py::make_tuple(x_rippe_anno, rec["ss_ripple_high"]),
                      py::make_tuple(x_rippe_anno, rec["ss_ripple_low"]));
    draw_guide(list_of(x_rippe_anno, py::int_(rec.ns("ss_ripple_high_time"))),
               list_of(rec["ss_ripple_high"], rec["ss_ripple_high"]));
    draw_guide(list_of(x_rippe_anno, py::int_(rec.ns("ss_ripple_low_time"))),
               list_of(rec["ss_ripple_low"], rec["ss_ripple_low"]));

    const py::float_ x_rise(midpoint_ns(rec.ns("rise_start"), rec.ns("rise_end")));
    labels.append(draw_label(x_rise, y_rise_time_anno, "$t_r$", "center", "bottom"));

    draw_marker(py::int_(rec.ns("ss_ripple_low_time")), rec["ss_ripple_low"]);
    draw_marker(py::int_(rec.ns("ss_ripple_high_time")), rec["ss_ripple_high"]);
    // The label goes on the ripple arrow itself, so it uses the same x as the arrow and a height
    // taken from its two ends.
    const py::float_ y_ripple_label(
        midpoint(rec.number("ss_ripple_high"), rec.number("ss_ripple_low")));
    labels.append(draw_label(x_rippe_anno, y_ripple_label, "$\\Delta_{r}$", "center", "center"));

    const py::int_ x_peak(rec.ns("peak_time"));
    // The level is passed on as the record holds it. It is first required to be a real number when
    // the label's position is read back in hide_labels_outside_view.
    const py::object y_peak = rec["peak"];
    draw_marker(x_peak, y_peak);
    labels.append(draw_label(x_peak, y_peak, "$O_s$", "left", "bottom"));

    const py::int_ x_low_peak(rec.ns("low_peak_time"));
    const py::object y_low_peak = rec["low_peak"];
    draw_marker(x_low_peak, y_low_peak);
    labels.append(draw_label(x_low_peak, y_low_peak, "$U_s$", "left", "bottom"));

    // This is the upper end of the settling guide drawn earlier, so the marker sits where the
    // guide meets the curve.
    const py::float_ x_settled(sum_ns(rec.ns("settling_time"), rec.ns("evaluate_from_time")));
    const py::object y_settled = rec.signal_at(settled_at());
    draw_marker(x_settled, y_settled);
    labels.append(draw_label(x_settled, y_settled, "$t_s$", "left", "bottom"));

    draw_marker(py::int_(rec.ns("rise_start")), rec.signal_at(rec["rise_start"]));
    draw_marker(py::int_(rec.ns("rise_end")), rec.signal_at(rec["rise_end"]));

    // The view is exactly the signal's time range by its own y range, whatever
    // was drawn outside it.
    plt.attr("grid")("alpha"_a = 0.2, "color"_a = "k", "linestyle"_a = ":", "lw"_a = 0.25);
    // Set after all the drawing, because each further plot call could widen automatic limits
    // again.
    plt.attr("xlim")(x_lim);
    plt.attr("ylim")(py::make_tuple(y_bottom, y_top));
    // Must run when all labels exist and before tight_layout and saving, which both measure what
    // is visible.
    hide_labels_outside_view(labels, static_cast<double>(first_ns), x_last.cast<double>(), bottom,
                             top);
    plt.attr("tight_layout")();

    // The view is final by now, so the ticks that get pinned are the ones the finished figure has.
    relabel_time_axis(ax);
    finish_figure(output);
    return output;
}

// ---------------------------------------------------------------------------
// capture_plot

py::list capture_plot(py::handle capture, py::handle dest, py::handle dir) {
    py::list files;
    for (py::handle name : py::iter(capture)) {
        const py::object signal_name = py::reinterpret_borrow<py::object>(name);
        // Decided per signal, so each file name carries its own time and the directory is looked
        // for each time. With an empty capture this is never reached: even dest "file" without a
        // directory then returns an empty list.
        py::object output = choose_output(dest, dir, signal_name, kCaptureWithoutDirectory);
        py::object plt = global("plt");
        py::object signal = capture[signal_name];
        py::object times = korvane_glue::time_values_in_ns(signal.attr("index").attr("values"));
        // Belongs to one pass of the loop, so each signal's drawing has its own guard, which ends
        // after the clf below.
        const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
        // Both results keep x and y paired; only a figure that is going to be saved has its series
        // passed through figure_series.
        auto [x, y] = output.is_none()
                          ? std::pair{times, signal}
                          : korvane_glue::figure_series(plt.attr("gcf")(), times, signal);
        plt.attr("plot")(x, y, "label"_a = signal_name);
        plt.attr("title")(signal_name, "fontsize"_a = 7);
        plt.attr("grid")();
        plt.attr("margins")("x"_a = 0.1, "y"_a = 0.1);
        plt.attr("tight_layout")();
        // Comes after margins and tight_layout, since both can change which ticks the axis has.
        relabel_time_axis(plt.attr("gca")());
        // finish_figure is not used here because it leaves a shown figure uncleared, and the next
        // signal would be drawn into it.
        if (!output.is_none()) {
            plt.attr("savefig")(output, "bbox_inches"_a = "tight");
            files.append(output);
        } else {
            plt.attr("show")();
        }
        // Cleared in both cases, so that the next signal starts on an empty figure.
        plt.attr("clf")();
    }
    return files;
}

// ---------------------------------------------------------------------------
// harmonic_plot

void harmonic_plot(py::handle content, py::handle output, py::handle annotate) {
    py::object plt = global("plt");
    // Reads fft and takes its absolute value anew at each call, so the stem plot and the peak
    // search each get their own result rather than sharing one array.
    auto magnitudes = [&] { return pyglue::steal(PyNumber_Absolute(content.attr("fft").ptr())); };
    py::object freqs = content.attr("freqs");
    py::object stem_heights = magnitudes();
    // The attributes were read before this point, so content without freqs or fft fails before the
    // current figure has been touched.
    const korvane_glue::ClearFigureOnFailure clears_on_failure(plt);
    plt.attr("stem")(freqs, stem_heights);
    plt.attr("title")("Frequency Content");
    // The result holds positions within the spectrum, not frequencies. The same position therefore
    // picks the frequency and the complex value of a peak below.
    py::object peak_indexes = global("peakutils").attr("indexes")(magnitudes());

    if (pyglue::truthy(annotate)) {
        for (py::handle peak_index : py::iter(peak_indexes)) {
            py::object freq = content.attr("freqs")[peak_index];
            py::object mag =
                pyglue::steal(PyNumber_Absolute(content.attr("fft")[peak_index].ptr()));
            // np.angle returns radians, and the value is handed to harmonic_peak_text in that
            // unit.
            py::object phase = global("np").attr("angle")(content.attr("fft")[peak_index]);
            const std::string annotstr = korvane::core::harmonic_peak_text(
                real_number(freq, "frequency"), real_number(mag, "magnitude"),
                real_number(phase, "phase"));
            // The text is placed relative to the peak in points, 10 to the right and 10 below, so
            // its distance does not depend on the scale of the axes.
            plt.attr("annotate")(
                py::str(annotstr), "xy"_a = py::make_tuple(freq, mag),
                "xytext"_a = py::make_tuple(10, -10), "textcoords"_a = "offset points",
                "bbox"_a = global("dict")("boxstyle"_a = "square", "fc"_a = "w"), "fontsize"_a = 7);
        }
    }

    // Any other output is passed to savefig as it is. A figure that was shown is left uncleared,
    // whereas a saved one is cleared below.
    if (equals_text(output, "plot")) {
        plt.attr("show")();
        return;
    }
    plt.attr("savefig")(output);
    py::setattr(output, "name", py::str("Frequency Content"));
    plt.attr("clf")();
}

// ---------------------------------------------------------------------------
// plot_phasors

std::int64_t widen_scale(std::int64_t scale, py::handle phasor) {
    using Status = korvane::core::ScaleStep::Status;
    // The running scale goes in and the new one comes out, so the calls chain over all phasors of
    // a diagram, starting from 0 in plot_phasors.
    const korvane::core::ScaleStep step =
        korvane::core::next_scale(scale, real_number(phasor.attr("mag"), "phasor mag"));
    switch (step.status) {
        case Status::ok: return step.scale;
        case Status::not_a_number:
            pyglue::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        // Leaves the switch for the OverflowError below, so a scale that does not fit into 64 bits
        // is never returned.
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
    // The width comes from the scale shared by both sets, not from the single arrow, so all arrows
    // of a diagram are equally thick.
    const double width = korvane::core::phasor_arrow_width(max_mag);
    for_each_item(set, [&](const py::object& phasor) {
        py::object plt = global("plt");
        // Turns length and direction into a tip position: magnitude 10 at 120 degrees gives x = -5
        // and y = 8.66.
        const double angle = degrees_to_radians(real_number(phasor.attr("angle"), "phasor angle"));
        const double x = real_number(phasor.attr("mag"), "phasor mag") * std::cos(angle);
        const double y = real_number(phasor.attr("mag"), "phasor mag") * std::sin(angle);
        // The head is counted in the length, so the tip lies exactly at (x, y) and the arrow's
        // length can be read as the magnitude.
        plt.attr("arrow")(0, 0, x, y, "width"_a = width, "fill"_a = fill, "lw"_a = lw,
                          "zorder"_a = 5, "length_includes_head"_a = true,
                          "linestyle"_a = linestyle);
        // Invisible lines to the tip and its mirror image: the automatic
        // limits then reach every tip and keep the origin in the middle.
        plt.attr("plot")(list_of(0, x), list_of(0, y), "alpha"_a = 0);
        // For a tip at (3, 4) this adds the point (-3, -4), which makes the data range symmetric
        // about the origin.
        plt.attr("plot")(list_of(0, -x), list_of(0, -y), "alpha"_a = 0);
        // The label keeps the arrow's magnitude as its distance from the origin and only its angle
        // changes: an arrow at 30 degrees has its label at 37.
        const double angle_text = degrees_to_radians(
            real_number(phasor.attr("angle"), "phasor angle") + korvane::core::kLabelTurnDegrees);
        const double x_text = real_number(phasor.attr("mag"), "phasor mag") * std::cos(angle_text);
        const double y_text = real_number(phasor.attr("mag"), "phasor mag") * std::sin(angle_text);
        // Without a separate text position, the text starts at the given point itself.
        plt.attr("annotate")(phasor.attr("alias"), "xy"_a = py::make_tuple(x_text, y_text));
    });
}

void plot_phasors(py::object phasors, py::object phasors_before, py::handle type, py::handle output,
                  py::handle plot) {
    // A type that matches none of the names leaves both sets as they were passed, just as "abc"
    // does.
    if (!equals_text(type, "abc")) {
        for (const char* view : {"pos_seq", "neg_seq", "zero_seq"}) {
            if (!equals_text(type, view)) continue;
            // The selected view replaces the argument, so the scale, the arrows and the title
            // below all refer to it.
            phasors = phasors.attr(view);
            if (!phasors_before.is_none()) phasors_before = phasors_before.attr(view);
            break;
        }
    }

    // Both sets are measured before either is drawn: they need one common scale, and a magnitude
    // that is NaN or too large is then refused before the figure is touched.
    std::int64_t max_mag = 0;
    for_each_item(phasors,
                  [&](const py::object& phasor) { max_mag = widen_scale(max_mag, phasor); });
    if (!phasors_before.is_none()) {
        for_each_item(phasors_before,
                      [&](const py::object& phasor) { max_mag = widen_scale(max_mag, phasor); });
    }

    const korvane_glue::ClearFigureOnFailure clears_on_failure(global("plt"));
    py::object title = phasors;
    if (!phasors_before.is_none()) {
        // The earlier set goes first because all arrows have the same zorder, and among equals the
        // one added later lies on top.
        plot_set(phasors_before, true, max_mag);
        // The earlier set's text stands on the first line of the title and the current one's on
        // the second.
        title = py::str("{}\n{}").attr("format")(phasors_before, phasors);
    }
    // Must stay limited to the PY2 case: on Python 3, str with an encoding accepts only bytes-like
    // objects and would raise a TypeError here.
    if (pyglue::truthy(global("PY2"))) title = global("str")(title, "encoding"_a = "utf-8");
    plot_set(phasors, false, max_mag);

    py::object plt = global("plt");
    plt.attr("grid")();
    plt.attr("title")(title, "fontsize"_a = 7);
    // Equal scales on both axes make the drawn angles true; otherwise a phasor at 45 degrees would
    // appear steeper or flatter.
    plt.attr("gca")().attr("set_aspect")("equal");
    // Showing and saving are independent of each other, and the figure is cleared whichever of
    // them took place.
    if (pyglue::truthy(plot)) plt.attr("show")();
    if (!output.is_none()) plt.attr("savefig")(output);
    plt.attr("clf")();
}

// ---------------------------------------------------------------------------
// Docstrings

constexpr const char* kDfPlotDoc =
    R"(Draws data frames and series one below the other over a shared time axis.

Parameters
----------
df_list : pandas.DataFrame, pandas.Series, or a list of them
    Each is drawn in its own subplot, every column of a frame as a line;
    the x axis is the time index in seconds.
dest : str, default "memory"
    "memory": the figure is saved into an in-memory PNG buffer named
    "df_plot"; "file": into a PNG file in `dir`; anything else: shown.
dir : str, optional
    Directory of the file for dest "file" (created, with a warning, when it
    does not exist).

Returns
-------
io.BytesIO, str or None
    The buffer, the file's path, or None when the figure was shown.

Raises
------
Exception
    "Plot to file but no directory was provided." for dest "file" without dir.)";

constexpr const char* kStepinfoPlotDoc =
    R"(Draws a step-response record: the signal, its settling band, steady-state
window, rise time, overshoot, undershoot, ripple and settling time.

Parameters
----------
stepinfo : StepInfo
    The record the step-response measurement returns; its times are time
    spans (read in nanoseconds), its levels numbers in the signal's unit.
dest : str, optional
    "memory": an in-memory PNG buffer named "signal_stepinfo"; "file": a PNG
    file in `dir`; anything else (the default None): the figure is shown.
dir : str, optional
    Directory of the file for dest "file".

Returns
-------
io.BytesIO, str or None
    The buffer, the file's path, or None when the figure was shown.

Raises
------
Exception
    "Plot to file but no directory was provided." for dest "file" without dir.
TypeError
    When a level of the record is not a real number, or a time not a time
    span of whole nanoseconds.
OverflowError
    When a time lies outside the range of time spans.)";

constexpr const char* kCapturePlotDoc = R"(Draws every signal of a capture in a figure of its own.

Parameters
----------
capture : mapping of name to pandas.Series
    The signals, each over a time index; the time axis is labelled with
    compact time-span texts.
dest : str, optional
    "memory": each figure goes into an in-memory PNG buffer named after its
    signal; "file": into a PNG file in `dir`; anything else: each is shown.
dir : str, optional
    Directory of the files for dest "file".

Returns
-------
list
    The buffers or file paths, in the capture's order; empty when shown.

Raises
------
Exception
    "Capture plot to file but no directory was provided." for dest "file"
    without dir.)";

constexpr const char* kHarmonicPlotDoc =
    R"(Draws the frequency content of a signal as a stem plot of |fft| over the
frequencies, with the peaks annotated.

Parameters
----------
content : object with `freqs` and `fft`
    Frequencies (Hz) and the complex spectrum at them.
output : str or writable file object, default "plot"
    "plot" shows the figure; anything else is where it is saved, and gets
    the name "Frequency Content".
annotate : bool, default True
    Annotate each peak with its frequency, magnitude and phase (degrees).

Returns
-------
None

Raises
------
TypeError
    When a peak's frequency, magnitude or phase is not a real number.)";

constexpr const char* kTdLabelsDoc = R"(Compact time-span texts of time-axis positions.

Parameters
----------
x : iterable of numbers
    Positions in nanoseconds.

Returns
-------
list of str
    One text per position, such as "1s 500ms".

Raises
------
ValueError, OverflowError
    For a position that is no time span (NaN, beyond the nanosecond range).)";

constexpr const char* kPlotPhasorsDoc =
    R"(Draws a phasor diagram: each phasor an arrow from the origin, labelled with
its alias.

Parameters
----------
phasors : Phasors3ph or iterable of Phasor
    The set to draw; arrow length is the magnitude (in the phasors' unit),
    its direction the angle in degrees.
phasors_before : Phasors3ph or iterable of Phasor, optional
    An earlier set, drawn beneath as dashed outlines.
type : str, default "abc"
    "abc" draws the phases; "pos_seq", "neg_seq" or "zero_seq" the sequence
    sets of the same name.
output : str or writable file object, optional
    Where the figure is saved.
plot : bool, default False
    Show the figure.

Returns
-------
None

Raises
------
TypeError
    When a magnitude or angle is not a real number.
ValueError
    When a magnitude is NaN.
OverflowError
    When a magnitude is too large for the diagram's scale.)";

}  // namespace

PYBIND11_MODULE(plotting, m) {
    py::options options;
    options.disable_function_signatures();
    // The extra reference is never given back, so the static handle stays valid for as long as the
    // functions can be called.
    g_module = m.inc_ref();

    // str and dict become attributes of the module, so code that reads them through global() can
    // be redirected like the other names.
    pyglue::import_from(m, "builtins", "str");
    pyglue::import_from(m, "builtins", "dict");
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    pyglue::import_module(m, "warnings");
    pyglue::import_module(m, "io");
    pyglue::import_module(m, "time");
    pyglue::import_module(m, "os");
    // PeakUtils brings scipy, which only the harmonic figure needs.
    pyglue::bind_on_first_read(m, {{"peakutils", "peakutils", nullptr}});
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    // The same object becomes td and is handed to the label route at the end, so the identity
    // check holds until someone rebinds td.
    py::object durspan = py::module_::import("korvane.types.durspan").attr("Durspan");
    m.attr("td") = durspan;
    pyglue::import_from(m, "korvane.utils", "PY2");

    const py::object none = py::none();
    // The template argument is the number of parameters. The defaults belong to the last ones,
    // here dest and dir, so df_list has to be given.
    pyglue::def_fast_function<3>(m,
                                 {.name = "df_plot",
                                  .parameters = {"df_list", "dest", "dir"},
                                  .defaults = {py::str("memory"), none},
                                  .doc = kDfPlotDoc,
                                  .annotations = {"Any", "str | None", "str | None"},
                                  .returns = "Any"},
                                 &df_plot);
    pyglue::def_fast_function<3>(m,
                                 {.name = "stepinfo_plot",
                                  .parameters = {"stepinfo", "dest", "dir"},
                                  .defaults = {none, none},
                                  .doc = kStepinfoPlotDoc,
                                  .annotations = {"Any", "str | None", "str | None"},
                                  .returns = "Any"},
                                 &stepinfo_plot);
    pyglue::def_fast_function<3>(m,
                                 {.name = "capture_plot",
                                  .parameters = {"capture", "dest", "dir"},
                                  .defaults = {none, none},
                                  .doc = kCapturePlotDoc,
                                  .annotations = {"Any", "str | None", "str | None"},
                                  .returns = "list[Any]"},
                                 &capture_plot);
    // The default "plot" is the text that harmonic_plot compares output with, so the two must be
    // changed together.
    pyglue::def_fast_function<3>(m,
                                 {.name = "harmonic_plot",
                                  .parameters = {"content", "output", "annotate"},
                                  .defaults = {py::str("plot"), py::bool_(true)},
                                  .doc = kHarmonicPlotDoc,
                                  .annotations = {"Any", "Any", "bool"},
                                  .returns = "None"},
                                 &harmonic_plot);
    pyglue::def_fast_function<1>(m,
                                 {.name = "td_labels",
                                  .parameters = {"x"},
                                  .doc = kTdLabelsDoc,
                                  .annotations = {"Iterable[Any]"},
                                  .returns = "list[str]"},
                                 &td_labels);
    // Four defaults for five parameters: only phasors is required, and the remaining values follow
    // the order of the names.
    pyglue::def_fast_function<5>(
        m,
        {.name = "plot_phasors",
         .parameters = {"phasors", "phasors_before", "type", "output", "plot"},
         .defaults = {none, py::str("abc"), none, py::bool_(false)},
         .doc = kPlotPhasorsDoc,
         .annotations = {"Any", "Any", "str", "Any", "bool"},
         .returns = "None"},
        &plot_phasors);

    // Has to come after td and str have been set on the module, because its sample labels are
    // built through those names.
    capture_compact_text_route(durspan);
}
