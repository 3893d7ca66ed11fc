// Step-response measurement of korvane.test.signals.impl: StepInfo and
// stepinfo: the arguments, the evaluated part, the step and the record (the
// measurement groups are in step_groups.cpp, see step_response.hpp).
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "step_response.hpp"

namespace korvane::analysis {

namespace step_measurement {

using namespace pybind11::literals;

py::object add(py::handle a, py::handle b) { return pyglue::steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) {
    return pyglue::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object multiply(py::handle a, py::handle b) {
    return pyglue::steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object divide(py::handle a, py::handle b) {
    return pyglue::steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
bool less(py::handle a, py::handle b) { return pyglue::truthy(rich_compare(a, b, Py_LT)); }

// A sample as the measurement computes with it: numpy's other integers as
// int64 (numpy computes in their own width, so a falling uint8 step's
// amplitude would wrap round to 246), a uint64 beyond it as an int (such
// samples are refused when they are read); an int beyond the float range as
// the infinity it means.
py::object measured_number(py::handle sample) {
    static py::handle numpy_integer =
        pyglue::keep_forever(py::module_::import("numpy").attr("integer"));
    static py::handle numpy_int64 =
        pyglue::keep_forever(py::module_::import("numpy").attr("int64"));
    if (PyLong_Check(sample.ptr())) return pyglue::int_within_float_range(sample);
    if (Py_TYPE(sample.ptr()) != reinterpret_cast<PyTypeObject*>(numpy_int64.ptr()) &&
        is_instance(sample, numpy_integer)) {
        py::object exact = pyglue::steal(PyNumber_Index(sample.ptr()));
        if (!pyglue::compare(exact, py::int_(std::numeric_limits<std::int64_t>::max()), Py_LE)) {
            return exact;
        }
        return numpy_int64(exact);
    }
    return py::reinterpret_borrow<py::object>(sample);
}

void warn(const std::string& text) {
    g_module.global(PYGLUE_NAME("warnings")).attr("warn")(py::str(text));
}

py::object Stretch::label(std::size_t k) const {
    const auto position = static_cast<Py_ssize_t>(offset + k);
    if (ticks.is_none()) return item(index, position);
    py::object tick = pyglue::steal(PySequence_GetItem(ticks.ptr(), position));
    return g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("Timedelta"))(tick);
}

py::object Stretch::last_label() const {
    if (length == 0) return item(label_slice(index, py::int_(0), py::int_(0)), -1);
    return label(length - 1);
}

py::object Stretch::value(std::size_t k) const {
    const double number = samples->values[offset + k];
    if (std::isnan(number)) return g_module.global(PYGLUE_NAME("np")).attr("float64")(number);
    py::object own = item(samples->own, static_cast<Py_ssize_t>(offset + k));
    // numpy's integer samples are measured as int64, but numpy's integers
    // held as objects are reported as held; an int beyond the float range
    // as the infinity it means.
    return samples->own_arithmetic || PyLong_Check(own.ptr()) ? measured_number(own) : own;
}

py::object Stretch::number(std::size_t k) const {
    if (samples->own_arithmetic) {
        return measured_number(item(samples->own, static_cast<Py_ssize_t>(offset + k)));
    }
    return g_module.global(PYGLUE_NAME("np")).attr("float64")(samples->values[offset + k]);
}

namespace {

constexpr const char* kFields[] = {
    "signal",
    "evaluate_from_time",
    "initial_value",
    "final_value",
    "rise_start",
    "rise_end",
    "rise_time",
    "rise_time_thresholds",
    "rise_time_thresholds_abs",
    "settling_time",
    "settling_time_threshold",
    "settling_time_thresholds_abs",
    "overshoot",
    "overshoot_abs",
    "undershoot",
    "undershoot_abs",
    "peak",
    "peak_time",
    "low_peak",
    "low_peak_time",
    "ss_duration",
    "ss_average",
    "ss_ripple_abs",
    "ss_ripple_high",
    "ss_ripple_high_time",
    "ss_ripple_low",
    "ss_ripple_low_time",
};

constexpr const char* kEarlySteadyState =
    "Steady state is configured to start before the settling time. Consider changing 'ss_during'";
constexpr const char* kNoSettlingThreshold =
    "Either settling_time_threshold (percent of the step amplitude) or settling_time_threshold_abs "
    "(signal units) should be given; both are None.";
constexpr const char* kRiseThresholdsOrder =
    "rise_time_thresholds should be two fractions of the step amplitude in ascending order, such "
    "as (0.1, 0.9); got {}.";

// Whether the index never goes down. The call frame has looked at the
// ticks already (for NaT) and keeps the answer, so this reads them no more;
// pandas would build its lookup engine first, which costs more than looking
// at the ticks.
bool sorted_index(py::handle index) {
    const std::optional<core::TickOrder> order = tick_order_of(index);
    return order && order->ascending;
}

bool is_boolean(py::handle x) {
    return PyBool_Check(x.ptr()) ||
           is_instance(x, g_module.global(PYGLUE_NAME("np")).attr("bool_"));
}

// A start of seconds beyond what a time span holds (inf included) is the
// latest or the earliest time span, as an open end of a window is.
// Other numbers are seconds at their value, as a time span takes them.
py::object open_time_end(py::handle start) {
    std::optional<py::object> number = is_boolean(start) ? std::nullopt : real_number(start);
    if (!number) return py::reinterpret_borrow<py::object>(start);
    const double seconds = pyglue::to_double(*number);
    // 2**63 nanoseconds and more do not fit a time span; NaN stays missing.
    constexpr double kSpanLimitSeconds = 9223372036.854775808;
    if (!(std::fabs(seconds) >= kSpanLimitSeconds)) return *number;
    py::object td = g_module.global(PYGLUE_NAME("td"));
    return td.attr(seconds > 0 ? "max" : "min");
}

// evaluate_from_time as a Durspan: read as a window end is (see
// time_end), a number of seconds beyond what a time span holds as an open
// end.
py::object evaluation_start(py::handle given) {
    return g_module.global(PYGLUE_NAME("td"))(open_time_end(time_end(given, "evaluate_from_time")));
}

// The evaluated part is the window from the evaluation start to the end: a
// start after the last sample, or a missing one (NaT), is refused as the
// range validator refuses every other window.
void refuse_evaluation_start(py::handle start, py::handle signal) {
    py::object open_end = py::module_::import("korvane.test.ranges").attr("after")(start);
    g_module.global(PYGLUE_NAME("utils"))
        .attr("validate_range")(open_end, signal.attr("index"),
                                py::arg("type_cast") = g_module.global(PYGLUE_NAME("td")),
                                py::arg("limit") = true);
}

// The thresholds as the measurement computes with them, refused by name
// before anything is measured.
struct Thresholds {
    py::object rise_low, rise_high;  // fractions of the amplitude
    py::object settling_abs;         // None, or the band's half-width in signal units
    py::object settling_percent;     // used when settling_abs is None
};

Thresholds checked_thresholds(py::handle settling_time_threshold,
                              py::handle settling_time_threshold_abs,
                              py::handle rise_time_thresholds) {
    if (settling_time_threshold.is_none() && settling_time_threshold_abs.is_none()) {
        pyglue::raise(PyExc_ValueError, kNoSettlingThreshold);
    }
    // Exactly two levels: a third one would be ignored without a word.
    const py::str order_text = py::str(kRiseThresholdsOrder).format(rise_time_thresholds);
    // A single number (a 0-d array too), None or any other object without
    // two items is no pair.
    const Py_ssize_t threshold_count = PyObject_Length(rise_time_thresholds.ptr());
    if (threshold_count < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, order_text);
    }
    if (threshold_count != 2) pyglue::raise(PyExc_ValueError, order_text);
    std::array<py::object, 2> levels;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        try {
            levels[k] = item(rise_time_thresholds, static_cast<Py_ssize_t>(k));
        } catch (py::error_already_set& error) {
            // A set or a mapping has two members but no first and second.
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_LookupError)) throw;
            pyglue::raise(PyExc_TypeError, order_text);
        }
    }
    // Numbers are computed with as their values (see real_number); the
    // record keeps the thresholds as given. A missing or text level has no
    // place among the two.
    std::optional<py::object> rise_low = real_number(levels[0]);
    std::optional<py::object> rise_high = real_number(levels[1]);
    if (!rise_low || !rise_high) pyglue::raise(PyExc_TypeError, order_text);
    if (std::isnan(pyglue::to_double(*rise_low)) || std::isnan(pyglue::to_double(*rise_high)) ||
        less(*rise_high, *rise_low)) {
        pyglue::raise(PyExc_ValueError, order_text);
    }
    // A band of negative half-width would be measured upside down.
    constexpr NumberRule kHalfWidth{false, false};
    Thresholds checked{*rise_low, *rise_high, py::none(), py::none()};
    if (!settling_time_threshold_abs.is_none()) {
        checked.settling_abs = checked_number(settling_time_threshold_abs,
                                              "settling_time_threshold_abs", kHalfWidth);
    } else {
        // Only stored when the absolute threshold sets the band.
        checked.settling_percent =
            checked_number(settling_time_threshold, "settling_time_threshold", kHalfWidth);
    }
    return checked;
}

// The settling band (lower, upper) in signal units.
py::tuple settling_band(const Thresholds& thresholds, const Step& step) {
    if (!thresholds.settling_abs.is_none()) {
        return py::make_tuple(subtract(step.final, thresholds.settling_abs),
                              add(step.final, thresholds.settling_abs));
    }
    py::object p = divide(thresholds.settling_percent, py::float_(100.0));
    py::object low = add(step.initial, multiply(step.amplitude, subtract(py::int_(1), p)));
    py::object high = add(step.initial, multiply(step.amplitude, add(py::int_(1), p)));
    return step.falling ? py::make_tuple(high, low) : py::make_tuple(low, high);
}

py::object stepinfo(py::object signal, py::object settling_time_threshold,
                    py::object settling_time_threshold_abs, py::object rise_time_thresholds,
                    py::object ss_during, py::object initial_value_override,
                    py::object final_value_override, py::object evaluate_from_time) {
    py::object td = g_module.global(PYGLUE_NAME("td"));

    // The thresholds and overrides must make sense before anything is measured.
    const Thresholds thresholds =
        checked_thresholds(settling_time_threshold, settling_time_threshold_abs,
                           rise_time_thresholds);
    constexpr NumberRule kValue{false, true};
    if (!initial_value_override.is_none()) {
        initial_value_override =
            checked_number(initial_value_override, "initial_value_override", kValue);
    }
    if (!final_value_override.is_none()) {
        final_value_override = checked_number(final_value_override, "final_value_override", kValue);
    }

    // 1.-3. The signal and its evaluated part, from the evaluation start on.
    signal = captured(signal);
    require_series(signal, "stepinfo");
    check_capture(signal, CaptureUse::StepResponse);
    const MeasuredSamples samples = measured_samples(signal);
    // The first time as the record holds every time: time spans held as
    // objects (numpy's among them) are read as a TimedeltaIndex.
    evaluate_from_time = evaluate_from_time.is_none() ? item(samples.series.attr("index"), 0)
                                                      : evaluation_start(evaluate_from_time);
    py::object start = td(evaluate_from_time);
    if (pyglue::compare(start, start, Py_NE)) refuse_evaluation_start(start, signal);

    // A sorted nanosecond index is cut by position, as pandas' label slice
    // would cut it; any other index by pandas' own slice positions.
    py::object index = samples.series.attr("index");
    std::optional<pyglue::TimeTicks> ticks;
    if (py::isinstance<py::dtype>(index.attr("dtype")) &&
        py::dtype("m8[ns]").equal(py::reinterpret_borrow<py::dtype>(index.attr("dtype"))) &&
        sorted_index(index)) {
        ticks = pyglue::time_ticks(index);
    }
    const std::size_t length = length_of(index);
    if (samples.values.size() != length) pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
    std::size_t eval_offset = 0;
    if (std::optional<std::int64_t> start_ns = ticks ? span_nanoseconds(start) : std::nullopt) {
        eval_offset = core::label_range(ticks->ticks, start_ns, std::nullopt).begin;
    } else {
        py::object rows = index.attr("slice_indexer")(start, py::none());
        py::object first = rows.attr("start");
        eval_offset = first.is_none() ? 0 : first.cast<std::size_t>();
        ticks.reset();
    }
    if (eval_offset >= length) {
        refuse_evaluation_start(start, signal);
        pyglue::raise(PyExc_IndexError, "The evaluated part of the signal holds no sample.");
    }
    const Stretch evaluated{&samples, index, ticks ? py::object(ticks->owner) : py::none(),
                            eval_offset, length - eval_offset};

    // 4.-7. Initial and final value, the settling band and the rise levels.
    Step step;
    step.initial_value = step.initial = initial_value_override;
    step.final_value = step.final = final_value_override;
    if (initial_value_override.is_none()) {
        step.initial_value = evaluated.value(0);
        step.initial = evaluated.number(0);
    }
    if (final_value_override.is_none()) {
        step.final_value = evaluated.value(evaluated.length - 1);
        step.final = evaluated.number(evaluated.length - 1);
    }
    step.amplitude = subtract(step.final, step.initial);
    step.falling = less(step.amplitude, py::int_(0));
    py::tuple settling_time_thresholds_abs = settling_band(thresholds, step);
    py::tuple rise_time_thresholds_abs =
        py::make_tuple(multiply(thresholds.rise_low, step.amplitude),
                       multiply(thresholds.rise_high, step.amplitude));

    // 8.-10. Rise, settling, peak and overshoot.
    EvaluatedScan scan(evaluated);
    const Rise rise = measure_rise_group(evaluated, step, rise_time_thresholds_abs);
    py::object settling_time =
        measure_settling_group(evaluated, scan, settling_time_thresholds_abs);
    const Peak peak = measure_peak_group(evaluated, scan, step);

    // 11.-12. The steady-state window.
    py::object ss_duration;
    if (!ss_during.is_none()) {
        if (!PyList_Check(ss_during.ptr()) && !PyTuple_Check(ss_during.ptr())) {
            pyglue::raise(PyExc_Exception, texts::kDuring);
        }
        py::object eval_index =
            eval_offset == 0 ? index : label_slice(index, py::int_(eval_offset), py::none());
        ss_duration = time_window_over(ss_during, eval_index, "ss_during");
        if (less(item(ss_duration, 0), add(evaluated.label(0), settling_time)))
            warn(kEarlySteadyState);
    } else {
        // Starts at the settling instant itself, so never before it.
        ss_duration =
            py::make_tuple(add(settling_time, evaluated.label(0)), evaluated.last_label());
    }

    // 13.-14. The average and the ripple over the window.
    const SteadyState steady =
        measure_steady_state_group(evaluated, scan, item(ss_duration, 0), item(ss_duration, 1));

    // 15.
    return g_module.global(PYGLUE_NAME("StepInfo"))(
        signal, evaluate_from_time, step.initial_value, step.final_value, rise.start, rise.end,
        rise.time, rise_time_thresholds, rise_time_thresholds_abs, settling_time,
        settling_time_threshold, settling_time_thresholds_abs, peak.overshoot, peak.overshoot_abs,
        peak.undershoot, peak.undershoot_abs, peak.peak, peak.peak_time, peak.low_peak,
        peak.low_peak_time, ss_duration, steady.average, steady.ripple_abs, steady.ripple_high,
        steady.ripple_high_time, steady.ripple_low, steady.ripple_low_time);
}

constexpr const char* kStepInfoDoc =
    R"(The measurements of a step response, as stepinfo returns them.

Times are pandas Timedelta (or Durspan) values, durations differences of
them; values are in signal units unless marked otherwise.

Fields
------
signal : the captured signal, whole.
evaluate_from_time : where the evaluated part starts.
initial_value, final_value : the values the step goes from and to.
rise_start, rise_end, rise_time : first times beyond the two rise levels, and their difference.
rise_time_thresholds : the thresholds as given, fractions of the step amplitude.
rise_time_thresholds_abs : the rise levels as offsets from initial_value.
settling_time : duration from the evaluated part's first time to its last entry into the settling band;
    0 when it lies in the band from its first sample to its last.
settling_time_threshold : the relative threshold as given, percent of the step amplitude.
settling_time_thresholds_abs : the settling band (lower, upper).
overshoot, undershoot : percent of the step amplitude.
overshoot_abs, undershoot_abs : peak - final_value, initial_value - low_peak.
peak, peak_time, low_peak, low_peak_time : the extremes in and against the step's direction, and their first times.
ss_duration : the steady-state window (start, end).
ss_average : the mean over that window.
ss_ripple_abs, ss_ripple_high, ss_ripple_high_time, ss_ripple_low, ss_ripple_low_time :
    the spread of the window, its highest and lowest sample and their first times.

A measurement that could not be made holds 999999999 (low_peak -999999999)
or the last time of the evaluated part, and stepinfo warns about it.
)";

