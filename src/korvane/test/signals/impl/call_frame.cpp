// Analysis call frame of korvane.test.signals.impl: the steps that come
// before each analysis function's own work, in the order the functions run
// them (the capture check and the forms of a capture it reads are in
// capture_forms.cpp). The searches use the capture check, the value band and
// the window;
// the argument checks, the title, the result and the window record serve the
// judging functions. Also the module functions _float and
// _get_func_with_args_str.
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "analysis.hpp"
#include "core/time_ticks.hpp"
#include "pyglue/memo.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace {

py::object scalar_of(py::handle x);

py::object numpy_type(const char* name) {
    static py::handle numpy = pyglue::keep_forever(py::module_::import("numpy"));
    return numpy.attr(name);
}

// float(x), or beyond the float range the infinity of x's sign. A Decimal
// NaN, signalling or not, is NaN.
py::object float_or_infinity(py::handle x) {
    static py::handle decimal_class =
        pyglue::keep_forever(py::module_::import("decimal").attr("Decimal"));
    if (is_instance(x, decimal_class) &&
        pyglue::truthy(pyglue::call_method(x, PYGLUE_NAME("is_nan")))) {
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    return py::float_(pyglue::to_double_or_infinity(x));
}

}  // namespace

std::optional<py::object> real_number(py::handle x) {
    PyObject* obj = x.ptr();
    if (PyFloat_CheckExact(obj) || PyBool_Check(obj)) return py::reinterpret_borrow<py::object>(x);
    // numpy's float64 (a float subclass) computes as numpy does, which
    // warns where Python's float arithmetic overflows quietly to inf.
    if (PyFloat_Check(obj)) return py::float_(PyFloat_AS_DOUBLE(obj));
    // A 0-d array holds one number: its scalar.
    if (py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 0) {
        return real_number(pyglue::steal(PyObject_GetItem(obj, py::tuple().ptr())));
    }
    if (PyLong_Check(obj)) return pyglue::int_within_float_range(x);
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || obj == Py_None) return std::nullopt;
    // numpy's scalars compute in their own width: a uint8 0 - 10 wraps round
    // to 246.
    if (is_instance(x, numpy_type("bool_"))) return py::bool_(pyglue::truthy(x));
    if (is_instance(x, numpy_type("integer"))) {
        // numpy's time spans are integers of their unit, not numbers.
        if (is_instance(x, numpy_type("timedelta64"))) return std::nullopt;
        return pyglue::steal(PyNumber_Index(obj));
    }
    static py::handle real_class =
        pyglue::keep_forever(py::module_::import("numbers").attr("Real"));
    static py::handle decimal_class =
        pyglue::keep_forever(py::module_::import("decimal").attr("Decimal"));
    if (is_instance(x, numpy_type("floating")) || is_instance(x, real_class) ||
        is_instance(x, decimal_class)) {
        return float_or_infinity(x);
    }
    return std::nullopt;
}

py::object within_float_range(py::handle x) {
    std::optional<py::object> number = real_number(x);
    return number ? *number : py::reinterpret_borrow<py::object>(x);
}

// The pair `band` with `read` applied to both ends: the band itself when
// neither end changed, else a new tuple.
template <class Read>
py::object band_with_ends_read(py::handle band, Read read) {
    py::object low = item(band, 0);
    py::object high = item(band, 1);
    py::object read_low = read(low);
    py::object read_high = read(high);
    if (read_low.is(low) && read_high.is(high)) return py::reinterpret_borrow<py::object>(band);
    return py::make_tuple(read_low, read_high);
}

py::object band_within_float_range(py::handle band) {
    return band_with_ends_read(band, within_float_range);
}

namespace {

bool is_nan(py::handle number) {
    return PyFloat_Check(number.ptr()) && std::isnan(PyFloat_AS_DOUBLE(number.ptr()));
}

[[noreturn]] void refuse_number(PyObject* kind, const char* name, py::handle x,
                                const char* wanted) {
    pyglue::raise(kind, py::str("{} should be {}, got {}.").format(name, wanted, pyglue::repr(x)));
}

}  // namespace

