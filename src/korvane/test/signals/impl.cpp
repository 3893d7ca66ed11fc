// korvane.test.signals.impl: searches and judgements of captured signals.
//
// Reads top to bottom as the module behaves: the failure texts, the call
// frame that every analysis function shares (argument checks, capture check,
// value bands, analysed window, title, result), AnalysisResult, then the
// functions in their order of definition, and last the module load, which
// binds the imports in order and defines each function and class.
//
// Numeric work runs in the C++ core (core/regions.hpp) over the signal's own
// buffers; this file turns Python arguments into spans and the core's marks
// into pandas results. Samples that are not plain numbers take a generic
// path that compares Python objects as pandas does.
#include <pybind11/numpy.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/reference_band.hpp"
#include "core/regions.hpp"
#include "core/step_envelope.hpp"
#include "core/step_response.hpp"
#include "pyglue/buffers.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/memo.hpp"
#include "pyglue/valuetypes.hpp"

namespace py = pybind11;
namespace core = korvane::core;
using pyglue::interned;

// An interned attribute name made once per use site.
#define KRV_NAME(text) ([]() -> py::handle { static py::handle s = interned(text); return s; }())

namespace {

constexpr const char* kModuleDoc =
    "This module contains high-level functions to analyze desired characteristics from time "
    "series signals.";

// ---------------------------------------------------------------------------
// Failure texts

namespace texts {
constexpr const char* kSignalArgumentNotSeries = "signal argument should be pandas Series object.";
constexpr const char* kSignalNotSeries = "signal should be pandas Series object.";
constexpr const char* kRefSignalNotSeries = "ref_signal argument should be pandas Series object.";
constexpr const char* kTimeConstant = "time_constant should be positive number.";
constexpr const char* kStrictness = "strictness argument should be number between 0.0 and 1.0";
constexpr const char* kTimeTolArgument = "time_tol argument should be positive number.";
constexpr const char* kTimeTol = "time_tol should be positive number.";
constexpr const char* kDuring =
    "'During' argument should be two-value iterable that represents valid time interval.";
constexpr const char* kAllowedRegions = "Allowed regions are {}. Used {} {} instead.";
constexpr const char* kTransitionLevel =
    "If checking from transitions from 'above' to 'below' or vice-versa, the value range should "
    "be a single number or tuple with same values.";
constexpr const char* kNotReached =
    "Signal '{}' doesn't reach specified region ({} {}) as required.";
constexpr const char* kEdgeDirection = "At least one option (rising or falling) should be true.";
constexpr const char* kNotWindowed = "Not considered for analysis";
constexpr const char* kLengthMismatch = "The samples and the index of the signal differ in length.";
}  // namespace texts

// ---------------------------------------------------------------------------
// Module state

// The module itself: its names are looked up at call time, as a Python
// module's globals are, so a replaced `check_if_internal_capture`, `utils`
// or `td` takes effect.
py::handle g_module;

py::object global(py::handle name) { return g_module.attr(name); }

py::object pandas_series_class() { return global(KRV_NAME("pd")).attr(KRV_NAME("Series")); }

bool is_instance(py::handle obj, py::handle cls) {
    const int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

bool is_series(py::handle obj) { return is_instance(obj, pandas_series_class()); }

py::object item(py::handle obj, Py_ssize_t position) {
    py::int_ key(position);
    PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object label_slice(py::handle obj, py::handle start, py::handle stop) {
    auto bounds = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!bounds) throw py::error_already_set();
    PyObject* value = PyObject_GetItem(obj.ptr(), bounds.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// ---------------------------------------------------------------------------
// Analysis call frame: the steps that come before each analysis function's
// own work, in the order the functions run them. The searches use the
// capture check, the value band and the window; the argument checks, the
// title, the result and the window record serve the judging functions.

// "int" is the host's int and its subclasses (bool included); "float" the
// host's float and its subclasses (numpy's float64 included).
bool is_int_or_float(py::handle x) { return PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()); }

enum class SignalText { Argument, Short };

void check_signal(py::handle signal, SignalText text) {
    if (!is_series(signal)) {
        pyglue::raise(PyExc_ValueError, text == SignalText::Argument
                                            ? texts::kSignalArgumentNotSeries
                                            : texts::kSignalNotSeries);
    }
}

void check_reference(py::handle ref_signal) {
    if (!is_series(ref_signal)) pyglue::raise(PyExc_ValueError, texts::kRefSignalNotSeries);
}

void check_time_constant(py::handle time_constant) {
    if (!is_int_or_float(time_constant) || pyglue::compare(time_constant, py::int_(0), Py_LT)) {
        pyglue::raise(PyExc_ValueError, texts::kTimeConstant);
    }
}

// 0 <= strictness <= 1, both ends allowed; NaN fails both comparisons.
void check_strictness(py::handle strictness) {
    if (!is_int_or_float(strictness) || !pyglue::compare(py::int_(0), strictness, Py_LE) ||
        !pyglue::compare(strictness, py::int_(1), Py_LE)) {
        pyglue::raise(PyExc_ValueError, texts::kStrictness);
    }
}

enum class TimeTolText { Argument, Short };

// A time span is taken as its seconds before the check; the converted value
// is what the title shows.
py::object checked_time_tol(py::object time_tol, TimeTolText text) {
    py::object timedelta_class = global(KRV_NAME("pd")).attr(KRV_NAME("Timedelta"));
    if (is_instance(time_tol, timedelta_class)) {
        time_tol = pyglue::call_method(time_tol, KRV_NAME("total_seconds"));
    }
    if (!is_int_or_float(time_tol) || pyglue::compare(time_tol, py::int_(0), Py_LT)) {
        pyglue::raise(PyExc_ValueError, text == TimeTolText::Argument ? texts::kTimeTolArgument
                                                                      : texts::kTimeTol);
    }
    return time_tol;
}

// The companion capture check: what comes back is the signal analysed.
py::object captured(py::handle signal) {
    return global(KRV_NAME("check_if_internal_capture"))(signal);
}

py::object validate_range() {
    return global(KRV_NAME("utils")).attr(KRV_NAME("validate_range"));
}

// A value band (low, high) for a number or a pair.
py::object value_band(py::handle band) { return validate_range()(band); }

// A time window (start, end) of time spans on the signal's time index.
py::object time_window(py::handle window, py::handle signal) {
    return validate_range()(window, signal.attr(KRV_NAME("index")),
                            py::arg("type_cast") = global(KRV_NAME("td")),
                            py::arg("limit") = true);
}

// The label slice signal[window[0]:window[1]], both ends included.
py::object cut(py::handle signal, py::handle window) {
    py::object start = item(window, 0);
    py::object end = item(window, 1);
    return label_slice(signal, start, end);
}

struct Windowed {
    py::object signal;
    py::object during;  // the validated window, or None
};

// The analysed window: a list or tuple validated against the signal's time
// index, then the signal cut to it. None leaves the signal whole.
Windowed cut_to_window(py::object signal, py::object during) {
    if (during.is_none()) return {std::move(signal), std::move(during)};
    if (!PyList_Check(during.ptr()) && !PyTuple_Check(during.ptr())) {
        pyglue::raise(PyExc_Exception, texts::kDuring);
    }
    py::object window = time_window(during, signal);
    py::object windowed = cut(signal, window);
    return {std::move(windowed), std::move(window)};
}

// The judging functions' form: the signal is cut and the window argument
// replaced by its validated pair, which their titles show.
void cut_to_window_in_place(py::object& signal, py::object& during) {
    Windowed windowed = cut_to_window(std::move(signal), std::move(during));
    signal = std::move(windowed.signal);
    during = std::move(windowed.during);
}

// Title of an analysis call: the function's name, then " name=text" for
// each parameter in declaration order; a Series shows its name.
struct TitleArg {
    const char* name;
    py::handle value;
};

py::object title_value_text(py::handle value) {
    if (is_series(value)) {
        // "{}".format(series.name)
        PyObject* text = PyObject_Format(value.attr(KRV_NAME("name")).ptr(), nullptr);
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }
    return py::str(value);
}

py::str join_title(py::list parts) { return py::str("").attr("join")(parts); }

void append_title_arg(py::list& parts, py::handle name, py::handle value) {
    parts.append(py::str(" "));
    parts.append(py::str(name));
    parts.append(py::str("="));
    parts.append(title_value_text(value));
}

py::str call_title(const char* function, std::initializer_list<TitleArg> args) {
    py::list parts;
    parts.append(py::str(function));
    for (const TitleArg& arg : args) append_title_arg(parts, py::str(arg.name), arg.value);
    return join_title(parts);
}

// AnalysisResult(signal, title=title), through the module's name.
py::object new_result(py::handle signal, py::handle title) {
    return global(KRV_NAME("AnalysisResult"))(signal, py::arg("title") = title);
}

// The analysed window's first and last time point, float nanoseconds; an
// empty signal raises the host's IndexError.
void record_analysed_window(py::handle result, py::handle signal) {
    py::object values =
        pyglue::time_values_in_ns(signal.attr(KRV_NAME("index")).attr(KRV_NAME("values")));
    py::float_ first(item(values, 0));  // first, as its IndexError names position 0
    py::float_ last(item(values, -1));
    py::object record = result.attr(KRV_NAME("duringspans"));
    record[py::str(texts::kNotWindowed)] = py::make_tuple(first, last);
}

// _float(td_val): a time span in nanoseconds, as a float.
py::object float_of_span(py::handle td_val) {
    return py::float_(pyglue::time_values_in_ns(pyglue::call_method(td_val, KRV_NAME("to_timedelta64"))));
}

// _get_func_with_args_str(frame): the title from a host frame, for callers
// that pass one; the same text as call_title for the same call.
py::object title_of_frame(py::handle frame) {
    py::object inspect = global(KRV_NAME("inspect"));
    py::object arg_info = inspect.attr(KRV_NAME("getargvalues"))(frame);
    py::object args = item(arg_info, 0);
    py::object values = item(arg_info, 3);
    py::object function = item(inspect.attr(KRV_NAME("getframeinfo"))(frame), 2);
    py::list parts;
    parts.append(py::str("{}").format(function));
    for (py::handle name : args) {
        if (pyglue::compare(name, KRV_NAME("self"), Py_EQ)) continue;
        PyObject* value = PyObject_GetItem(values.ptr(), name.ptr());
        if (value == nullptr) throw py::error_already_set();
        append_title_arg(parts, name, py::reinterpret_steal<py::object>(value));
    }
    return join_title(parts);
}

// ---------------------------------------------------------------------------
// AnalysisResult

constexpr const char* kAnalysisResultDoc = R"(This object is returned from the analysis functions.

Although the test result is obtainable from *result* attribute, this object can be used directly in comparisons.

Example:
    >>> result = is_step(...)
    >>> assert result.result == True, result.msg

As described above, the same result can be obtained by:
    >>> assert result == True, result.msg
)";

void result_init(py::handle self, py::handle series, py::handle title) {
    py::setattr(self, KRV_NAME("series"), series);
    py::setattr(self, KRV_NAME("title"), title);
    py::setattr(self, KRV_NAME("refsig"), py::none());
    py::setattr(self, KRV_NAME("spans"), py::dict());
    py::setattr(self, KRV_NAME("duringspans"), py::dict());
    py::setattr(self, KRV_NAME("vlines"), py::dict());
    py::setattr(self, KRV_NAME("hlines"), py::dict());
    py::setattr(self, KRV_NAME("msg"), py::none());
    py::setattr(self, KRV_NAME("result"), py::none());
}

// The verdict itself: the host refuses anything but a bool here, so an
// unjudged result (None) cannot be truth-tested.
py::object result_bool(py::handle self) { return self.attr(KRV_NAME("result")); }

py::object result_nonzero(py::handle self) {
    return pyglue::call_method(self, KRV_NAME("__bool__"));
}

bool result_eq(py::handle self, py::handle other) {
    const bool mine = pyglue::truthy(self);
    return mine == pyglue::truthy(other);
}

py::object result_repr(py::handle self) {
    py::object verdict = self.attr(KRV_NAME("result"));
    py::object title = self.attr(KRV_NAME("title"));
    return py::str("{}: AnalysisResult({})").format(verdict, title);
}

// Blanks go before commas, so ", " becomes "_and__".
py::object result_filename_from_title(py::handle self) {
    py::object name = self.attr(KRV_NAME("title"));
    const std::pair<const char*, const char*> replacements[] = {
        {"(", "["}, {")", "]"}, {" ", "_"}, {",", "_and_"}, {"=", "_"}};
    for (const auto& [from, to] : replacements) {
        name = name.attr(KRV_NAME("replace"))(py::str(from), py::str(to));
    }
    return name;
}

// ===========================================================================
// Analysis result plot: AnalysisResult.plot(buffer=None, filename=None)
//
// Draws with pyplot on the current figure, in this order: the signal line,
// the reference band, the boxes of `spans`, the lines of `vlines`, the
// margins, the grey time outside each analysed window, the grid, the title,
// the legend and the time labels; then saves to the buffer or the file, or
// shows the figure. Every name is looked up when the method runs.
// ===========================================================================

namespace result_plot {

using namespace pybind11::literals;

constexpr const char* kPlotDoc =
    R"(Plots the analysis result. If given a filename or in memory file (buffer), saves figure instead of showing it in a window.

Parameters
----------
filename : string
    File name with path and extension of the figure to be saved.
buffer : io.BytesIO
    In memory file to store the plot to.

Returns
-------
None
    Creates plot window if no buffer or filename are provided.

Examples
--------
>>> result = is_step(...)
>>> result.plot() #shows plot in pop up window
>>> result.plot(filename="is_step_analysis.png") # saves as a file
)";

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The (label, value) pairs of a mapping, listed before any is drawn.
py::list entries(py::handle mapping) { return builtin("list")(mapping.attr("items")()); }

void plot(py::handle self, py::object buffer, py::object filename) {
    py::object plt = global(KRV_NAME("plt"));
    py::object next = global(KRV_NAME("next"));

    // 1. The colour cycle of the current property-cycle setting, read afresh.
    py::list clist;
    for (py::handle element : builtin("list")(plt.attr("rcParams")[py::str("axes.prop_cycle")])) {
        clist.append(element[py::str("color")]);
    }
    py::object cgen = global(KRV_NAME("itertools")).attr("cycle")(clist);
    auto next_colour = [&] { return next(cgen); };

    // 2. The signal line.
    {
        py::object series = self.attr("series");
        py::object x = pyglue::time_values_in_ns(series.attr("index").attr("values"));
        py::object y = series.attr("values");
        py::object name = series.attr("name");
        py::object colour = next_colour();
        plt.attr("plot")(x, y, "label"_a = name, "color"_a = colour);
    }

    // 3. The reference band (opaque, matplotlib's default layer).
    py::object refsig = self.attr("refsig");
    if (!refsig.is_none()) {
        py::object upper_times = refsig[py::str("upper_ref")].attr("index").attr("values");
        py::object x = pyglue::time_values_in_ns(upper_times).attr("astype")(builtin("float"));
        py::object upper = refsig[py::str("upper_ref")].attr("values");
        py::object lower = refsig[py::str("lower_ref")].attr("values");
        py::object name = refsig[py::str("name")];
        py::object colour = next_colour();
        plt.attr("fill_between")(x, upper, lower, "label"_a = name, "color"_a = colour);
    }

    // 4.
    py::object ax = plt.attr("gca")();

    // 5. Boxes: x start, x end, y low, y high.
    for (py::handle entry : entries(self.attr("spans"))) {
        py::object key = item(entry, 0);
        py::object box = item(entry, 1);
        py::object xs = py::make_tuple(item(box, 0), item(box, 1));
        py::object low = item(box, 2);
        py::object high = item(box, 3);
        py::object colour = next_colour();
        ax.attr("fill_between")(xs, low, high, "alpha"_a = 0.5, "lw"_a = 3, "label"_a = key, "color"_a = colour);
    }

    // 6. Vertical lines.
    for (py::handle entry : entries(self.attr("vlines"))) {
        py::object key = item(entry, 0);
        py::object position = item(entry, 1);
        py::object colour = next_colour();
        ax.attr("axvline")(position, "lw"_a = 1, "label"_a = key, "color"_a = colour);
    }

    // 7.
    ax.attr("margins")("x"_a = 0.1, "y"_a = 0.1);

    // 8. Grey time outside each analysed window, behind everything; the view
    // limits are put back so that the spans never widen the view.
    for (py::handle entry : entries(self.attr("duringspans"))) {
        py::object key = item(entry, 0);
        py::object window = item(entry, 1);
        py::object ylimits = ax.attr("get_ylim")();
        py::object xlimits = ax.attr("get_xlim")();
        plt.attr("axvspan")(item(xlimits, 0), item(window, 0), "facecolor"_a = "k", "alpha"_a = 0.1,
                            "zorder"_a = -1, "label"_a = key);
        plt.attr("axvspan")(item(window, 1), item(xlimits, 1), "facecolor"_a = "k", "alpha"_a = 0.1,
                            "zorder"_a = -1, "label"_a = key);
        plt.attr("ylim")(ylimits);
        plt.attr("xlim")(xlimits);
    }

    // 9. Switches the grid over (on, under matplotlib's defaults).
    ax.attr("grid")();

    // 10. The call, wrapped at 100 characters, and the verdict.
    py::object lines = global(KRV_NAME("textwrap")).attr("wrap")(self.attr("title"), 100);
    py::object titlestr = py::str("\n").attr("join")(lines);
    plt.attr("title")(py::str("{}\nResult: {}").format(titlestr, self.attr("result")), "fontsize"_a = 7);

    // 11.
    if (!buffer.is_none()) buffer.attr("name") = self.attr("title");

    // 12. One legend entry per label, where it first occurs, with its last handle.
    py::tuple handles_labels = ax.attr("get_legend_handles_labels")();
    py::object pairs = global(KRV_NAME("zip"))(item(handles_labels, 1), item(handles_labels, 0));
    py::object by_label = global(KRV_NAME("collections")).attr("OrderedDict")(pairs);
    py::object list = builtin("list");
    py::dict prop;
    prop["size"] = 8;
    plt.attr("legend")(list(by_label.attr("values")()), list(by_label.attr("keys")()), "loc"_a = "best",
                       "prop"_a = prop);

    // 13.
    plt.attr("tight_layout")();

    // 14. Tick values are nanoseconds: duration texts, turned 45 degrees. The
    // texts belong to these positions, so the positions are pinned: zooming a
    // shown figure would otherwise slide new positions under the old texts.
    py::object xticks = ax.attr("get_xticks")().attr("tolist")();
    py::object fixed_locator = py::module_::import("matplotlib.ticker").attr("FixedLocator");
    ax.attr("xaxis").attr("set_major_locator")(fixed_locator(xticks));
    ax.attr("set_xticklabels")(global(KRV_NAME("plotting")).attr("td_labels")(xticks));
    for (py::handle tick : ax.attr("get_xticklabels")()) tick.attr("set_rotation")(45);

    // 15. Output.
    if (!buffer.is_none()) {
        plt.attr("savefig")(buffer, "bbox_inches"_a = "tight");
        plt.attr("clf")();
    } else if (!filename.is_none()) {
        plt.attr("savefig")(filename, "bbox_inches"_a = "tight");
        plt.attr("clf")();
    } else {
        plt.attr("show")();
    }
}

void define(py::handle cls) {
    pyglue::def_method(cls, "plot", &plot, py::arg("buffer") = py::none(), py::arg("filename") = py::none(),
                       kPlotDoc);
}

}  // namespace result_plot

py::object make_analysis_result(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = py::str(kAnalysisResultDoc);
    // A class that defines __eq__ and no __hash__ is unhashable.
    ns["__hash__"] = py::none();
    py::object object_class = py::module_::import("builtins").attr("object");
    py::object cls = pyglue::make_class(py::type::of(object_class), "AnalysisResult",
                                        py::make_tuple(object_class), m, ns);
    pyglue::def_method(cls, "__init__", &result_init, py::arg("series"), py::arg("title"));
    pyglue::def_method(cls, "__bool__", &result_bool);
    pyglue::def_method(cls, "__nonzero__", &result_nonzero);
    pyglue::def_method(cls, "__eq__", &result_eq, py::arg("other"));
    pyglue::def_method(cls, "__repr__", &result_repr);
    pyglue::def_method(cls, "_filename_from_title", &result_filename_from_title);
    result_plot::define(cls);
    return cls;
}

// ---------------------------------------------------------------------------
// Regions and bands

constexpr std::pair<const char*, core::Region> kRegions[] = {{"at", core::Region::At},
                                                            {"above", core::Region::Above},
                                                            {"below", core::Region::Below},
                                                            {"outside", core::Region::Outside}};

// ['at', 'above', 'below', 'outside'], as the failure text shows it.
py::handle allowed_regions() {
    static py::handle list = [] {
        py::list regions;
        for (const auto& [text, region] : kRegions) regions.append(py::str(text));
        return pyglue::keep_forever(regions);
    }();
    return list;
}

bool is_allowed_region(py::handle text) {
    const int found = PySequence_Contains(allowed_regions().ptr(), text.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

core::Region region_of(py::handle text) {
    for (const auto& [name, region] : kRegions) {
        if (pyglue::compare(text, py::str(name), Py_EQ)) return region;
    }
    pyglue::raise(PyExc_ValueError, "Unknown region.");  // excluded by the region check
}

struct RegionArgs {
    core::Region region;
    std::optional<core::Region> from_region;
};

// region in allowed_regions, from_region in it or None; ValueError otherwise.
RegionArgs checked_regions(py::handle region, py::handle from_region) {
    if (!is_allowed_region(region) || (!from_region.is_none() && !is_allowed_region(from_region))) {
        py::str text =
            py::str(texts::kAllowedRegions).format(allowed_regions(), region, from_region);
        pyglue::raise(PyExc_ValueError, text);
    }
    RegionArgs args{region_of(region), std::nullopt};
    if (!from_region.is_none()) args.from_region = region_of(from_region);
    return args;
}

// A transition between "above" and "below" needs one level: low == high.
void check_transition_band(py::handle band, const RegionArgs& regions) {
    if (!core::is_transition_search(regions.region, regions.from_region)) return;
    py::object low = item(band, 0);
    py::object high = item(band, 1);
    if (pyglue::truthy(rich_compare(low, high, Py_NE))) {
        pyglue::raise(PyExc_ValueError, texts::kTransitionLevel);
    }
}

// A band bound or a level as a double, when comparing samples with the
// double gives what comparing with the object gives: Python and numpy floats
// up to 64 bits, bools, and integers within +-2^53.
std::optional<double> exact_double(py::handle x) {
    PyObject* obj = x.ptr();
    if (PyFloat_Check(obj)) return PyFloat_AsDouble(obj);
    auto integer = [](PyObject* number) -> std::optional<double> {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return std::nullopt;
        const double d = static_cast<double>(v);
        if (!(std::fabs(d) < pyglue::kExactIntegerLimit)) return std::nullopt;
        return d;
    };
    if (PyLong_Check(obj)) return integer(obj);
    static py::handle numpy_floating =
        pyglue::keep_forever(py::module_::import("numpy").attr("floating"));
    static py::handle numpy_integer =
        pyglue::keep_forever(py::module_::import("numpy").attr("integer"));
    static py::handle numpy_bool = pyglue::keep_forever(py::module_::import("numpy").attr("bool_"));
    if (is_instance(x, numpy_floating)) {
        if (x.attr(KRV_NAME("itemsize")).cast<int>() > 8) return std::nullopt;  // long double
        const double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    if (is_instance(x, numpy_integer)) {
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
        if (!as_int) throw py::error_already_set();
        return integer(as_int.ptr());
    }
    if (is_instance(x, numpy_bool)) return pyglue::truthy(x) ? 1.0 : 0.0;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Reading samples

// A search needs a pandas Series after the capture check; anything else
// cannot be compared column-wise.
void require_series(py::handle signal, const char* function) {
    if (!is_series(signal)) {
        PyErr_Format(PyExc_TypeError, "%s needs the signal as a pandas Series, not %.200s.",
                     function, Py_TYPE(signal.ptr())->tp_name);
        throw py::error_already_set();
    }
}

std::size_t length_of(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// Generic path: pandas compares object samples one at a time, and a missing
// sample (NaN, None, NaT, NA) or a missing bound compares false.
class ObjectComparisons {
public:
    ObjectComparisons(py::handle series, std::size_t length)
        : samples_(pyglue::object_samples(series, length)) {
        py::object isna = global(KRV_NAME("pd")).attr(KRV_NAME("isna"));
        py::object missing = isna(samples_.owner);
        if (!py::isinstance<py::array>(missing)) {
            pyglue::raise(PyExc_TypeError, "Missing samples of the signal cannot be found.");
        }
        missing_array_ = py::reinterpret_borrow<py::array>(missing);
        if (missing_array_.ndim() != 1 || missing_array_.dtype().kind() != 'b' ||
            static_cast<std::size_t>(missing_array_.shape(0)) != length ||
            !pyglue::is_contiguous_native(missing_array_)) {
            pyglue::raise(PyExc_TypeError, "Missing samples of the signal cannot be found.");
        }
        missing_ = static_cast<const std::uint8_t*>(missing_array_.data());
    }

    std::size_t size() const { return samples_.values.size(); }

    // sample <op> bound, false for a missing sample or bound.
    class Bound {
    public:
        explicit Bound(py::handle value) : value_(py::reinterpret_borrow<py::object>(value)) {
            py::object isna = global(KRV_NAME("pd")).attr(KRV_NAME("isna"));
            py::object result = isna(value_);
            missing_ = !py::isinstance<py::array>(result) && pyglue::truthy(result);
        }
        bool missing() const { return missing_; }
        py::handle value() const { return value_; }

    private:
        py::object value_;
        bool missing_;
    };

    bool compare(std::size_t k, const Bound& bound, int op) const {
        if (missing_[k] || bound.missing()) return false;
        const int result = PyObject_RichCompareBool(samples_.values[k], bound.value().ptr(), op);
        if (result < 0) throw py::error_already_set();
        return result != 0;
    }

private:
    pyglue::ObjectSamples samples_;
    py::array missing_array_;
    const std::uint8_t* missing_ = nullptr;
};

// ---------------------------------------------------------------------------
// Marks to pandas results

struct Marks {
    std::vector<std::uint64_t> words;
    std::size_t count = 0;

    explicit Marks(std::size_t samples) : words(core::words_for(samples), 0) {}
};

// The index labels of the marked samples, in signal order, as the signal's
// own index type: what index[boolean mask] gives.
py::object labels_of(py::handle index, const Marks& marks, std::size_t length) {
    if (std::optional<pyglue::TimeTicks> ticks = pyglue::time_ticks(index)) {
        if (ticks->ticks.size() != length) {
            pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
        }
        // pandas turns a mask of one unbroken run (or none) into a slice,
        // which keeps the index's frequency; so does this.
        if (std::optional<core::SampleRun> run = core::single_run(marks.words)) {
            return label_slice(index, py::int_(run->begin), py::int_(run->end));
        }
        pyglue::TickArray out = pyglue::new_tick_array(ticks->dtype, marks.count);
        {
            py::gil_scoped_release release;
            core::gather_marked(marks.words, ticks->ticks, out.ticks);
        }
        // The index class of the dtype, without pd.Index's inference.
        return pyglue::time_index_over(global(KRV_NAME("pd")), out.array,
                                       index.attr(KRV_NAME("name")));
    }
    pyglue::BoolArray mask = pyglue::new_bool_array(length);
    core::spread_marks(marks.words, mask.bytes);
    return py::reinterpret_borrow<py::object>(index)[mask.array];
}

std::optional<std::size_t> first_mark(const Marks& marks) {
    for (std::size_t w = 0; w < marks.words.size(); ++w) {
        if (marks.words[w] != 0) {
            return w * core::kSamplesPerWord +
                   static_cast<std::size_t>(std::countr_zero(marks.words[w]));
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// find_all and find

// A region search with the call-frame steps done: the captured and windowed
// signal, its validated band and checked regions.
struct RegionSearch {
    py::object signal;
    py::object band;
    RegionArgs regions;
};

RegionSearch prepare_region_search(py::handle signal, py::handle region, py::handle value,
                                   py::handle from_region, py::handle during) {
    py::object series = captured(signal);
    py::object band = value_band(value);
    series = cut_to_window(std::move(series), py::reinterpret_borrow<py::object>(during)).signal;
    RegionArgs regions = checked_regions(region, from_region);
    check_transition_band(band, regions);
    return {std::move(series), std::move(band), regions};
}

// Region labels of object samples (generic path), with the comparisons of
// the search's rule.
std::vector<std::uint8_t> object_region_labels(const ObjectComparisons& samples, py::handle low,
                                               py::handle high, core::BandRule rule) {
    const ObjectComparisons::Bound lower(low);
    const ObjectComparisons::Bound upper(high);
    const int above_op = rule.above_inclusive ? Py_GE : Py_GT;
    const int below_op = rule.below_inclusive ? Py_LE : Py_LT;
    std::vector<std::uint8_t> labels(samples.size(), 0);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const bool above = samples.compare(k, upper, above_op);
        const bool below = samples.compare(k, lower, below_op);
        labels[k] = static_cast<std::uint8_t>((above ? core::kAboveBit : 0) |
                                              (below ? core::kBelowBit : 0));
    }
    return labels;
}

// What a region search reads: the signal's index, its length, the band's
// bounds, and the samples as doubles when both they and the bounds are plain
// numbers (otherwise the samples are compared as objects).
struct RegionSamples {
    py::object index;
    std::size_t length;
    py::object low;
    py::object high;
    core::BandRule rule;
    std::optional<core::Band> band;
    std::optional<pyglue::Float64Samples> samples;

    explicit RegionSamples(const RegionSearch& search) {
        require_series(search.signal, "find_all");
        index = search.signal.attr(KRV_NAME("index"));
        length = length_of(index);
        low = item(search.band, 0);
        high = item(search.band, 1);
        rule = core::band_rule(search.regions.region, search.regions.from_region);
        const std::optional<double> low_d = exact_double(low);
        const std::optional<double> high_d = exact_double(high);
        if (low_d && high_d) {
            band = core::Band{*low_d, *high_d};
            samples = pyglue::float64_samples(search.signal, length);
        }
    }
};

// Marks of the generic path: every sample compared as pandas compares
// objects.
Marks object_region_marks(const RegionSearch& search, const RegionSamples& read) {
    Marks marks(read.length);
    const ObjectComparisons objects(search.signal, read.length);
    const std::vector<std::uint8_t> labels =
        object_region_labels(objects, read.low, read.high, read.rule);
    marks.count = core::region_bits_from_labels(labels, search.regions.region,
                                                search.regions.from_region, marks.words);
    return marks;
}

// find_all's result.
py::object region_labels(const RegionSearch& search) {
    const RegionSamples read(search);
    if (!read.samples) {
        return labels_of(read.index, object_region_marks(search, read), read.length);
    }
    Marks marks(read.length);
    {
        py::gil_scoped_release release;
        marks.count = core::region_bits(read.samples->values, *read.band, read.rule,
                                        search.regions.region, search.regions.from_region,
                                        marks.words);
    }
    return labels_of(read.index, marks, read.length);
}

// The first label of find_all's result, without building the rest; the
// plain-number path stops reading at the first match. Nothing when no
// sample matches.
py::object first_region_label(const RegionSearch& search) {
    const RegionSamples read(search);
    std::optional<std::size_t> first;
    if (read.samples) {
        py::gil_scoped_release release;
        first = core::first_in_region(read.samples->values, *read.band, read.rule,
                                      search.regions.region, search.regions.from_region);
    } else {
        first = first_mark(object_region_marks(search, read));
    }
    if (!first) return py::object();
    return item(read.index, static_cast<Py_ssize_t>(*first));
}

py::object find_all(py::object signal, py::object region, py::object value, py::object from_region,
                    py::object during) {
    const RegionSearch search = prepare_region_search(signal, region, value, from_region, during);
    return region_labels(search);
}

py::object find_all_slow(py::object signal, py::object region, py::object value,
                         py::object from_region, py::object during, py::object only_first_index);

py::object find(py::object signal, py::object region, py::object value, py::object from_region,
                py::object during, py::object alias) {
    py::object first_time;
    if (is_series(signal)) {
        // The first label of find_all's result, without building the rest.
        const RegionSearch search =
            prepare_region_search(signal, region, value, from_region, during);
        first_time = first_region_label(search);
    } else {
        py::object edge_time =
            find_all_slow(signal, region, value, from_region, during, py::bool_(true));
        if (!pyglue::truthy(edge_time.attr(KRV_NAME("empty")))) first_time = item(edge_time, 0);
    }
    if (!first_time) {
        // A live source may have no name; it still never reached the region.
        py::object name = pyglue::getattr_or_null(signal, KRV_NAME("name"));
        if (!name) name = py::none();
        py::str text = py::str(texts::kNotReached).format(name, region, value);
        pyglue::raise(PyExc_AssertionError, text);
    }
    return global(KRV_NAME("td"))(first_time, py::arg("alias") = alias);
}

// ---------------------------------------------------------------------------
// find_all_slow

// (time, value) from one item of items(): a pair of two is the common case;
// anything else goes through the host's own unpacking, with its errors.
std::pair<py::object, py::object> unpack_pair(py::handle entry) {
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1))};
    }
    static py::handle unpack = [] {
        py::dict scope;
        py::exec("def unpack(item):\n    time, value = item\n    return time, value\n",
                 scope, scope);
        return pyglue::keep_forever(scope["unpack"]);
    }();
    py::tuple pair = unpack(entry);
    return {pair[0], pair[1]};
}

// The label list of one sample, as the walk asks: above first, then below.
class WalkClassifier {
public:
    explicit WalkClassifier(py::handle band) : band_(band) {}

    // Reads the band's bounds; an empty signal never touches the band.
    void read_bounds() {
        if (bounds_read_) return;
        low_ = item(band_, 0);
        high_ = item(band_, 1);
        low_d_ = exact_double(low_);
        high_d_ = exact_double(high_);
        bounds_read_ = true;
    }

    // The label of a plain number against exact double bounds: no Python
    // code runs.
    std::optional<core::WalkLabel> plain(py::handle sample) const {
        if (!low_d_ || !high_d_) return std::nullopt;
        const std::optional<double> x = plain_number(sample);
        if (!x) return std::nullopt;
        return core::walk_label(*x, core::Band{*low_d_, *high_d_});
    }

    // The label through Python's comparisons, whose errors pass through.
    core::WalkLabel compared(py::handle sample) const {
        if (pyglue::truthy(rich_compare(sample, high_, Py_GT))) return core::WalkLabel::Above;
        if (pyglue::truthy(rich_compare(sample, low_, Py_LT))) return core::WalkLabel::Below;
        return core::WalkLabel::At;
    }

    core::WalkLabel operator()(py::handle sample) {
        read_bounds();
        if (std::optional<core::WalkLabel> label = plain(sample)) return *label;
        return compared(sample);
    }

private:
    // Samples whose comparison with an exact double bound is a double
    // comparison: Python floats, numpy float64, and integers within 2^53.
    static std::optional<double> plain_number(py::handle sample) {
        static PyTypeObject* numpy_float64 = reinterpret_cast<PyTypeObject*>(
            pyglue::keep_forever(py::module_::import("numpy").attr("float64")).ptr());
        PyObject* obj = sample.ptr();
        if (PyFloat_CheckExact(obj) || Py_TYPE(obj) == numpy_float64) {
            return PyFloat_AS_DOUBLE(obj);
        }
        if (PyLong_CheckExact(obj)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            const double d = static_cast<double>(v);
            if (std::fabs(d) < pyglue::kExactIntegerLimit) return d;
        }
        return std::nullopt;
    }

    py::handle band_;
    bool bounds_read_ = false;
    py::object low_;
    py::object high_;
    std::optional<double> low_d_;
    std::optional<double> high_d_;
};

// The walk over a plain dict: its items() are its entries in order, read
// here without making a pair per entry. Python code runs only for samples
// that are not plain numbers and for the truth of `only_first_index`; the
// entry is held meanwhile, and a dict that changes size fails as its own
// iteration would.
template <typename Record>
void walk_dict(py::handle dict, core::RegionWalk& walk, WalkClassifier& label_of,
               Record&& record) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    auto check_size = [&] {
        if (PyDict_GET_SIZE(dict.ptr()) != size) {
            pyglue::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    };
    if (size > 0) label_of.read_bounds();
    Py_ssize_t position = 0;
    PyObject* time = nullptr;
    PyObject* sample = nullptr;
    while (PyDict_Next(dict.ptr(), &position, &time, &sample)) {
        // The time object is touched only when it is recorded or held.
        std::optional<core::WalkLabel> label = label_of.plain(sample);
        py::object held_time;
        if (!label) {
            held_time = py::reinterpret_borrow<py::object>(time);
            const auto held_sample = py::reinterpret_borrow<py::object>(sample);
            label = label_of.compared(held_sample);
            check_size();
        }
        if (walk.push(*label)) {
            if (!held_time) held_time = py::reinterpret_borrow<py::object>(time);
            const bool go_on = record(held_time);
            check_size();
            if (!go_on) return;
        }
    }
}

py::object find_all_slow(py::object signal, py::object region, py::object value,
                         py::object from_region, py::object during, py::object only_first_index) {
    signal = captured(signal);
    value = value_band(value);
    signal = cut_to_window(std::move(signal), during).signal;
    const RegionArgs regions = checked_regions(region, from_region);

    py::list return_values;
    core::RegionWalk walk(regions.region, regions.from_region);
    WalkClassifier label_of(value);
    // Records a time; false ends the walk.
    auto record = [&](py::handle time) {
        return_values.append(time);
        return !pyglue::truthy(only_first_index);
    };
    if (PyDict_CheckExact(signal.ptr())) {
        walk_dict(signal, walk, label_of, record);
    } else {
        // One pair at a time, and none after the walk ends.
        py::object pairs = py::reinterpret_steal<py::object>(
            PyObject_GetIter(pyglue::call_method(signal, KRV_NAME("items")).ptr()));
        if (!pairs) throw py::error_already_set();
        while (PyObject* raw = PyIter_Next(pairs.ptr())) {
            py::object entry = py::reinterpret_steal<py::object>(raw);
            auto [time, sample] = unpack_pair(entry);
            if (walk.push(label_of(sample)) && !record(time)) break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return global(KRV_NAME("pd")).attr(KRV_NAME("to_timedelta"))(return_values);
}

// ---------------------------------------------------------------------------
// find_edges

py::object find_edges(py::object signal, py::object value, py::object rising, py::object falling,
                      py::object during) {
    signal = captured(signal);
    signal = cut_to_window(std::move(signal), during).signal;
    core::EdgeDirections directions;
    directions.rising = pyglue::truthy(rising);
    directions.falling = pyglue::truthy(falling);
    if (!directions.rising && !directions.falling) {
        pyglue::raise(PyExc_Exception, texts::kEdgeDirection);
    }

    require_series(signal, "find_edges");
    py::object index = signal.attr(KRV_NAME("index"));
    const std::size_t length = length_of(index);
    Marks marks(length);
    std::optional<pyglue::Float64Samples> samples;
    const std::optional<double> level = exact_double(value);
    if (level) samples = pyglue::float64_samples(signal, length);
    if (samples) {
        py::gil_scoped_release release;
        marks.count = core::edge_bits(samples->values, *level, directions, marks.words);
    } else {
        const ObjectComparisons objects(signal, length);
        const ObjectComparisons::Bound bound(value);
        std::vector<std::uint8_t> labels(length, 0);
        for (std::size_t k = 0; k < length; ++k) {
            std::uint8_t label = 0;
            if (directions.rising) {
                if (objects.compare(k, bound, Py_GE)) label |= core::kAtOrAboveBit;
                if (objects.compare(k, bound, Py_LT)) label |= core::kBelowLevelBit;
            }
            if (directions.falling) {
                if (objects.compare(k, bound, Py_LE)) label |= core::kAtOrBelowBit;
                if (objects.compare(k, bound, Py_GT)) label |= core::kAboveLevelBit;
            }
            labels[k] = label;
        }
        marks.count = core::edge_bits_from_labels(labels, directions, marks.words);
    }
    return labels_of(index, marks, length);
}

// ===========================================================================
// Judging: the reference band (follows_reference and its core
// _follows_reference), ramp, first-order and constant references, steps
// (is_step, _calc_transition_region), and the assertion functions.
//
// Samples that are plain numbers on a nanosecond time grid go through the
// core kernels (core/reference_band.hpp, core/step_envelope.hpp) in one or
// two passes; anything else (other dtypes, rows in an order the kernels do
// not take) runs the same steps as pandas column operations.

namespace texts {
constexpr const char* kReference = "Reference";
constexpr const char* kUpperRef = "upper_ref";
constexpr const char* kLowerRef = "lower_ref";
constexpr const char* kSignalColumn = "signal";
constexpr const char* kFrom = "From";
constexpr const char* kTransitionBox = "Allowed transition region";
constexpr const char* kTo = "To";
constexpr const char* kStepDebugLine = "from_value {} to_value {} at_t {} transition {}";
constexpr const char* kNotAnalysisResult = "Expected an AnalysisResult object.";
}  // namespace texts

// The module's own _follows_reference, to tell whether somebody replaced it.
py::handle g_follows_reference;

py::object pandas_module() { return global(KRV_NAME("pd")); }

py::object number_op(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::str format_text(const char* pattern, std::initializer_list<py::handle> values) {
    py::tuple args(values.size());
    std::size_t k = 0;
    for (py::handle v : values) args[k++] = py::reinterpret_borrow<py::object>(v);
    return py::str(py::str(pattern).attr("format")(*args));
}

// A new float64 array of `length` entries for the core to fill.
struct DoubleArray {
    py::array_t<double> array;
    std::span<double> values;
};

DoubleArray new_double_array(std::size_t length) {
    py::array_t<double> array(static_cast<py::ssize_t>(length));
    std::span<double> values(array.mutable_data(), length);
    return DoubleArray{std::move(array), values};
}

// Samples the band kernels take as doubles with the outcome pandas gives:
// float64, and (for the signal) integers within 2^53, which pandas compares
// and interpolates as float64 too. Other dtypes (float32 keeps its own
// rounding when pandas fills a gap, bool and objects have their own rules)
// take the pandas path.
std::optional<pyglue::Float64Samples> band_samples(py::handle series, std::size_t length,
                                                   bool integers_too) {
    std::optional<py::array> values = pyglue::numpy_values(series);
    if (!values) return std::nullopt;
    const py::dtype dtype = values->dtype();
    const char kind = dtype.kind();
    const bool plain = (kind == 'f' && dtype.itemsize() == 8) ||
                       (integers_too && (kind == 'i' || kind == 'u'));
    if (!plain) return std::nullopt;
    std::optional<pyglue::Float64Samples> samples = pyglue::float64_view(*values);
    if (!samples || samples->values.size() != length) return std::nullopt;
    return samples;
}

// The ticks of a nanosecond TimedeltaIndex; nothing for any other index.
std::optional<pyglue::TimeTicks> nanosecond_grid(py::handle index) {
    std::optional<pyglue::TimeTicks> ticks = pyglue::time_ticks(index);
    static py::handle ns = pyglue::keep_forever(py::dtype("m8[ns]"));
    if (!ticks || !ticks->dtype.equal(py::reinterpret_borrow<py::dtype>(ns))) return std::nullopt;
    return ticks;
}

// pandas keeps both answers on the index once asked, so asking again is free.
bool strictly_increasing(py::handle index) {
    return pyglue::truthy(index.attr(KRV_NAME("is_monotonic_increasing"))) &&
           pyglue::truthy(index.attr(KRV_NAME("is_unique")));
}

bool same_ticks(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whether two indexes carry the same name (the union keeps it, or else has
// none).
bool names_agree(py::handle a, py::handle b) {
    py::object name_a = a.attr(KRV_NAME("name"));
    py::object name_b = b.attr(KRV_NAME("name"));
    return name_a.is(name_b) || pyglue::compare(name_a, name_b, Py_EQ);
}

// Rows of the time-tolerance window, int(2 * time_tol / s), s being the
// seconds between the work table's first two rows; 0 when time_tol is false
// (the first rows are then not looked at). A window shorter than one row
// cannot shift anything: 0 and 1 both leave the band as it is.
std::size_t tolerance_rows(py::handle table_index, py::handle time_tol) {
    if (!pyglue::truthy(time_tol)) return 0;
    py::object second = item(table_index, 1);
    py::object first = item(table_index, 0);
    py::object gap = number_op(PyNumber_Subtract(second.ptr(), first.ptr()));
    py::object seconds = pyglue::call_method(gap, KRV_NAME("total_seconds"));
    py::object twice = number_op(PyNumber_Multiply(py::int_(2).ptr(), time_tol.ptr()));
    py::object ratio = number_op(PyNumber_TrueDivide(twice.ptr(), seconds.ptr()));
    py::object rows = number_op(PyNumber_Long(ratio.ptr()));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(rows.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<std::size_t>::max();
    if (overflow < 0 || value < 0) {
        pyglue::raise(PyExc_ValueError, py::str("min_periods 1 must be <= window {}").format(rows));
    }
    return static_cast<std::size_t>(value);
}

// result.refsig: the band edges as Series over the work table's rows.
void store_band(py::handle result, py::handle table_index, py::handle upper, py::handle lower) {
    py::object series = pandas_module().attr(KRV_NAME("Series"));
    py::dict refsig;
    refsig[KRV_NAME(texts::kUpperRef)] = series(upper, py::arg("index") = table_index,
                                                py::arg("name") = texts::kUpperRef,
                                                py::arg("copy") = false);
    refsig[KRV_NAME(texts::kLowerRef)] = series(lower, py::arg("index") = table_index,
                                                py::arg("name") = texts::kLowerRef,
                                                py::arg("copy") = false);
    refsig[py::str("name")] = py::str(texts::kReference);
    py::setattr(result, KRV_NAME("refsig"), refsig);
}

// The percent text of a share: "{:3.Nf}".format(value * 100).
std::string percent_text(double share, int decimals) { return core::fixed_text(share * 100, decimals); }

py::object percent_text(py::handle share, int decimals) {
    if (std::optional<double> d = exact_double(share)) return py::str(percent_text(*d, decimals));
    py::object scaled = number_op(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
    return py::str(decimals == 4 ? "{:3.4f}" : "{:3.2f}").format(scaled);
}

// inside_ratio < strictness, strictly: an equal share passes.
bool below_strictness(double ratio, py::handle strictness) {
    if (std::optional<double> d = exact_double(strictness)) return ratio < *d;
    return pyglue::compare(py::float_(ratio), strictness, Py_LT);
}

// The verdict of a band judgement. A table without rows judged nothing and
// so cannot conform.
void band_verdict(py::handle result, std::size_t inside, std::size_t rows, py::handle strictness) {
    const double ratio = rows == 0 ? std::numeric_limits<double>::quiet_NaN()
                                   : static_cast<double>(inside) / static_cast<double>(rows);
    if (rows == 0 || below_strictness(ratio, strictness)) {
        const std::string inside_text = percent_text(ratio, 4);
        const std::string required_text = py::str(percent_text(strictness, 4));
        py::setattr(result, KRV_NAME("msg"),
                    py::str(core::band_failure_message(inside_text, required_text)));
        py::setattr(result, KRV_NAME("result"), py::bool_(false));
    } else {
        py::setattr(result, KRV_NAME("result"), py::bool_(true));
        py::setattr(result, KRV_NAME("msg"), py::str(std::string(core::kBandPassMessage)));
    }
}

// ---------------------------------------------------------------------------
// _follows_reference

// The band judged through pandas: a work table of the signal and the
// reference over the union of their rows, gaps filled, the band widened by
// centred rolling extremes. The signal's column has a key of its own, so a
// signal named like a work column is still judged as itself.
py::object judge_band_with_pandas(py::handle signal, py::handle ref_signal, py::handle tol,
                                  py::handle strictness, py::handle result, py::handle time_tol) {
    py::dict columns;
    columns[KRV_NAME(texts::kSignalColumn)] = signal;
    columns[KRV_NAME(texts::kReference)] = ref_signal;
    py::object table = pandas_module().attr(KRV_NAME("DataFrame"))(columns);
    py::object reference = table[KRV_NAME(texts::kReference)];
    // New columns through assign(): a __setitem__ called from C holds fewer
    // references to the frame than Python code would, which pandas takes
    // for chained assignment and warns about.
    py::dict edges;
    edges[KRV_NAME(texts::kUpperRef)] = number_op(PyNumber_Add(reference.ptr(), tol.ptr()));
    edges[KRV_NAME(texts::kLowerRef)] = number_op(PyNumber_Subtract(reference.ptr(), tol.ptr()));
    table = table.attr("assign")(**edges);
    table = table.attr("interpolate")(py::arg("limit_direction") = "both");
    py::object table_index = table.attr(KRV_NAME("index"));
    const std::size_t rows = length_of(table_index);
    const std::size_t window = tolerance_rows(table_index, time_tol);
    py::object upper = table[KRV_NAME(texts::kUpperRef)];
    py::object lower = table[KRV_NAME(texts::kLowerRef)];
    if (window > 1) {
        // Past 2 * rows + 1 every window already holds the whole column.
        const std::size_t length = std::min(window, 2 * rows + 1);
        auto rolled = [&](py::handle column) {
            return column.attr("rolling")(length, py::arg("center") = true, py::arg("min_periods") = 1);
        };
        upper = rolled(upper).attr("max")();
        lower = rolled(lower).attr("min")();
    }
    py::dict refsig;
    refsig[KRV_NAME(texts::kUpperRef)] = upper;
    refsig[KRV_NAME(texts::kLowerRef)] = lower;
    refsig[py::str("name")] = py::str(texts::kReference);
    py::setattr(result, KRV_NAME("refsig"), refsig);
    py::object values = table[KRV_NAME(texts::kSignalColumn)];
    py::object in_range = number_op(PyNumber_And(rich_compare(lower, values, Py_LE).ptr(),
                                                 rich_compare(upper, values, Py_GE).ptr()));
    const std::size_t inside = in_range.attr("sum")().cast<std::size_t>();
    band_verdict(result, inside, rows, strictness);
    return py::reinterpret_borrow<py::object>(result);
}

// The band judged by the core, when the signal, the reference and the
// tolerance are plain numbers on grids the kernels take; false otherwise.
bool judge_band_natively(py::handle signal, py::handle ref_signal, py::handle tol,
                         py::handle strictness, py::handle result, py::handle time_tol) {
    if (!is_series(signal)) return false;
    const std::optional<double> tol_value = exact_double(tol);
    if (!tol_value) return false;
    py::object index = signal.attr(KRV_NAME("index"));
    const std::size_t length = length_of(index);
    std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
    if (!samples) return false;

    std::optional<pyglue::Float64Samples> reference;
    bool same_rows = true;
    py::object merged_name;
    std::optional<pyglue::TimeTicks> grid;
    std::optional<pyglue::TimeTicks> ref_grid;
    if (is_series(ref_signal)) {
        py::object ref_index = ref_signal.attr(KRV_NAME("index"));
        reference = band_samples(ref_signal, length_of(ref_index), false);
        if (!reference) return false;
        if (!ref_index.is(index)) {
            // pandas keeps the signal's rows, in whatever order, when both
            // indexes hold the same labels under the same name; otherwise the
            // rows are the sorted union of both.
            grid = nanosecond_grid(index);
            ref_grid = nanosecond_grid(ref_index);
            if (!grid || !ref_grid) return false;
            const bool agree = names_agree(index, ref_index);
            if (!agree || !same_ticks(grid->ticks, ref_grid->ticks)) {
                if (!strictly_increasing(index) || !strictly_increasing(ref_index)) return false;
                same_rows = false;
                merged_name = agree ? py::object(index.attr(KRV_NAME("name"))) : py::none();
            }
        }
    } else {
        // An array-like without an index: one value per row, row by row.
        if (!py::isinstance<py::array>(ref_signal)) return false;
        auto array = py::reinterpret_borrow<py::array>(ref_signal);
        if (array.ndim() != 1 || !py::dtype::of<double>().equal(array.dtype())) return false;
        reference = pyglue::float64_view(array);
        if (!reference || reference->values.size() != length) return false;
    }

    if (same_rows) {
        const std::size_t window = tolerance_rows(index, time_tol);
        DoubleArray upper = new_double_array(length);
        DoubleArray lower = new_double_array(length);
        std::size_t inside = 0;
        {
            py::gil_scoped_release release;
            inside = core::band_inside_count(samples->values, reference->values, *tol_value,
                                             window, upper.values, lower.values);
        }
        store_band(result, index, upper.array, lower.array);
        band_verdict(result, inside, length, strictness);
        return true;
    }

    const std::size_t rows = core::merged_grid_size(grid->ticks, ref_grid->ticks);
    pyglue::TickArray merged = pyglue::new_tick_array(grid->dtype, rows);
    core::merge_grids(grid->ticks, ref_grid->ticks, merged.ticks);
    py::object table_index = pandas_module().attr(KRV_NAME("Index"))(merged.array, py::arg("name") = merged_name);
    const std::size_t window = tolerance_rows(table_index, time_tol);
    DoubleArray upper = new_double_array(rows);
    DoubleArray lower = new_double_array(rows);
    std::size_t inside = 0;
    {
        py::gil_scoped_release release;
        inside = core::merged_band_inside_count(merged.ticks, grid->ticks, samples->values,
                                                ref_grid->ticks, reference->values, *tol_value,
                                                window, upper.values, lower.values);
    }
    store_band(result, table_index, upper.array, lower.array);
    band_verdict(result, inside, rows, strictness);
    return true;
}

py::object follows_reference_core(py::object signal, py::object ref_signal, py::object tol,
                                  py::object strictness, py::object result, py::object time_tol) {
    if (judge_band_natively(signal, ref_signal, tol, strictness, result, time_tol)) return result;
    return judge_band_with_pandas(signal, ref_signal, tol, strictness, result, time_tol);
}

// The module's _follows_reference as it is now: the reference builders hand
// their reference to it, and fill the band themselves only while it is the
// module's own.
py::object current_follows_reference() { return global(KRV_NAME("_follows_reference")); }

bool own_follows_reference(py::handle current) { return current.is(g_follows_reference); }

// ---------------------------------------------------------------------------
// follows_reference

py::object follows_reference(py::object signal, py::object ref_signal, py::object tol,
                             py::object during, py::object strictness, py::object time_tol) {
    check_signal(signal, SignalText::Argument);
    check_reference(ref_signal);
    check_strictness(strictness);
    time_tol = checked_time_tol(std::move(time_tol), TimeTolText::Argument);
    signal = captured(signal);
    if (!during.is_none()) {
        cut_to_window_in_place(signal, during);
        ref_signal = cut(ref_signal, during);
    }
    py::str funcstr = call_title("follows_reference", {{"signal", signal},
                                                       {"ref_signal", ref_signal},
                                                       {"tol", tol},
                                                       {"during", during},
                                                       {"strictness", strictness},
                                                       {"time_tol", time_tol}});
    py::object result = new_result(signal, funcstr);
    record_analysed_window(result, signal);
    return current_follows_reference()(signal, ref_signal, tol, strictness, result, time_tol);
}

// ---------------------------------------------------------------------------
// is_ramp, is_first_order, is_constant

// A band filled by a core kernel on the signal's own rows.
template <typename Kernel>
void judge_own_rows(py::handle result, py::handle table_index, std::size_t length,
                    py::handle strictness, Kernel kernel) {
    DoubleArray upper = new_double_array(length);
    DoubleArray lower = new_double_array(length);
    std::size_t inside = 0;
    {
        py::gil_scoped_release release;
        inside = kernel(upper.values, lower.values);
    }
    store_band(result, table_index, upper.array, lower.array);
    band_verdict(result, inside, length, strictness);
}

// (index[-1] - index[0]) / td("1s"). On a plain nanosecond TimedeltaIndex
// with both ends set, and `td` still the module's own, the division is that
// of the nanoseconds converted to float by 1e9 (what Timedelta division
// does), so it is done here without making the Timedelta objects; anything
// else, a difference that overflows included, goes through Python.
py::object duration_seconds(py::handle index) {
    static py::handle timedelta_index =
        pyglue::keep_forever(py::module_::import("pandas").attr("TimedeltaIndex"));
    static py::handle durspan =
        pyglue::keep_forever(py::module_::import("korvane.types.durspan").attr("Durspan"));
    if (Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(timedelta_index.ptr()) &&
        global(KRV_NAME("td")).is(durspan)) {
        std::optional<pyglue::TimeTicks> grid = nanosecond_grid(index);
        constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
        if (grid && !grid->ticks.empty()) {
            const std::int64_t first = grid->ticks.front();
            const std::int64_t last = grid->ticks.back();
            std::int64_t nanoseconds = 0;
            if (first != kNaT && last != kNaT && !__builtin_sub_overflow(last, first, &nanoseconds) &&
                nanoseconds != kNaT) {
                return py::float_(static_cast<double>(nanoseconds) / 1e9);
            }
        }
    }
    py::object duration = number_op(PyNumber_Subtract(item(index, -1).ptr(), item(index, 0).ptr()));
    py::object dtbase = global(KRV_NAME("td"))(py::str("1s"));
    return number_op(PyNumber_TrueDivide(duration.ptr(), dtbase.ptr()));
}

py::object is_ramp(py::object signal, py::object slope, py::object tol, py::object during,
                   py::object strictness, py::object time_tol) {
    check_signal(signal, SignalText::Argument);
    check_strictness(strictness);
    time_tol = checked_time_tol(std::move(time_tol), TimeTolText::Argument);
    signal = captured(signal);
    cut_to_window_in_place(signal, during);
    py::str funcstr = call_title("is_ramp", {{"signal", signal},
                                             {"slope", slope},
                                             {"tol", tol},
                                             {"during", during},
                                             {"strictness", strictness},
                                             {"time_tol", time_tol}});
    py::object result = new_result(signal, funcstr);
    record_analysed_window(result, signal);

    // The line from the first value, rising by `slope` per second over the
    // signal's duration, spread over the sample positions.
    py::object index = signal.attr(KRV_NAME("index"));
    py::object start = item(signal.attr(KRV_NAME("values")), 0);
    py::object seconds = duration_seconds(index);
    py::object rise = number_op(PyNumber_Multiply(seconds.ptr(), slope.ptr()));
    py::object stop = number_op(PyNumber_Add(start.ptr(), rise.ptr()));
    const std::size_t length = length_of(index);

    py::object core_function = current_follows_reference();
    if (own_follows_reference(core_function)) {
        const std::optional<double> start_value = exact_double(start);
        const std::optional<double> stop_value = exact_double(stop);
        const std::optional<double> tol_value = exact_double(tol);
        std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
        if (start_value && stop_value && tol_value && samples && PyFloat_Check(stop.ptr())) {
            const std::size_t window = tolerance_rows(index, time_tol);
            judge_own_rows(result, index, length, strictness, [&](auto upper, auto lower) {
                return core::ramp_band_inside_count(samples->values, *start_value, *stop_value,
                                                    *tol_value, window, upper, lower);
            });
            return result;
        }
    }
    py::object ref_ramp_values = global(KRV_NAME("np")).attr("linspace")(start, stop, py::arg("num") = length);
    py::object ref_ramp = pandas_module().attr(KRV_NAME("Series"))(py::arg("index") = index,
                                                                   py::arg("data") = ref_ramp_values);
    return core_function(signal, ref_ramp, tol, strictness, result, time_tol);
}

py::object is_first_order(py::object signal, py::object time_constant, py::object init_value,
                          py::object final_value, py::object tol, py::object during,
                          py::object strictness, py::object time_tol) {
    check_signal(signal, SignalText::Short);
    check_time_constant(time_constant);
    check_strictness(strictness);
    time_tol = checked_time_tol(std::move(time_tol), TimeTolText::Short);
    signal = captured(signal);
    cut_to_window_in_place(signal, during);
    py::str funcstr = call_title("is_first_order", {{"signal", signal},
                                                    {"time_constant", time_constant},
                                                    {"init_value", init_value},
                                                    {"final_value", final_value},
                                                    {"tol", tol},
                                                    {"during", during},
                                                    {"strictness", strictness},
                                                    {"time_tol", time_tol}});
    py::object result = new_result(signal, funcstr);

    // final + (init - final) * exp(-elapsed / time_constant), elapsed being
    // the seconds since the first sample.
    py::object index = signal.attr(KRV_NAME("index"));
    py::object first_seconds = pyglue::call_method(item(index, 0), KRV_NAME("total_seconds"));
    py::object span = number_op(PyNumber_Subtract(init_value.ptr(), final_value.ptr()));
    py::object numpy = global(KRV_NAME("np"));
    const std::size_t length = length_of(index);

    py::object core_function = current_follows_reference();
    if (own_follows_reference(core_function)) {
        const std::optional<double> first = exact_double(first_seconds);
        const std::optional<double> tau = exact_double(time_constant);
        const std::optional<double> span_value = exact_double(span);
        const std::optional<double> final_number = exact_double(final_value);
        const std::optional<double> tol_value = exact_double(tol);
        std::optional<pyglue::TimeTicks> grid = nanosecond_grid(index);
        std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
        if (first && tau && span_value && final_number && tol_value && grid && samples &&
            grid->ticks.size() == length) {
            // The core's vector exp: the curve may differ from numpy's in the
            // last bit.
            const std::size_t window = tolerance_rows(index, time_tol);
            judge_own_rows(result, index, length, strictness, [&](auto upper, auto lower) {
                return core::first_order_band_inside_count(samples->values, grid->ticks, *first,
                                                           *tau, *span_value, *final_number,
                                                           *tol_value, window, upper, lower);
            });
            return result;
        }
    }
    py::object elapsed = number_op(PyNumber_Subtract(
        index.attr("total_seconds")().ptr(), first_seconds.ptr()));
    py::object exponent = number_op(PyNumber_TrueDivide(
        number_op(PyNumber_Negative(elapsed.ptr())).ptr(), time_constant.ptr()));
    py::object decay = numpy.attr("exp")(exponent);
    py::object product = number_op(PyNumber_Multiply(span.ptr(), decay.ptr()));
    py::object ref_signal = number_op(PyNumber_Add(final_value.ptr(), product.ptr()));
    return core_function(signal, ref_signal, tol, strictness, result, time_tol);
}

py::object is_constant(py::object signal, py::object at_value, py::object during,
                       py::object strictness) {
    check_signal(signal, SignalText::Short);
    check_strictness(strictness);
    signal = captured(signal);
    at_value = value_band(at_value);
    cut_to_window_in_place(signal, during);
    py::str funcstr = call_title("is_constant", {{"signal", signal},
                                                 {"at_value", at_value},
                                                 {"during", during},
                                                 {"strictness", strictness}});
    py::object result = new_result(signal, funcstr);
    record_analysed_window(result, signal);

    // The band's centre held over the whole signal, half its width as the
    // tolerance.
    py::object builtins = py::module_::import("builtins");
    py::object total = builtins.attr("sum")(at_value);
    py::object centre = number_op(PyNumber_TrueDivide(total.ptr(), py::int_(length_of(at_value)).ptr()));
    py::object offset = number_op(PyNumber_Subtract(item(at_value, 0).ptr(), centre.ptr()));
    py::object tol = number_op(PyNumber_Absolute(offset.ptr()));
    py::object index = signal.attr(KRV_NAME("index"));
    const std::size_t length = length_of(index);

    py::object core_function = current_follows_reference();
    if (own_follows_reference(core_function) && PyFloat_Check(centre.ptr())) {
        const std::optional<double> centre_value = exact_double(centre);
        const std::optional<double> tol_value = exact_double(tol);
        std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
        if (centre_value && tol_value && samples && strictly_increasing(index)) {
            // The two-point reference lies on the signal's own rows; its
            // unnamed index gives the rows no name.
            py::object table_index = index;
            if (!index.attr(KRV_NAME("name")).is_none()) table_index = index.attr("rename")(py::none());
            const double upper_value = *centre_value + *tol_value;
            const double lower_value = *centre_value - *tol_value;
            judge_own_rows(result, table_index, length, strictness, [&](auto upper, auto lower) {
                return core::constant_band_inside_count(samples->values, upper_value, lower_value,
                                                        upper, lower);
            });
            return result;
        }
    }
    py::dict points;
    points[item(index, 0)] = centre;
    points[item(index, -1)] = centre;
    py::object ref_ramp = pandas_module().attr(KRV_NAME("Series"))(points);
    return core_function(signal, ref_ramp, tol, strictness, result);
}

// ---------------------------------------------------------------------------
// is_step

// _calc_transition_region(from_range, to_range): the lowest and highest of
// both bands' bounds.
py::object calc_transition_region(py::object from_range, py::object to_range) {
    py::object whole = number_op(PyNumber_Add(from_range.ptr(), to_range.ptr()));
    py::object builtins = py::module_::import("builtins");
    return py::make_tuple(builtins.attr("min")(whole), builtins.attr("max")(whole));
}

// The time span's nanoseconds, when it is a pandas Timedelta.
std::optional<std::int64_t> span_nanoseconds(py::handle span) {
    static py::handle timedelta_class =
        pyglue::keep_forever(py::module_::import("pandas").attr("Timedelta"));
    if (!is_instance(span, timedelta_class)) return std::nullopt;
    return span.attr(KRV_NAME("value")).cast<std::int64_t>();
}

// The envelopes' share of samples and the verdict, through pandas: a frame
// whose envelope columns are assigned over label slices.
std::pair<std::size_t, std::size_t> step_count_with_pandas(py::handle signal, py::handle from_value,
                                                           py::handle to_value, py::handle top_switch,
                                                           py::handle bottom_switch) {
    // Float envelope columns from the start: the bounds are numbers, and
    // pandas warns when a float lands in an integer column.
    py::dict columns;
    columns[KRV_NAME(texts::kSignalColumn)] = signal;
    columns["top_envelope"] = py::float_(0.0);
    columns["bottom_envelope"] = py::float_(0.0);
    py::object frame = pandas_module().attr(KRV_NAME("DataFrame"))(columns);
    py::object index = signal.attr(KRV_NAME("index"));
    py::object first = item(index, 0);
    py::object last = item(index, -1);
    py::object loc = frame.attr("loc");
    // pandas guesses chained assignment from the frame's reference count; a
    // call from C holds one reference fewer than Python code would.
    py::object held = frame;
    auto assign = [&](const char* column, py::handle from, py::handle to, py::handle value) {
        py::object rows = py::reinterpret_steal<py::object>(PySlice_New(from.ptr(), to.ptr(), nullptr));
        if (!rows) throw py::error_already_set();
        loc[py::make_tuple(rows, py::str(column))] = value;
    };
    assign("top_envelope", first, top_switch, item(from_value, 1));
    assign("top_envelope", top_switch, last, item(to_value, 1));
    assign("bottom_envelope", first, bottom_switch, item(from_value, 0));
    assign("bottom_envelope", bottom_switch, last, item(to_value, 0));
    py::object values = frame[KRV_NAME(texts::kSignalColumn)];
    py::object in_range = number_op(
        PyNumber_And(rich_compare(values, frame["bottom_envelope"], Py_GE).ptr(),
                     rich_compare(values, frame["top_envelope"], Py_LE).ptr()));
    const std::size_t inside = in_range.attr("sum")().cast<std::size_t>();
    return {inside, length_of(index)};
}

py::object is_step(py::object signal, py::object from_value, py::object to_value, py::object at_t,
                   py::object during, py::object strictness, py::object find_start) {
    signal = captured(signal);
    from_value = value_band(from_value);
    to_value = value_band(to_value);
    at_t = time_window(at_t, signal);
    cut_to_window_in_place(signal, during);
    py::str funcstr = call_title("is_step", {{"signal", signal},
                                             {"from_value", from_value},
                                             {"to_value", to_value},
                                             {"at_t", at_t},
                                             {"during", during},
                                             {"strictness", strictness},
                                             {"find_start", find_start}});
    py::object result = new_result(signal, funcstr);

    // Judging starts at the first sample inside the "from" band. Any failure
    // of the search means the band was never reached; interrupts and exits
    // still end the call.
    py::object t_start;
    if (pyglue::truthy(find_start)) {
        try {
            t_start = global(KRV_NAME("find"))(signal, py::str("at"), from_value);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            py::setattr(result, KRV_NAME("msg"), py::str(std::string(core::kStepNeverStartsMessage)));
            py::setattr(result, KRV_NAME("result"), py::bool_(false));
            return result;
        }
    }

    // The judged signal's rows, natively when its samples are numbers on a
    // sorted nanosecond grid: signal[t_start:] keeps the rows from the first
    // one at or after t_start.
    std::optional<pyglue::Float64Samples> samples;
    std::optional<pyglue::TimeTicks> grid;
    std::optional<std::int64_t> start_ns;
    std::size_t first_row = 0;
    const std::optional<std::int64_t> window_start = span_nanoseconds(item(at_t, 0));
    const std::optional<std::int64_t> window_end = span_nanoseconds(item(at_t, 1));
    if (is_series(signal) && window_start && window_end) {
        py::object index = signal.attr(KRV_NAME("index"));
        grid = nanosecond_grid(index);
        if (grid && pyglue::truthy(index.attr(KRV_NAME("is_monotonic_increasing")))) {
            samples = pyglue::float64_samples(signal, grid->ticks.size());
        }
        if (samples && t_start) {
            start_ns = span_nanoseconds(t_start);
            if (start_ns) {
                first_row = core::first_at_or_after(grid->ticks, *start_ns);
            } else {
                samples.reset();
            }
        }
        if (samples && first_row >= grid->ticks.size()) samples.reset();  // pandas raises below
    }
    py::object judged = signal;
    if (!samples && t_start) judged = label_slice(signal, t_start, py::none());

    py::object t0;
    py::object t_end;
    if (samples) {
        t0 = py::float_(static_cast<double>(grid->ticks[first_row]));
        t_end = py::float_(static_cast<double>(grid->ticks.back()));
    } else {
        py::object values =
            pyglue::time_values_in_ns(judged.attr(KRV_NAME("index")).attr(KRV_NAME("values")));
        t0 = py::float_(item(values, 0));
        t_end = py::float_(item(values, -1));
    }
    py::object transition = global(KRV_NAME("_calc_transition_region"))(from_value, to_value);
    py::object as_float = global(KRV_NAME("_float"));
    py::object window_first = as_float(item(at_t, 0));
    py::object window_last = as_float(item(at_t, 1));
    py::object spans = result.attr(KRV_NAME("spans"));
    spans[py::str(texts::kFrom)] =
        py::make_tuple(t0, window_first, item(from_value, 0), item(from_value, 1));
    spans[py::str(texts::kTransitionBox)] =
        py::make_tuple(window_first, window_last, item(transition, 0), item(transition, 1));
    spans[py::str(texts::kTo)] = py::make_tuple(window_last, t_end, item(to_value, 0), item(to_value, 1));
    global(KRV_NAME("logger")).attr("debug")(
        format_text(texts::kStepDebugLine, {from_value, to_value, at_t, transition}));

    // Direction: equal centres count as upwards. Upwards, the top envelope
    // switches at the window's first instant and the bottom one at its last;
    // downwards the other way round.
    py::object two = py::int_(2);
    py::object mean_from = number_op(PyNumber_TrueDivide(
        number_op(PyNumber_Add(item(from_value, 0).ptr(), item(from_value, 1).ptr())).ptr(), two.ptr()));
    py::object mean_to = number_op(PyNumber_TrueDivide(
        number_op(PyNumber_Add(item(to_value, 0).ptr(), item(to_value, 1).ptr())).ptr(), two.ptr()));
    const bool upwards = pyglue::compare(mean_to, mean_from, Py_GE);
    py::object top_switch = item(at_t, upwards ? 0 : 1);
    py::object bottom_switch = item(at_t, upwards ? 1 : 0);

    std::size_t inside = 0;
    std::size_t total = 0;
    const std::optional<double> from_low = exact_double(item(from_value, 0));
    const std::optional<double> from_high = exact_double(item(from_value, 1));
    const std::optional<double> to_low = exact_double(item(to_value, 0));
    const std::optional<double> to_high = exact_double(item(to_value, 1));
    if (samples && from_low && from_high && to_low && to_high) {
        const auto rows = grid->ticks.subspan(first_row);
        const auto values = samples->values.subspan(first_row);
        const std::int64_t top_ns = upwards ? *window_start : *window_end;
        const std::int64_t bottom_ns = upwards ? *window_end : *window_start;
        const core::StepEnvelope envelope{*from_low,
                                          *from_high,
                                          *to_low,
                                          *to_high,
                                          core::first_at_or_after(rows, top_ns),
                                          core::first_at_or_after(rows, bottom_ns)};
        {
            py::gil_scoped_release release;
            inside = core::count_inside_step_envelope(values, envelope);
        }
        total = values.size();
    } else {
        if (samples && t_start) judged = label_slice(signal, t_start, py::none());
        std::tie(inside, total) =
            step_count_with_pandas(judged, from_value, to_value, top_switch, bottom_switch);
    }

    const double ratio = static_cast<double>(inside) / static_cast<double>(total);
    if (below_strictness(ratio, strictness)) {
        py::object name = judged.attr(KRV_NAME("name"));
        py::setattr(result, KRV_NAME("msg"),
                    py::str(core::step_failure_message(
                        py::str("{}").format(name).cast<std::string>(), percent_text(ratio, 2),
                        py::str(percent_text(strictness, 2)).cast<std::string>())));
        py::setattr(result, KRV_NAME("result"), py::bool_(false));
    } else {
        py::setattr(result, KRV_NAME("msg"), py::str(std::string(core::kStepPassMessage)));
        py::setattr(result, KRV_NAME("result"), py::bool_(true));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Assertion functions. pytest's __tracebackhide__ marks Python frames; these
// functions run no Python frame of their own, so there is nothing to hide.

void assert_analysis(py::object result, py::object expectation) {
    if (!is_instance(result, global(KRV_NAME("AnalysisResult")))) {
        pyglue::raise(PyExc_TypeError, texts::kNotAnalysisResult);
    }
    // With assertions disabled (python -O) nothing is compared.
    static py::handle sys_flags = pyglue::keep_forever(py::module_::import("sys").attr("flags"));
    if (pyglue::truthy(sys_flags.attr("optimize"))) return;
    if (!pyglue::truthy(rich_compare(result, expectation, Py_EQ))) {
        // The message as the exception's one argument, whatever its type.
        py::object msg = result.attr(KRV_NAME("msg"));
        PyObject* error = PyObject_CallOneArg(PyExc_AssertionError, msg.ptr());
        if (error == nullptr) throw py::error_already_set();
        PyErr_SetObject(PyExc_AssertionError, error);
        Py_DECREF(error);
        throw py::error_already_set();
    }
}

// The analysis function as the companion package holds it at this moment.
py::object package_function(py::handle name) {
    return global(KRV_NAME("korvane")).attr(KRV_NAME("test")).attr(KRV_NAME("signals")).attr(name);
}

void assert_verdict(py::handle analysis) {
    global(KRV_NAME("assert_analysis"))(analysis, py::bool_(true));
}

void assert_is_step(py::object signal, py::object from_value, py::object to_value, py::object at_t,
                    py::object during, py::object strictness, py::object find_start) {
    assert_verdict(package_function(KRV_NAME("is_step"))(signal, from_value, to_value, at_t, during,
                                                         strictness, find_start));
}

void assert_is_constant(py::object signal, py::object at_value, py::object during,
                        py::object strictness) {
    assert_verdict(package_function(KRV_NAME("is_constant"))(signal, at_value, during, strictness));
}

void assert_is_first_order(py::object signal, py::object time_constant, py::object init_value,
                           py::object final_value, py::object tol, py::object during,
                           py::object strictness, py::object time_tol) {
    assert_verdict(package_function(KRV_NAME("is_first_order"))(
        signal, time_constant, init_value, final_value, tol, during, strictness, time_tol));
}

void assert_follows_reference(py::object signal, py::object ref_signal, py::object tol,
                              py::object during, py::object strictness, py::object time_tol) {
    assert_verdict(package_function(KRV_NAME("follows_reference"))(signal, ref_signal, tol, during,
                                                                   strictness, time_tol));
}

void assert_is_ramp(py::object signal, py::object slope, py::object tol, py::object during,
                    py::object strictness, py::object time_tol) {
    assert_verdict(
        package_function(KRV_NAME("is_ramp"))(signal, slope, tol, during, strictness, time_tol));
}

// ===========================================================================
// Step-response measurement: StepInfo and stepinfo
//
// The core (core/step_response.hpp) measures the samples of the evaluated
// part as float64: the first samples beyond the rise levels, the last entry
// into the settling band, the extremes with their first positions and the
// mean of the steady-state window. What goes into the record (sample values,
// time labels, Durspan values and the arithmetic between them) is made from
// the signal's own objects, so it holds what pandas itself gives. Each of
// the four measurement groups is guarded: an Exception in it, or a
// measurement the core could not make, becomes a warning and substitutes.
// ===========================================================================

namespace step_measurement {

using namespace pybind11::literals;

constexpr const char* kFields[] = {
    "signal",         "evaluate_from_time",
    "initial_value",  "final_value",
    "rise_start",     "rise_end",
    "rise_time",      "rise_time_thresholds",
    "rise_time_thresholds_abs",
    "settling_time",  "settling_time_threshold",
    "settling_time_thresholds_abs",
    "overshoot",      "overshoot_abs",
    "undershoot",     "undershoot_abs",
    "peak",           "peak_time",
    "low_peak",       "low_peak_time",
    "ss_duration",    "ss_average",
    "ss_ripple_abs",  "ss_ripple_high",
    "ss_ripple_high_time",
    "ss_ripple_low",  "ss_ripple_low_time",
};

constexpr const char* kRiseProblem = "Problem finding rise time: ";
constexpr const char* kSettlingProblem = "Problem finding settling time: ";
constexpr const char* kPeakProblem = "Problem finding peak and overshoot: ";
constexpr const char* kRippleProblem = "Problem finding ripple: ";
constexpr const char* kEarlySteadyState =
    "Steady state is configured to start before the settling time. Consider changing 'ss_during'";
constexpr const char* kNotNumbers = "The samples of the signal should be numbers.";
constexpr const char* kIntegersTooLarge =
    "Integer samples beyond 2**53 cannot be measured exactly as float64.";

// What a measurement that could not be made stores instead.
constexpr long kMissing = 999999999;

py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object divide(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
bool less(py::handle a, py::handle b) { return pyglue::truthy(rich_compare(a, b, Py_LT)); }

double as_double(py::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

std::string format_text(py::handle value) { return py::str("{}").format(value).cast<std::string>(); }

void warn(const std::string& text) { global(KRV_NAME("warnings")).attr("warn")(py::str(text)); }

// A measurement the core could not make; ends its group as an exception would.
struct MeasurementFailed {
    std::string text;
};

template <typename T>
const T& value_or_fail(const core::Measured<T>& measured) {
    if (!measured.ok()) throw MeasurementFailed{measured.error()};
    return measured.value();
}

// Runs one guarded group; the text of what ended it, if anything did.
// Anything that is not an Exception (KeyboardInterrupt, SystemExit) passes.
template <typename Body>
std::optional<std::string> guarded(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::str(error.value()).cast<std::string>();
    } catch (const MeasurementFailed& failed) {
        return failed.text;
    }
}

// The samples of a Series as contiguous float64 for the core, and its own
// value array (the record takes sample values from there, so they keep the
// Series' type). Integers beyond 2**53 do not convert exactly and are
// refused rather than measured wrongly.
struct Samples {
    py::object values;
    py::array floats;
    std::span<const double> span;
    bool float64;  // the core's mean is then pandas' to the last bit
};

Samples samples_of(py::handle series) {
    py::object values = series.attr("to_numpy")();
    const auto length = static_cast<std::size_t>(py::len(series));
    if (std::optional<pyglue::Float64Samples> exact = pyglue::float64_samples(series, length)) {
        const bool float64 = py::isinstance<py::array>(values) &&
                             py::dtype::of<double>().equal(py::reinterpret_borrow<py::array>(values).dtype());
        return Samples{values, exact->owner, exact->values, float64};
    }
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'i' || kind == 'u') pyglue::raise(PyExc_TypeError, kIntegersTooLarge);
        if (kind != 'O') pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    // Objects and nullable numbers: as floats when every value is one.
    py::object numpy = global(KRV_NAME("np"));
    PyObject* converted = nullptr;
    {
        py::object to_numpy = series.attr("to_numpy");
        py::dict kwargs;
        kwargs["dtype"] = numpy.attr("float64");
        kwargs["na_value"] = numpy.attr("nan");
        converted = PyObject_Call(to_numpy.ptr(), py::tuple().ptr(), kwargs.ptr());
    }
    if (converted == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    auto floats = py::array_t<double, py::array::c_style>::ensure(py::reinterpret_steal<py::object>(converted));
    if (!floats || floats.ndim() != 1 || static_cast<std::size_t>(floats.shape(0)) != length) {
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    const std::span<const double> span(floats.data(), length);
    return Samples{values, floats, span, false};
}

// A stretch of the signal: the positions [offset, offset + span.size()) of
// `index` and `values`, and their samples.
struct Stretch {
    py::object series;
    py::object index;
    const Samples* samples;
    std::size_t offset;
    std::size_t length;
    // The nanosecond ticks of `index`, when they were read: a label is then
    // the Timedelta of its tick, what index[k] gives, for half the cost.
    py::object ticks = py::none();

    py::object label(std::size_t k) const {
        const auto position = static_cast<Py_ssize_t>(offset + k);
        if (ticks.is_none()) return item(index, position);
        py::object tick = steal(PySequence_GetItem(ticks.ptr(), position));
        return global(KRV_NAME("pd")).attr(KRV_NAME("Timedelta"))(tick);
    }
    // The last label; the host's IndexError on an empty stretch.
    py::object last_label() const {
        if (length == 0) return item(label_slice(index, py::int_(0), py::int_(0)), -1);
        return label(length - 1);
    }
    py::object value(std::size_t k) const { return item(samples->values, static_cast<Py_ssize_t>(offset + k)); }
    std::span<const double> span() const { return samples->span.subspan(offset, length); }
    // The stretch as a Series, for pandas' own mean of other dtypes.
    py::object as_series() const {
        if (offset == 0 && length == static_cast<std::size_t>(py::len(series))) return series;
        return series.attr("iloc")[py::slice(static_cast<Py_ssize_t>(offset),
                                             static_cast<Py_ssize_t>(offset + length), 1)];
    }
};

// The nanoseconds of a time span given as a window bound, when it is one.
std::optional<std::int64_t> span_nanoseconds(py::handle bound) {
    if (!is_instance(bound, global(KRV_NAME("pd")).attr("Timedelta"))) return std::nullopt;
    py::object value = bound.attr("value");
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    return value.cast<std::int64_t>();
}

// Whether the index never goes down. pandas keeps the answer with the
// lookup engine of an index it has searched before; for a fresh index it
// would build that engine first, which costs more than looking at the ticks.
// An index does not change (pandas' engine relies on that too), so the
// answer is kept for as long as the index lives: measuring one capture
// again reads its ticks no more.
bool sorted_index(py::handle index, std::span<const std::int64_t> ticks) {
    static auto* const known = new pyglue::IdentityMemo<bool>();  // lives as long as the module
    if (std::optional<bool> ascending = known->find(index)) return *ascending;
    py::object cache = pyglue::getattr_or_null(index, KRV_NAME("_cache"));
    if (cache && PyDict_Check(cache.ptr())) {
        PyObject* engine = PyDict_GetItemWithError(cache.ptr(), KRV_NAME("_engine").ptr());
        if (engine != nullptr) return pyglue::truthy(index.attr("is_monotonic_increasing"));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    bool ascending = false;
    {
        py::gil_scoped_release unlocked;
        ascending = core::ticks_ascending(ticks);
    }
    known->remember(index, ascending);
    return ascending;
}

py::object stepinfo(py::object signal, py::object settling_time_threshold, py::object settling_time_threshold_abs,
                    py::object rise_time_thresholds, py::object ss_during, py::object initial_value_override,
                    py::object final_value_override, py::object evaluate_from_time) {
    py::object td = global(KRV_NAME("td"));

    // 1.-3. The signal and its evaluated part, from the evaluation start on.
    signal = captured(signal);
    evaluate_from_time = evaluate_from_time.is_none() ? item(signal.attr("index"), 0) : td(evaluate_from_time);
    py::object start = td(evaluate_from_time);

    // A sorted nanosecond index is sliced by position, as pandas' label
    // slice would cut it; any other index is sliced by pandas itself.
    py::object index = signal.attr("index");
    std::optional<pyglue::TimeTicks> ticks;
    if (py::isinstance<py::dtype>(index.attr("dtype")) &&
        py::dtype("m8[ns]").equal(py::reinterpret_borrow<py::dtype>(index.attr("dtype")))) {
        ticks = pyglue::time_ticks(index);
        if (ticks && !sorted_index(index, ticks->ticks)) ticks.reset();
    }
    std::optional<std::int64_t> start_ns = ticks ? span_nanoseconds(start) : std::nullopt;
    py::object eval_series = signal;
    std::size_t eval_offset = 0;
    if (start_ns) {
        eval_offset = core::label_range(ticks->ticks, start_ns, std::nullopt).begin;
    } else {
        eval_series = label_slice(signal, start, py::none());
        index = eval_series.attr("index");
        ticks.reset();
    }
    const std::size_t eval_length = static_cast<std::size_t>(py::len(index)) - eval_offset;

    // 4.-7. Initial and final value, the settling band and the rise levels.
    py::object initial_value = initial_value_override;
    py::object final_value = final_value_override;
    if (initial_value.is_none() || final_value.is_none()) {
        py::object iloc = eval_series.attr("iloc");
        // Past the last sample when the evaluated part is empty: pandas'
        // IndexError, as reading its first sample gives.
        const auto first = static_cast<Py_ssize_t>(eval_length ? eval_offset : py::len(index));
        if (initial_value.is_none()) initial_value = item(iloc, first);
        if (final_value.is_none()) final_value = item(iloc, eval_length ? -1 : first);
    }
    py::object init_final_range = subtract(final_value, initial_value);
    const bool is_negative = less(init_final_range, py::int_(0));

    py::tuple settling_time_thresholds_abs;
    if (!settling_time_threshold_abs.is_none()) {
        settling_time_thresholds_abs = py::make_tuple(subtract(final_value, settling_time_threshold_abs),
                                                      add(final_value, settling_time_threshold_abs));
    } else {
        py::object p = divide(settling_time_threshold, py::float_(100.0));
        py::object low = add(initial_value, multiply(init_final_range, subtract(py::int_(1), p)));
        py::object high = add(initial_value, multiply(init_final_range, add(py::int_(1), p)));
        settling_time_thresholds_abs = is_negative ? py::make_tuple(high, low) : py::make_tuple(low, high);
    }
    py::tuple rise_time_thresholds_abs =
        py::make_tuple(multiply(item(rise_time_thresholds, 0), init_final_range),
                       multiply(item(rise_time_thresholds, 1), init_final_range));

    const Samples samples = samples_of(eval_series);
    const py::object tick_array = ticks ? py::object(ticks->owner) : py::none();
    const Stretch evaluated{eval_series, index, &samples, eval_offset, eval_length, tick_array};
    std::optional<core::EvaluatedPart> part;
    auto scan_part = [&](double band_low, double band_high) {
        py::gil_scoped_release unlocked;
        part.emplace(evaluated.span(), band_low, band_high);
    };
    py::object utils = global(KRV_NAME("utils"));

    // 8. Rise: the first samples beyond the two levels, in the step's direction.
    py::object rise_start, rise_end, rise_time;
    const auto rise_problem = guarded([&] {
        py::object rise_start_value = add(initial_value, item(rise_time_thresholds_abs, 0));
        py::object rise_end_value = add(initial_value, item(rise_time_thresholds_abs, 1));
        // Each level as the band (v, v) the region search takes.
        const Py_ssize_t side = is_negative ? 0 : 1;
        const double start_level = as_double(item(utils.attr("validate_range")(rise_start_value), side));
        const double end_level = as_double(item(utils.attr("validate_range")(rise_end_value), side));
        const std::string name = format_text(eval_series.attr("name"));
        const std::string start_text = format_text(rise_start_value);
        const std::string end_text = format_text(rise_end_value);
        std::optional<core::Measured<core::RisePositions>> rise;
        {
            py::gil_scoped_release unlocked;
            rise = core::measure_rise(evaluated.span(), is_negative, start_level, end_level,
                                      core::RiseTexts{name, start_text, end_text});
        }
        const core::RisePositions& at = value_or_fail(*rise);
        rise_start = td(evaluated.label(at.start), "alias"_a = py::none());
        rise_end = td(evaluated.label(at.end), "alias"_a = py::none());
        rise_time = subtract(rise_end, rise_start);
    });
    if (rise_problem) {
        warn(kRiseProblem + *rise_problem);
        rise_start = rise_end = rise_time = evaluated.last_label();
    }

    // 9. Settling: to the last entry into the band, from the first evaluated time.
    py::object settling_time;
    const auto settling_problem = guarded([&] {
        py::object band = utils.attr("validate_range")(settling_time_thresholds_abs);
        scan_part(as_double(item(band, 0)), as_double(item(band, 1)));
        const std::size_t entry = value_or_fail(part->settling());
        settling_time = subtract(evaluated.label(entry), evaluated.label(0));
    });
    if (settling_problem) {
        warn(kSettlingProblem + *settling_problem);
        settling_time = subtract(evaluated.last_label(), evaluated.label(0));
    }

    // 10. Peak and overshoot over the whole evaluated part.
    py::object peak, peak_time, low_peak, low_peak_time, overshoot, overshoot_abs, undershoot, undershoot_abs;
    const auto peak_problem = guarded([&] {
        if (!part) scan_part(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
        const core::PeakPositions at = value_or_fail(part->peak(is_negative));
        peak = evaluated.value(at.peak);
        peak_time = evaluated.label(at.peak);
        low_peak = evaluated.value(at.low_peak);
        low_peak_time = evaluated.label(at.low_peak);
        overshoot_abs = subtract(peak, final_value);
        overshoot = divide(multiply(py::int_(100), overshoot_abs), init_final_range);
        undershoot_abs = subtract(initial_value, low_peak);
        undershoot = divide(multiply(py::int_(100), undershoot_abs), init_final_range);
    });
    if (peak_problem) {
        peak = py::int_(kMissing);
        peak_time = evaluated.last_label();
        low_peak = py::int_(-kMissing);
        low_peak_time = peak_time;
        overshoot_abs = overshoot = undershoot_abs = undershoot = py::int_(kMissing);
        warn(kPeakProblem + *peak_problem);
    }

    // 11.-12. The steady-state window.
    py::object ss_duration;
    if (!ss_during.is_none()) {
        if (!PyList_Check(ss_during.ptr()) && !PyTuple_Check(ss_during.ptr())) {
            pyglue::raise(PyExc_Exception, texts::kDuring);
        }
        py::object eval_index = eval_offset == 0 ? index : label_slice(index, py::int_(eval_offset), py::none());
        ss_duration = utils.attr("validate_range")(ss_during, eval_index, "type_cast"_a = td, "limit"_a = true);
        if (less(item(ss_duration, 0), add(evaluated.label(0), settling_time))) warn(kEarlySteadyState);
    } else {
        // Starts at the settling instant itself, so never before it.
        ss_duration = py::make_tuple(add(settling_time, evaluated.label(0)), evaluated.last_label());
    }
    py::object window_start = item(ss_duration, 0);
    py::object window_end = item(ss_duration, 1);

    // 13. The average over the window, both ends included.
    std::optional<Samples> window_samples;
    std::optional<Stretch> window;
    std::optional<core::SteadyState> steady;
    std::optional<std::int64_t> window_start_ns = ticks ? span_nanoseconds(window_start) : std::nullopt;
    std::optional<std::int64_t> window_end_ns = ticks ? span_nanoseconds(window_end) : std::nullopt;
    if (window_start_ns && window_end_ns) {
        const core::PositionRange range =
            core::label_range(ticks->ticks.subspan(eval_offset), window_start_ns, window_end_ns);
        window.emplace(Stretch{eval_series, index, &samples, eval_offset + range.begin, range.end - range.begin,
                               tick_array});
        if (!part) scan_part(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
        py::gil_scoped_release unlocked;
        steady = part->steady_state(range.begin, range.end);
    } else {
        py::object eval_part = eval_offset == 0 ? eval_series : evaluated.as_series();
        py::object window_series = label_slice(eval_part, window_start, window_end);
        window_samples.emplace(samples_of(window_series));
        window.emplace(Stretch{window_series, window_series.attr("index"), &*window_samples, 0,
                               window_samples->span.size()});
        py::gil_scoped_release unlocked;
        steady = core::measure_steady_state(window->span());
    }
    py::object ss_average = window->samples->float64 ? global(KRV_NAME("np")).attr("float64")(steady->mean)
                                                     : window->as_series().attr("mean")();

    // 14. Ripple: the highest and lowest sample of the window.
    py::object ss_ripple_abs, ss_ripple_high, ss_ripple_high_time, ss_ripple_low, ss_ripple_low_time;
    const auto ripple_problem = guarded([&] {
        const core::RipplePositions& at = value_or_fail(steady->ripple);
        ss_ripple_high = window->value(at.high);
        ss_ripple_high_time = window->label(at.high);
        ss_ripple_low = window->value(at.low);
        ss_ripple_low_time = window->label(at.low);
        ss_ripple_abs = steal(PyNumber_Absolute(subtract(ss_ripple_high, ss_ripple_low).ptr()));
    });
    if (ripple_problem) {
        ss_ripple_high = py::int_(kMissing);
        // A window without a sample has no last time: its end stands in.
        ss_ripple_high_time = window->length ? window->last_label() : window_end;
        ss_ripple_low = py::int_(kMissing);
        ss_ripple_low_time = ss_ripple_high_time;
        ss_ripple_abs = multiply(divide(subtract(ss_ripple_high, ss_ripple_low), ss_average), py::int_(100));
        warn(kRippleProblem + *ripple_problem);
    }

    // 15.
    return global(KRV_NAME("StepInfo"))(
        signal, evaluate_from_time, initial_value, final_value, rise_start, rise_end, rise_time,
        rise_time_thresholds, rise_time_thresholds_abs, settling_time, settling_time_threshold,
        settling_time_thresholds_abs, overshoot, overshoot_abs, undershoot, undershoot_abs, peak, peak_time,
        low_peak, low_peak_time, ss_duration, ss_average, ss_ripple_abs, ss_ripple_high, ss_ripple_high_time,
        ss_ripple_low, ss_ripple_low_time);
}

// class StepInfo: a plain class made an attrs record of 27 required fields.
py::object make_step_info(py::module_& m) {
    py::object attr = m.attr("attr");
    py::dict ns;
    for (const char* field : kFields) ns[field] = attr.attr("ib")();
    py::object object_class = py::module_::import("builtins").attr("object");
    py::object cls = pyglue::make_class(py::type::of(object_class), "StepInfo", py::make_tuple(object_class), m, ns);
    return attr.attr("s")(cls);
}

void define(py::module_& m) {
    m.attr("StepInfo") = make_step_info(m);
    pyglue::def_fast_function<8>(
        m, {"stepinfo", {"signal", "settling_time_threshold", "settling_time_threshold_abs",
                         "rise_time_thresholds", "ss_during", "initial_value_override",
                         "final_value_override", "evaluate_from_time"}},
        &stepinfo);
}

}  // namespace step_measurement

}  // namespace

PYBIND11_MODULE(impl, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    g_module = m.inc_ref();

    // Load, in order of binding.
    pyglue::import_from(m, "builtins", "zip");
    pyglue::import_from(m, "builtins", "str");
    pyglue::import_from(m, "builtins", "next");
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    m.attr("pd") = py::module_::import("pandas");
    m.attr("durspan") = py::module_::import("korvane.types.durspan");
    m.attr("td") = m.attr("durspan").attr("Durspan");
    py::module_::import("korvane.test");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("check_if_internal_capture") =
        py::module_::import("korvane.test").attr("check_if_internal_capture");
    m.attr("utils") = py::module_::import("korvane.utils");
    m.attr("plotting") = py::module_::import("korvane.utils.plotting");
    // The package is still initialising when it loads this module; nothing
    // is read from it here.
    py::module_::import("korvane.test.signals");
    m.attr("korvane") = py::module_::import("korvane");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("textwrap") = py::module_::import("textwrap");
    m.attr("collections") = py::module_::import("collections");
    m.attr("itertools") = py::module_::import("itertools");
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("np") = py::module_::import("numpy");
    m.attr("logging") = py::module_::import("logging");
    m.attr("attr") = py::module_::import("attr");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    // Definitions, in order.
    const py::object none = py::none();
    const py::object one = py::int_(1);
    const py::object zero = py::int_(0);
    const py::object no = py::bool_(false);
    const py::object yes = py::bool_(true);
    pyglue::def_fast_function<1>(m, {"_float", {"td_val"}}, &float_of_span);
    pyglue::def_fast_function<1>(m, {"_get_func_with_args_str", {"frame"}}, &title_of_frame);
    pyglue::def_fast_function<2>(m, {"_calc_transition_region", {"from_range", "to_range"}},
                                 &calc_transition_region);
    m.attr("AnalysisResult") = make_analysis_result(m);
    pyglue::def_fast_function<2>(m, {"assert_analysis", {"result", "expectation"}}, &assert_analysis);
    pyglue::def_fast_function<6>(
        m, {"find", {"signal", "region", "value", "from_region", "during", "alias"}, {none, none, none}},
        &find);
    pyglue::def_fast_function<6>(
        m, {"find_all_slow", {"signal", "region", "value", "from_region", "during", "only_first_index"},
            {none, none, no}, false, false, "This is mostly only used for real-time wait_until function"},
        &find_all_slow);
    pyglue::def_fast_function<5>(
        m, {"find_all", {"signal", "region", "value", "from_region", "during"}, {none, none}}, &find_all);
    pyglue::def_fast_function<5>(
        m, {"find_edges", {"signal", "value", "rising", "falling", "during"}, {no, no, none}}, &find_edges);
    // The judging functions, the assertion wrappers, StepInfo and stepinfo
    // follow here, in that order.
    pyglue::def_fast_function<4>(
        m, {"is_constant", {"signal", "at_value", "during", "strictness"}, {none, one}}, &is_constant);
    pyglue::def_fast_function<8>(
        m, {"is_first_order", {"signal", "time_constant", "init_value", "final_value", "tol", "during",
                               "strictness", "time_tol"}, {zero}},
        &is_first_order);
    pyglue::def_fast_function<7>(
        m, {"is_step", {"signal", "from_value", "to_value", "at_t", "during", "strictness", "find_start"},
            {none, one, yes}},
        &is_step);
    pyglue::def_fast_function<6>(
        m, {"is_ramp", {"signal", "slope", "tol", "during", "strictness", "time_tol"}, {none, one, zero}},
        &is_ramp);
    pyglue::def_fast_function<6>(
        m, {"follows_reference", {"signal", "ref_signal", "tol", "during", "strictness", "time_tol"},
            {none, one, zero}},
        &follows_reference);
    pyglue::def_fast_function<6>(
        m, {"_follows_reference", {"signal", "ref_signal", "tol", "strictness", "result", "time_tol"}, {zero}},
        &follows_reference_core);
    g_follows_reference = pyglue::keep_forever(m.attr("_follows_reference"));
    pyglue::def_fast_function<7>(
        m, {"assert_is_step", {"signal", "from_value", "to_value", "at_t", "during", "strictness",
                               "find_start"}, {none, one, yes}},
        &assert_is_step);
    pyglue::def_fast_function<4>(
        m, {"assert_is_constant", {"signal", "at_value", "during", "strictness"}, {none, one}},
        &assert_is_constant);
    pyglue::def_fast_function<8>(
        m, {"assert_is_first_order", {"signal", "time_constant", "init_value", "final_value", "tol",
                                      "during", "strictness", "time_tol"}, {zero}},
        &assert_is_first_order);
    pyglue::def_fast_function<6>(
        m, {"assert_follows_reference", {"signal", "ref_signal", "tol", "during", "strictness", "time_tol"},
            {none, one, zero}},
        &assert_follows_reference);
    pyglue::def_fast_function<6>(
        m, {"assert_is_ramp", {"signal", "slope", "tol", "during", "strictness", "time_tol"},
            {none, one, zero}},
        &assert_is_ramp);
    step_measurement::define(m);
}