constexpr const char* kStepinfoDoc = R"(Measures the response of a signal to a step.

Parameters
----------
signal : pandas.Series
    The captured signal over a time index (TimedeltaIndex).
settling_time_threshold : float or None
    Half-width of the settling band in percent of the step amplitude
    (2 means +-2 %), 0 or more; used when `settling_time_threshold_abs` is
    None.
settling_time_threshold_abs : float or None
    Half-width of the settling band around the final value, in signal
    units, 0 or more; wins over `settling_time_threshold`.
rise_time_thresholds : pair of float
    The two rise levels as fractions of the step amplitude, in ascending
    order, such as (0.1, 0.9).
ss_during : tuple or list of two times, or None
    The steady-state window (start, end), both ends included: seconds, a
    time span of pandas, numpy (any unit) or datetime, or a text a Durspan
    reads. None: from the settling instant to the end.
initial_value_override, final_value_override : float or None
    The values the step goes from and to; None takes the first and the last
    sample of the evaluated part.
evaluate_from_time : time or None
    Where the evaluated part starts: seconds, a time span of any of those
    classes or a text a Durspan reads (a 0-d array as its value);
    -inf, like any number of seconds below what a time span holds, is the
    earliest time. None: the first sample.

Numbers may be of any real kind (numpy's of any width, Fraction, Decimal;
a 0-d array is its number): each is taken at its value, as the nearest
float where it is neither an int nor a float; an int beyond the float range
means infinity.