py::object checked_number(py::handle x, const char* name, NumberRule rule) {
    std::optional<py::object> number = real_number(x);
    // A text, a missing value, an array of numbers (even of one) or any other
    // object is no number.
    if (!number) refuse_number(PyExc_TypeError, name, x, "a number");
    if (!rule.nan_allowed && is_nan(*number)) refuse_number(PyExc_ValueError, name, x, "a number");
    if (!rule.negative_allowed && pyglue::compare(*number, py::int_(0), Py_LT)) {
        refuse_number(PyExc_ValueError, name, x, "a number not below 0");
    }
    return *number;
}

namespace {

// A judgement compares the samples with numbers: after their reading
// (analysed_signal) they are numpy's bools, integers or floats, or no
// numbers at all (texts, times, other objects), which pandas would refuse
// only midway, or not at all.
void refuse_samples_not_numbers(py::handle series, const char* text) {
    py::object dtype = series.attr(PYGLUE_NAME("dtype"));
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return;
    }
    pyglue::raise(PyExc_TypeError, text);
}

}  // namespace

// Whether a number is NaN or infinite.
bool not_finite(py::handle number) {
    return PyFloat_Check(number.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(number.ptr()));
}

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

// 0 or more; NaN is no time constant.
py::object checked_time_constant(py::handle time_constant) {
    std::optional<py::object> number = real_number(time_constant);
    if (!number || is_nan(*number) || pyglue::compare(*number, py::int_(0), Py_LT)) {
        pyglue::raise(PyExc_ValueError, texts::kTimeConstant);
    }
    return *number;
}

// 0 <= strictness <= 1, both ends allowed; NaN fails both comparisons.
py::object checked_strictness(py::handle strictness) {
    std::optional<py::object> number = real_number(strictness);
    if (!number || !pyglue::compare(py::int_(0), *number, Py_LE) ||
        !pyglue::compare(*number, py::int_(1), Py_LE)) {
        pyglue::raise(PyExc_ValueError, texts::kStrictness);
    }
    return *number;
}

// is_step takes any share, but a NaN one would let every share pass.
py::object checked_step_strictness(py::handle strictness) {
    std::optional<py::object> number = real_number(strictness);
    if (!number || is_nan(*number)) pyglue::raise(PyExc_ValueError, texts::kStrictness);
    return *number;
}

py::object time_tol_seconds(py::object time_tol) {
    static py::handle datetime_span =
        pyglue::keep_forever(py::module_::import("datetime").attr("timedelta"));
    py::object timedelta_class = g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("Timedelta"));
    py::object span = scalar_of(time_tol);
    if (is_instance(span, timedelta_class) || is_instance(span, datetime_span)) {
        return pyglue::call_method(span, PYGLUE_NAME("total_seconds"));
    }
    // numpy's time spans of any unit (NaT as NaN, which the check refuses).
    // Years and months, or spans without a unit, have no seconds: refused
    // as any other object that is no time tolerance.
    if (is_instance(span, numpy_type("timedelta64"))) {
        py::object seconds = numpy_type("timedelta64")(1, "s");
        PyObject* ratio = PyNumber_TrueDivide(span.ptr(), seconds.ptr());
        if (ratio == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return time_tol;
        }
        return py::float_(pyglue::to_double(pyglue::steal(ratio)));
    }
    return time_tol;
}

// NaN and infinity give no window of rows.
py::object checked_time_tol(py::handle time_tol, TimeTolText text) {
    std::optional<py::object> number = real_number(time_tol);
    if (!number || not_finite(*number) || pyglue::compare(*number, py::int_(0), Py_LT)) {
        pyglue::raise(PyExc_ValueError,
                      text == TimeTolText::Argument ? texts::kTimeTolArgument : texts::kTimeTol);
    }
    return *number;
}