Samples of any form (objects, nullable, Arrow, categorical, sparse,
float16, float32 and long double) are measured as their float64 numbers, a missing one
(None, NA, a Decimal NaN) as NaN: the figures equal those of the float64
signal of the same numbers, while the sample values the record holds
(initial and final value, peaks, ripple extremes) are the signal's own
elements. Samples of numpy's integers are measured as int64. Integers are
measured up to 2**53 itself, in every form; an int beyond the float range
held as an object means infinity.

Returns
-------
StepInfo
    The 27 measurements. A measurement group that fails (rise, settling,
    peak, ripple) warns "Problem finding ...: <reason>" and holds
    substitutes.

Raises
------
ValueError
    Rise thresholds that are not two in ascending order (or one is NaN),
    both settling thresholds None, "<name> should be a number, got nan."
    for a NaN threshold or override, "<name> should be a number not below
    0, got <value>." for a negative settling threshold, an empty signal,
    samples and index of different lengths, a time index that holds NaT,
    an index not in ascending order, a time index reaching beyond what a
    time span of nanoseconds holds (its times, or the time from its first
    to its last), an evaluation start after the last sample (inf
    included) or missing (NaN, NaT, NA), "<name> should be a time span or
    a number of seconds, got <value>." for an evaluation start or an end
    of `ss_during` that is a text but no time, or a window the range
    validator refuses.