// The companion capture check: what comes back is the signal analysed.
py::object captured(py::handle signal) {
    return g_module.global(PYGLUE_NAME("check_if_internal_capture"))(signal);
}

py::object validate_range() {
    return g_module.global(PYGLUE_NAME("utils")).attr(PYGLUE_NAME("validate_range"));
}

namespace {

// A 0-d array's one value (its scalar); anything else as it is.
py::object scalar_of(py::handle x) {
    if (py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 0) {
        return pyglue::steal(PyObject_GetItem(x.ptr(), py::tuple().ptr()));
    }
    return py::reinterpret_borrow<py::object>(x);
}

bool is_pair(py::handle x) {
    return (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) && length_of(x) == 2;
}

// The band argument as the range validator takes it: a 0-d array, alone or
// as an end of a pair, as its number.
py::object band_argument(py::handle band) {
    return is_pair(band) ? band_with_ends_read(band, scalar_of) : scalar_of(band);
}

constexpr const char* kNoTime = "{} should be a time span or a number of seconds, got {!r}.";

[[noreturn]] void refuse_time(PyObject* kind, const char* name, py::handle given) {
    pyglue::raise(kind, py::str(kNoTime).format(name, given));
}

bool is_boolean(py::handle x) {
    return PyBool_Check(x.ptr()) || is_instance(x, numpy_type("bool_"));
}

// A time span of another class (numpy's, datetime's, pandas' of another
// unit) as a pandas Timedelta of nanoseconds; one beyond what nanoseconds
// hold is the latest or the earliest time span, an open end, as a number
// of seconds beyond them is.
py::object span_in_nanoseconds(py::handle span, const char* name, py::handle given) {
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    py::object td = g_module.global(PYGLUE_NAME("td"));
    py::object read;
    try {
        read = pandas.attr(PYGLUE_NAME("Timedelta"))(span);
    } catch (py::error_already_set& error) {
        // numpy's years and months have no fixed length.
        if (!error.matches(PyExc_ValueError)) throw;
        refuse_time(PyExc_ValueError, name, given);
    }
    if (read.is(pandas.attr(PYGLUE_NAME("NaT")))) return read;
    try {
        return read.attr("as_unit")("ns");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
        const bool negative = pyglue::compare(read, pandas.attr(PYGLUE_NAME("Timedelta"))(0), Py_LT);
        return td(td.attr(negative ? "min" : "max"));
    }
}

}  // namespace

py::object time_end(py::handle given, const char* name) {
    static py::handle datetime_span =
        pyglue::keep_forever(py::module_::import("datetime").attr("timedelta"));
    py::object end = scalar_of(given);
    PyObject* obj = end.ptr();
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    // A missing end is the range validator's to refuse, as NaN and NaT are;
    // NA is NaT (None may mean a default where one is read).
    if (obj == Py_None) return end;
    if (end.is(pandas.attr("NA"))) return pandas.attr(PYGLUE_NAME("NaT"));
    if (end.is(pandas.attr(PYGLUE_NAME("NaT")))) return end;
    if (is_boolean(end)) refuse_time(PyExc_TypeError, name, given);
    // Python's own ints and floats are the validator's to read (beyond what
    // a time span holds, an open end).
    if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj)) return end;
    if (PyUnicode_Check(obj)) {
        // numpy's texts as Python's: a Durspan reads only the latter.
        py::object text = PyUnicode_CheckExact(obj) ? end : pyglue::str(end);
        try {
            g_module.global(PYGLUE_NAME("td"))(text);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
            refuse_time(PyExc_ValueError, name, given);
        }
        return text;
    }
    py::object timedelta_class = pandas.attr(PYGLUE_NAME("Timedelta"));
    if (is_instance(end, timedelta_class)) {
        if (pyglue::compare(end.attr("unit"), py::str("ns"), Py_EQ)) return end;
        return span_in_nanoseconds(end, name, given);
    }
    if (is_instance(end, numpy_type("timedelta64")) || is_instance(end, datetime_span)) {
        return span_in_nanoseconds(end, name, given);
    }
    if (std::optional<py::object> number = real_number(end)) return *number;
    refuse_time(PyExc_TypeError, name, given);
}