Exception
    `ss_during` neither None, a list nor a tuple.
TypeError
    A signal that is not a pandas Series (after the capture check);
    samples that are not numbers, booleans (of any form: numpy, nullable,
    Arrow, objects, or one bool among numbers held as objects), integers
    beyond 2**53 (of any form), or an index of dates (a DatetimeIndex) or
    of anything but time spans; `rise_time_thresholds` that is no pair (a
    single number, a 0-d array, None) or a rise threshold that is no
    number; "<name> should be a number, got <value>." for a settling
    threshold or an override that is missing (NA, NaT), a text, an array
    or another object that is no number; "<name> should be a time span or
    a number of seconds, got <value>." for an evaluation start or an end
    of `ss_during` that is a bool, a complex number, bytes or another
    object that is neither.
)";

// class StepInfo: a plain class made an attrs record of 27 required fields.
py::object make_step_info(py::module_& m) {
    py::object attr = m.attr("attr");
    py::dict ns;
    ns["__doc__"] = py::str(kStepInfoDoc);
    for (const char* field : kFields) ns[field] = attr.attr("ib")();
    py::object object_class = py::module_::import("builtins").attr("object");
    py::object cls = pyglue::make_class(py::type::of(object_class), "StepInfo",
                                        py::make_tuple(object_class), m, ns);
    return attr.attr("s")(cls);
}

void define(py::module_& m) {
    m.attr("StepInfo") = make_step_info(m);
    pyglue::def_function(
        m,
        pyglue::Declaration{
            .name = "stepinfo",
            .parameters = {"signal", "settling_time_threshold", "settling_time_threshold_abs",
                           "rise_time_thresholds", "ss_during", "initial_value_override",
                           "final_value_override", "evaluate_from_time"},
            .doc = kStepinfoDoc},
        &stepinfo);
}

}  // namespace

}  // namespace step_measurement

void register_step_response(py::module_& m) { step_measurement::define(m); }

}  // namespace korvane::analysis