namespace {

// A window argument as the range validator takes it: each end of a pair
// read as a time end; a single value (at_t) as one; a pair of any other
// length as it is, for the validator to refuse.
py::object window_argument(py::handle window, const char* name) {
    if (is_pair(window)) {
        py::object start = item(window, 0);
        py::object end = item(window, 1);
        py::object read_start = time_end(start, name);
        py::object read_end = time_end(end, name);
        if (read_start.is(start) && read_end.is(end)) return py::reinterpret_borrow<py::object>(window);
        return py::make_tuple(read_start, read_end);
    }
    if (PyList_Check(window.ptr()) || PyTuple_Check(window.ptr())) {
        return py::reinterpret_borrow<py::object>(window);
    }
    return time_end(window, name);
}

}  // namespace

// A value band (low, high) for a number or a pair. The range validator does
// not know which argument it looks at: its refusal is prefixed with the
// argument's name.
py::object value_band(py::handle band, const char* name) {
    try {
        return validate_range()(band_argument(band));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        pyglue::raise(PyExc_ValueError, py::str("{}: {}").format(name, pyglue::str(error.value())));
    }
}

// A time window (start, end) of time spans on a time index.
py::object time_window_over(py::handle window, py::handle index, const char* name) {
    return validate_range()(window_argument(window, name), index,
                            py::arg("type_cast") = g_module.global(PYGLUE_NAME("td")),
                            py::arg("limit") = true);
}

py::object time_window(py::handle window, py::handle signal, const char* name) {
    return time_window_over(window, signal.attr(PYGLUE_NAME("index")), name);
}

// The label slice signal[window[0]:window[1]], both ends included.
py::object cut(py::handle signal, py::handle window) {
    py::object start = item(window, 0);
    py::object end = item(window, 1);
    return label_slice(signal, start, end);
}

// The analysed window: a list or tuple validated against the signal's time
// index, then the signal cut to it. None leaves the signal whole.
Windowed cut_to_window(py::object signal, py::object during) {
    if (during.is_none()) return {std::move(signal), std::move(during)};
    if (!PyList_Check(during.ptr()) && !PyTuple_Check(during.ptr())) {
        pyglue::raise(PyExc_Exception, texts::kDuring);
    }
    // The window's ends are time spans since the capture began.
    require_time_spans(signal);
    py::object window = time_window(during, signal, "during");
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

py::object title_value_text(py::handle value) {
    if (is_series(value)) {
        // "{}".format(series.name)
        return pyglue::format(value.attr(PYGLUE_NAME("name")));
    }
    return pyglue::str(value);
}

py::str join_title(py::list parts) { return py::str("").attr("join")(parts); }

void append_title_arg(py::list& parts, py::handle name, py::handle value) {
    parts.append(py::str(" "));
    parts.append(py::str(name));
    parts.append(py::str("="));
    parts.append(title_value_text(value));
}

py::str call_title(const char* function, std::span<const char* const> names,
                   std::span<py::object* const> values) {
    py::list parts;
    parts.append(py::str(function));
    for (std::size_t k = 0; k < names.size(); ++k)
        append_title_arg(parts, py::str(names[k]), *values[k]);
    return join_title(parts);
}

// AnalysisResult(signal, title=title), through the module's name.
py::object new_result(py::handle signal, py::handle title) {
    return g_module.global(PYGLUE_NAME("AnalysisResult"))(signal, py::arg("title") = title);
}

// The analysed window's first and last time point, float nanoseconds; an
// empty signal raises the host's IndexError.
void record_analysed_window(py::handle result, py::handle signal) {
    py::object values = korvane_glue::time_values_in_ns(
        signal.attr(PYGLUE_NAME("index")).attr(PYGLUE_NAME("values")));
    py::float_ first(item(values, 0));  // first, as its IndexError names position 0
    py::float_ last(item(values, -1));
    py::object record = result.attr(PYGLUE_NAME("duringspans"));
    record[py::str(texts::kNotWindowed)] = py::make_tuple(first, last);
}

// _float(td_val): a time span in nanoseconds, as a float.
py::object float_of_span(py::handle td_val) {
    return py::float_(korvane_glue::time_values_in_ns(
        pyglue::call_method(td_val, PYGLUE_NAME("to_timedelta64"))));
}

// _get_func_with_args_str(frame): the title from a host frame, for callers
// that pass one; the same text as call_title for the same call.
py::object title_of_frame(py::handle frame) {
    py::object inspect = g_module.global(PYGLUE_NAME("inspect"));
    py::object arg_info = inspect.attr(PYGLUE_NAME("getargvalues"))(frame);
    py::object args = item(arg_info, 0);
    py::object values = item(arg_info, 3);
    py::object function = item(inspect.attr(PYGLUE_NAME("getframeinfo"))(frame), 2);
    py::list parts;
    parts.append(py::str("{}").format(function));
    for (py::handle name : args) {
        if (pyglue::compare(name, PYGLUE_NAME("self"), Py_EQ)) continue;
        append_title_arg(parts, name, pyglue::steal(PyObject_GetItem(values.ptr(), name.ptr())));
    }
    return join_title(parts);
}

// ---------------------------------------------------------------------------
// The judging functions' frame

namespace {

constexpr std::size_t kMaxFrameParameters = 8;

// What the frame does with a parameter, told by its name.
enum class Role {
    Plain,
    Signal,
    Reference,
    TimeConstant,
    Strictness,
    TimeTol,
    Tolerance,  // a band's half-width: a number not below 0
    Number,     // a value the reference is made from: any number
    Band,
    Instant,
    Window
};

Role role_of(std::string_view name) {
    if (name == "signal") return Role::Signal;
    if (name == "tol") return Role::Tolerance;
    if (name == "slope" || name == "init_value" || name == "final_value") return Role::Number;
    if (name == "ref_signal") return Role::Reference;
    if (name == "time_constant") return Role::TimeConstant;
    if (name == "strictness") return Role::Strictness;
    if (name == "time_tol") return Role::TimeTol;
    if (name == "at_value" || name == "from_value" || name == "to_value") return Role::Band;
    if (name == "at_t") return Role::Instant;
    if (name == "during") return Role::Window;
    return Role::Plain;
}

}  // namespace

py::object open_frame(const char* function, std::span<const char* const> names,
                      std::span<py::object* const> values, const FrameRules& rules) {
    if (names.size() != values.size() || names.size() > kMaxFrameParameters) {
        pyglue::raise(PyExc_SystemError, "A judging frame needs one value per parameter.");
    }
    std::array<Role, kMaxFrameParameters> roles{};
    py::object* signal = nullptr;
    py::object* reference = nullptr;
    py::object* window = nullptr;
    for (std::size_t k = 0; k < names.size(); ++k) {
        roles[k] = role_of(names[k]);
        if (roles[k] == Role::Signal) signal = values[k];
        if (roles[k] == Role::Reference) reference = values[k];
        if (roles[k] == Role::Window) window = values[k];
    }
    if (signal == nullptr) pyglue::raise(PyExc_SystemError, "A judging frame needs a signal.");

    // 1. Argument checks, in parameter order; the first failing one raises.
    // The numbers are computed with as their values (numpy's integers would
    // wrap round, exact numbers mix with no float), given to the judging
    // once the title shows them as given.
    std::array<py::object, kMaxFrameParameters> numbers{};
    if (rules.argument_checks) {
        const TimeTolText time_tol_text =
            rules.texts == SignalText::Argument ? TimeTolText::Argument : TimeTolText::Short;
        for (std::size_t k = 0; k < names.size(); ++k) {
            py::object& value = *values[k];
            switch (roles[k]) {
                case Role::Signal: check_signal(value, rules.texts); break;
                case Role::Reference: check_reference(value); break;
                case Role::TimeConstant: numbers[k] = checked_time_constant(value); break;
                case Role::Strictness: numbers[k] = checked_strictness(value); break;
                case Role::TimeTol:
                    value = time_tol_seconds(std::move(value));
                    numbers[k] = checked_time_tol(value, time_tol_text);
                    break;
                default: break;
            }
        }
        // Then the numbers the reference is made of: a missing one or a text
        // would judge every sample outside, or fail inside pandas.
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (roles[k] == Role::Tolerance) {
                numbers[k] = checked_number(*values[k], names[k], NumberRule{false, false});
            } else if (roles[k] == Role::Number) {
                numbers[k] = checked_number(*values[k], names[k], NumberRule{false, true});
            }
        }
    } else {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (roles[k] == Role::Strictness) numbers[k] = checked_step_strictness(*values[k]);
        }
    }
    // 2. Capture check; what it returns must have real samples, as many as
    // its index has times, over a time index in order without a missing
    // time.
    *signal = captured(*signal);
    // A capture check may hand back another kind of object than it was
    // given; everything below judges a Series.
    check_signal(*signal, rules.texts);
    check_capture(*signal, CaptureUse::Judging);
    *signal = analysed_signal(*signal, SampleReading::Judged);
    refuse_samples_not_numbers(*signal, texts::kNotNumbers);
    if (reference != nullptr && is_series(*reference)) {
        check_reference_capture(*reference);
        *reference = analysed_signal(*reference, SampleReading::Judged);
        refuse_samples_not_numbers(*reference, texts::kReferenceNotNumbers);
    }
    // 3. Value bands, then time instants against the captured signal (no
    // list-or-tuple test for these), in parameter order.
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (roles[k] == Role::Band) *values[k] = value_band(*values[k], names[k]);
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (roles[k] == Role::Instant) *values[k] = time_window(*values[k], *signal, names[k]);
    }
    // 4. The analysed window; a reference is cut with the same bounds.
    if (window != nullptr && !window->is_none()) {
        cut_to_window_in_place(*signal, *window);
        if (length_of(*signal) == 0) {
            pyglue::raise(PyExc_ValueError, py::str(texts::kWindowWithoutSample)
                                                .format(item(*window, 0), item(*window, 1)));
        }
        if (reference != nullptr) *reference = cut_reference(*reference, *window);
    }
    if (reference != nullptr && is_series(*reference)) check_reference_times(*reference, *signal);
    // 5. Title and result, from the values as they are now.
    py::object result = new_result(*signal, call_title(function, names, values));
    if (rules.record_window) record_analysed_window(result, *signal);
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (numbers[k]) *values[k] = std::move(numbers[k]);
    }
    return result;
}

namespace docs {

constexpr const char* kFloat = R"(A time span in nanoseconds.

Parameters
----------
td_val : Durspan or pandas.Timedelta
    Anything with ``to_timedelta64()``.

Returns
-------
float
    The span in nanoseconds.
)";

constexpr const char* kTitle = R"(The title of an analysis call, from the call's frame.

Parameters
----------
frame : frame
    The frame of the analysis function's call.

Returns
-------
str
    The function's name, then " name=value" for each of its parameters in
    declaration order; a pandas Series shows its name.
)";

}  // namespace docs

void register_call_frame(py::module_& m) {
    pyglue::def_function(
        m, pyglue::Declaration{.name = "_float", .parameters = {"td_val"}, .doc = docs::kFloat},
        &float_of_span);
    pyglue::def_function(
        m,
        pyglue::Declaration{
            .name = "_get_func_with_args_str", .parameters = {"frame"}, .doc = docs::kTitle},
        &title_of_frame);
}

}  // namespace korvane::analysis
