// Step-response measurement of korvane.test.signals.impl: StepInfo and
// stepinfo.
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
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "analysis.hpp"
#include "core/regions.hpp"
#include "core/step_response.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace {

namespace step_measurement {

using namespace pybind11::literals;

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

constexpr const char* kRiseProblem = "Problem finding rise time: ";
constexpr const char* kSettlingProblem = "Problem finding settling time: ";
constexpr const char* kPeakProblem = "Problem finding peak and overshoot: ";
constexpr const char* kRippleProblem = "Problem finding ripple: ";
constexpr const char* kEarlySteadyState =
    "Steady state is configured to start before the settling time. Consider changing 'ss_during'";
constexpr const char* kNoSettlingThreshold =
    "Either settling_time_threshold (percent of the step amplitude) or settling_time_threshold_abs "
    "(signal units) should be given; both are None.";
constexpr const char* kRiseThresholdsOrder =
    "rise_time_thresholds should be two fractions of the step amplitude in ascending order, such "
    "as "
    "(0.1, 0.9); got {}.";
constexpr const char* kNotNumbers = "The samples of the signal should be numbers.";
constexpr const char* kIntegersTooLarge =
    "Integer samples beyond 2**53 cannot be measured exactly as float64.";
constexpr const char* kWideFloats =
    "Samples wider than 64 bits (long double) cannot be measured exactly as float64.";
constexpr const char* kBoolSamples =
    "The samples of the signal are booleans: a step response is measured on numbers "
    "(signal.astype(float) gives 0.0 and 1.0).";

// What a measurement that could not be made stores instead.
constexpr long kMissing = 999999999;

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

double as_double(py::handle number) {
    return pyglue::to_double(number);
}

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

std::string format_text(py::handle value) {
    return py::str("{}").format(value).cast<std::string>();
}

void warn(const std::string& text) {
    g_module.global(PYGLUE_NAME("warnings")).attr("warn")(py::str(text));
}

// A measurement the core could not make; ends its group as an exception would.
struct MeasurementFailed {
    std::string text;
};

// The value is copied out: a measurement is often a temporary that ends with
// the full expression, so a reference into it would dangle.
template <typename T>
T value_or_fail(const core::Measured<T>& measured) {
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
    bool widened;  // objects held ints beyond the float range, as inf
};

// Object samples among which an int lies beyond the float range, which
// float64 cannot hold: that int as the infinity of its sign (what it means
// beside floats), a missing sample as NaN, any other as float() gives it.
py::array_t<double> widened_floats(py::handle series, std::size_t length) {
    const pyglue::ObjectSamples objects = pyglue::object_samples(series, length);
    py::object missing =
        g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("isna"))(objects.owner);
    auto is_missing = py::array_t<bool, py::array::c_style>::ensure(missing);
    if (!is_missing || is_missing.ndim() != 1 ||
        static_cast<std::size_t>(is_missing.shape(0)) != length) {
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    py::array_t<double> floats(static_cast<py::ssize_t>(length));
    double* out = floats.mutable_data();
    for (std::size_t k = 0; k < length; ++k) {
        PyObject* sample = objects.values[k];
        if (is_missing.data()[k]) {
            out[k] = std::numeric_limits<double>::quiet_NaN();
        } else if (PyLong_Check(sample)) {
            out[k] = pyglue::int_as_double(sample);
        } else {
            try {
                out[k] = pyglue::to_double(sample);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
                pyglue::raise(PyExc_TypeError, kNotNumbers);
            }
        }
    }
    return floats;
}

Samples samples_of(py::handle series) {
    py::object values = series.attr("to_numpy")();
    const auto length = static_cast<std::size_t>(py::len(series));
    if (std::optional<pyglue::Float64Samples> exact = pyglue::float64_samples(series, length)) {
        const bool float64 =
            py::isinstance<py::array>(values) &&
            py::dtype::of<double>().equal(py::reinterpret_borrow<py::array>(values).dtype());
        return Samples{values, exact->owner, exact->values, float64, false};
    }
    py::object dtype = series.attr("dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'i' || kind == 'u') pyglue::raise(PyExc_TypeError, kIntegersTooLarge);
        if (kind == 'f') pyglue::raise(PyExc_TypeError, kWideFloats);
        if (kind != 'O') pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    // Objects and nullable numbers: as floats when every value is one.
    py::object numpy = g_module.global(PYGLUE_NAME("np"));
    PyObject* converted = nullptr;
    {
        py::object to_numpy = series.attr("to_numpy");
        py::dict kwargs;
        kwargs["dtype"] = numpy.attr("float64");
        kwargs["na_value"] = numpy.attr("nan");
        converted = pyglue::call_with_result_or_null(to_numpy, py::tuple(), kwargs);
    }
    if (converted == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            py::array_t<double> floats = widened_floats(series, length);
            const std::span<const double> span(floats.data(), length);
            return Samples{values, floats, span, false, true};
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    auto floats = py::array_t<double, py::array::c_style>::ensure(
        py::reinterpret_steal<py::object>(converted));
    if (!floats || floats.ndim() != 1 || static_cast<std::size_t>(floats.shape(0)) != length) {
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, kNotNumbers);
    }
    const std::span<const double> span(floats.data(), length);
    return Samples{values, floats, span, false, false};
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
        py::object tick = pyglue::steal(PySequence_GetItem(ticks.ptr(), position));
        return g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("Timedelta"))(tick);
    }
    // The last label; the host's IndexError on an empty stretch.
    py::object last_label() const {
        if (length == 0) return item(label_slice(index, py::int_(0), py::int_(0)), -1);
        return label(length - 1);
    }
    py::object value(std::size_t k) const {
        return measured_number(item(samples->values, static_cast<Py_ssize_t>(offset + k)));
    }
    std::span<const double> span() const { return samples->span.subspan(offset, length); }
    // The stretch as a Series, for pandas' own mean of other dtypes.
    py::object as_series() const {
        if (offset == 0 && length == static_cast<std::size_t>(py::len(series))) return series;
        return series.attr("iloc")[py::slice(static_cast<Py_ssize_t>(offset),
                                             static_cast<Py_ssize_t>(offset + length), 1)];
    }
};

// Whether the index never goes down. The call frame has looked at the
// ticks already (for NaT) and keeps the answer, so this reads them no more;
// pandas would build its lookup engine first, which costs more than looking
// at the ticks.
bool sorted_index(py::handle index) {
    const std::optional<core::TickOrder> order = tick_order_of(index);
    return order && order->ascending;
}

// A start of seconds beyond what a time span holds (inf included) is the
// latest or the earliest time span, as an open end of a window is.
// Other numbers are seconds at their value, as a time span takes them.
py::object open_time_end(py::handle start) {
    const bool boolean = PyBool_Check(start.ptr()) ||
                         is_instance(start, g_module.global(PYGLUE_NAME("np")).attr("bool_"));
    std::optional<py::object> number = boolean ? std::nullopt : real_number(start);
    if (!number) return py::reinterpret_borrow<py::object>(start);
    const double seconds = as_double(*number);
    // 2**63 nanoseconds and more do not fit a time span; NaN stays missing.
    constexpr double kSpanLimitSeconds = 9223372036.854775808;
    if (!(std::fabs(seconds) >= kSpanLimitSeconds)) return *number;
    py::object td = g_module.global(PYGLUE_NAME("td"));
    return td.attr(seconds > 0 ? "max" : "min");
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

py::object stepinfo(py::object signal, py::object settling_time_threshold,
                    py::object settling_time_threshold_abs, py::object rise_time_thresholds,
                    py::object ss_during, py::object initial_value_override,
                    py::object final_value_override, py::object evaluate_from_time) {
    py::object td = g_module.global(PYGLUE_NAME("td"));

    // The thresholds must make sense before anything is measured.
    if (settling_time_threshold.is_none() && settling_time_threshold_abs.is_none()) {
        pyglue::raise(PyExc_ValueError, kNoSettlingThreshold);
    }
    // Exactly two levels: a third one would be ignored without a word.
    const Py_ssize_t threshold_count = PyObject_Length(rise_time_thresholds.ptr());
    if (threshold_count < 0) PyErr_Clear();  // not a sequence: reading its items fails below
    if (threshold_count >= 0 && threshold_count != 2) {
        pyglue::raise(PyExc_ValueError, py::str(kRiseThresholdsOrder).format(rise_time_thresholds));
    }
    // Numbers are computed with as their values (see real_number); the
    // record keeps the thresholds as given. A missing or text level has no
    // place among the two.
    std::optional<py::object> rise_low = real_number(item(rise_time_thresholds, 0));
    std::optional<py::object> rise_high = real_number(item(rise_time_thresholds, 1));
    if (!rise_low || !rise_high) {
        pyglue::raise(PyExc_TypeError, py::str(kRiseThresholdsOrder).format(rise_time_thresholds));
    }
    if (std::isnan(as_double(*rise_low)) || std::isnan(as_double(*rise_high)) ||
        less(*rise_high, *rise_low)) {
        pyglue::raise(PyExc_ValueError, py::str(kRiseThresholdsOrder).format(rise_time_thresholds));
    }
    // A band of negative half-width would be measured upside down.
    constexpr NumberRule kHalfWidth{false, false};
    py::object settling_abs = settling_time_threshold_abs.is_none()
                                  ? settling_time_threshold_abs
                                  : checked_number(settling_time_threshold_abs,
                                                   "settling_time_threshold_abs", kHalfWidth);
    // Only stored when the absolute threshold sets the band.
    py::object settling_percent =
        settling_abs.is_none()
            ? checked_number(settling_time_threshold, "settling_time_threshold", kHalfWidth)
            : settling_time_threshold;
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
    // What is measured: the samples as native numbers. Booleans have no
    // arithmetic for the amplitude; a float64 of the other byte order is the
    // same number in native order (the record keeps the signal as given).
    py::object measured = signal;
    if (py::object dtype = signal.attr("dtype"); py::isinstance<py::dtype>(dtype)) {
        const auto numpy_dtype = py::reinterpret_borrow<py::dtype>(dtype);
        if (numpy_dtype.kind() == 'b') pyglue::raise(PyExc_TypeError, kBoolSamples);
        if (!numpy_dtype.attr("isnative").cast<bool>()) {
            measured = signal.attr("astype")(numpy_dtype.attr("newbyteorder")("="));
        }
    } else if (pyglue::compare(py::str(dtype), py::str("boolean"), Py_EQ)) {
        pyglue::raise(PyExc_TypeError, kBoolSamples);
    }
    measured = analysed_signal(measured, SampleReading::Measured);
    // Nullable integers beyond 2**53 beside a missing one come back as
    // objects, which the float64 reader below would round.
    if (!py::isinstance<py::dtype>(signal.attr("dtype")) &&
        pyglue::compare(py::str(measured.attr("dtype")), py::str("object"), Py_EQ)) {
        pyglue::raise(PyExc_TypeError, kIntegersTooLarge);
    }
    evaluate_from_time = evaluate_from_time.is_none() ? item(signal.attr("index"), 0)
                                                      : td(open_time_end(evaluate_from_time));
    py::object start = td(evaluate_from_time);
    if (pyglue::compare(start, start, Py_NE)) refuse_evaluation_start(start, signal);

    // A sorted nanosecond index is sliced by position, as pandas' label
    // slice would cut it; any other index is sliced by pandas itself.
    py::object index = measured.attr("index");
    std::optional<pyglue::TimeTicks> ticks;
    if (py::isinstance<py::dtype>(index.attr("dtype")) &&
        py::dtype("m8[ns]").equal(py::reinterpret_borrow<py::dtype>(index.attr("dtype")))) {
        ticks = pyglue::time_ticks(index);
        if (ticks && !sorted_index(index)) ticks.reset();
    }
    std::optional<std::int64_t> start_ns = ticks ? span_nanoseconds(start) : std::nullopt;
    py::object eval_series = measured;
    std::size_t eval_offset = 0;
    if (start_ns) {
        eval_offset = core::label_range(ticks->ticks, start_ns, std::nullopt).begin;
    } else {
        eval_series = label_slice(measured, start, py::none());
        index = eval_series.attr("index");
        ticks.reset();
    }
    const std::size_t eval_length = static_cast<std::size_t>(py::len(index)) - eval_offset;
    if (eval_length == 0) refuse_evaluation_start(start, signal);

    // 4.-7. Initial and final value, the settling band and the rise levels.
    py::object initial_value = initial_value_override;
    py::object final_value = final_value_override;
    if (initial_value.is_none() || final_value.is_none()) {
        py::object iloc = eval_series.attr("iloc");
        // Past the last sample when the evaluated part is empty: pandas'
        // IndexError, as reading its first sample gives.
        const auto first = static_cast<Py_ssize_t>(eval_length ? eval_offset : py::len(index));
        if (initial_value.is_none()) {
            initial_value = measured_number(item(iloc, first));
        }
        if (final_value.is_none()) {
            final_value = measured_number(item(iloc, eval_length ? -1 : first));
        }
    }
    py::object init_final_range = subtract(final_value, initial_value);
    const bool is_negative = less(init_final_range, py::int_(0));

    py::tuple settling_time_thresholds_abs;
    if (!settling_abs.is_none()) {
        settling_time_thresholds_abs = py::make_tuple(subtract(final_value, settling_abs),
                                                      add(final_value, settling_abs));
    } else {
        py::object p = divide(settling_percent, py::float_(100.0));
        py::object low = add(initial_value, multiply(init_final_range, subtract(py::int_(1), p)));
        py::object high = add(initial_value, multiply(init_final_range, add(py::int_(1), p)));
        settling_time_thresholds_abs =
            is_negative ? py::make_tuple(high, low) : py::make_tuple(low, high);
    }
    py::tuple rise_time_thresholds_abs =
        py::make_tuple(multiply(*rise_low, init_final_range),
                       multiply(*rise_high, init_final_range));

    const Samples samples = samples_of(eval_series);
    // The index and the samples are read apart: they must agree before
    // either is read by position.
    if (samples.span.size() != static_cast<std::size_t>(py::len(index))) {
        pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
    }
    const py::object tick_array = ticks ? py::object(ticks->owner) : py::none();
    const Stretch evaluated{eval_series, index, &samples, eval_offset, eval_length, tick_array};
    std::optional<core::EvaluatedPart> part;
    auto scan_part = [&](double band_low, double band_high) {
        py::gil_scoped_release unlocked;
        part.emplace(evaluated.span(), band_low, band_high);
    };
    py::object utils = g_module.global(PYGLUE_NAME("utils"));

    // 8. Rise: the first samples beyond the two levels, in the step's direction.
    py::object rise_start, rise_end, rise_time;
    const auto rise_problem = guarded([&] {
        py::object rise_start_value = add(initial_value, item(rise_time_thresholds_abs, 0));
        py::object rise_end_value = add(initial_value, item(rise_time_thresholds_abs, 1));
        // Each level as the band (v, v) the region search takes.
        const Py_ssize_t side = is_negative ? 0 : 1;
        const double start_level =
            as_double(item(utils.attr("validate_range")(rise_start_value), side));
        const double end_level =
            as_double(item(utils.attr("validate_range")(rise_end_value), side));
        const std::string name = format_text(eval_series.attr("name"));
        const std::string start_text = format_text(rise_start_value);
        const std::string end_text = format_text(rise_end_value);
        std::optional<core::Measured<core::RisePositions>> rise;
        {
            py::gil_scoped_release unlocked;
            rise = core::measure_rise(evaluated.span(), is_negative, start_level, end_level,
                                      core::RiseTexts{name, start_text, end_text});
        }
        const core::RisePositions at = value_or_fail(*rise);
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
    py::object peak, peak_time, low_peak, low_peak_time, overshoot, overshoot_abs, undershoot,
        undershoot_abs;
    const auto peak_problem = guarded([&] {
        if (!part)
            scan_part(std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::quiet_NaN());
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
        py::object eval_index =
            eval_offset == 0 ? index : label_slice(index, py::int_(eval_offset), py::none());
        ss_duration = utils.attr("validate_range")(ss_during, eval_index, "type_cast"_a = td,
                                                   "limit"_a = true);
        if (less(item(ss_duration, 0), add(evaluated.label(0), settling_time)))
            warn(kEarlySteadyState);
    } else {
        // Starts at the settling instant itself, so never before it.
        ss_duration =
            py::make_tuple(add(settling_time, evaluated.label(0)), evaluated.last_label());
    }
    py::object window_start = item(ss_duration, 0);
    py::object window_end = item(ss_duration, 1);

    // 13. The average over the window, both ends included.
    std::optional<Samples> window_samples;
    std::optional<Stretch> window;
    std::optional<core::SteadyState> steady;
    std::optional<std::int64_t> window_start_ns =
        ticks ? span_nanoseconds(window_start) : std::nullopt;
    std::optional<std::int64_t> window_end_ns = ticks ? span_nanoseconds(window_end) : std::nullopt;
    if (window_start_ns && window_end_ns) {
        const core::PositionRange range =
            core::label_range(ticks->ticks.subspan(eval_offset), window_start_ns, window_end_ns);
        window.emplace(Stretch{eval_series, index, &samples, eval_offset + range.begin,
                               range.end - range.begin, tick_array});
        if (!part)
            scan_part(std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::quiet_NaN());
        py::gil_scoped_release unlocked;
        steady = part->steady_state(range.begin, range.end);
    } else {
        py::object eval_part = eval_offset == 0 ? eval_series : evaluated.as_series();
        py::object window_series = label_slice(eval_part, window_start, window_end);
        window_samples.emplace(samples_of(window_series));
        if (window_samples->span.size() !=
            static_cast<std::size_t>(py::len(window_series.attr("index")))) {
            pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
        }
        window.emplace(Stretch{window_series, window_series.attr("index"), &*window_samples, 0,
                               window_samples->span.size()});
        py::gil_scoped_release unlocked;
        steady = core::measure_steady_state(window->span());
    }
    // pandas' mean of ints beyond the float range overflows.
    py::object ss_average = window->samples->float64 || window->samples->widened
                                ? g_module.global(PYGLUE_NAME("np")).attr("float64")(steady->mean)
                                : window->as_series().attr("mean")();

    // 14. Ripple: the highest and lowest sample of the window.
    py::object ss_ripple_abs, ss_ripple_high, ss_ripple_high_time, ss_ripple_low,
        ss_ripple_low_time;
    const auto ripple_problem = guarded([&] {
        const core::RipplePositions at = value_or_fail(steady->ripple);
        ss_ripple_high = window->value(at.high);
        ss_ripple_high_time = window->label(at.high);
        ss_ripple_low = window->value(at.low);
        ss_ripple_low_time = window->label(at.low);
        ss_ripple_abs =
            pyglue::steal(PyNumber_Absolute(subtract(ss_ripple_high, ss_ripple_low).ptr()));
    });
    if (ripple_problem) {
        ss_ripple_high = py::int_(kMissing);
        // A window without a sample has no last time: its end stands in.
        ss_ripple_high_time = window->length ? window->last_label() : window_end;
        ss_ripple_low = py::int_(kMissing);
        ss_ripple_low_time = ss_ripple_high_time;
        ss_ripple_abs =
            multiply(divide(subtract(ss_ripple_high, ss_ripple_low), ss_average), py::int_(100));
        warn(kRippleProblem + *ripple_problem);
    }

    // 15.
    return g_module.global(PYGLUE_NAME("StepInfo"))(
        signal, evaluate_from_time, initial_value, final_value, rise_start, rise_end, rise_time,
        rise_time_thresholds, rise_time_thresholds_abs, settling_time, settling_time_threshold,
        settling_time_thresholds_abs, overshoot, overshoot_abs, undershoot, undershoot_abs, peak,
        peak_time, low_peak, low_peak_time, ss_duration, ss_average, ss_ripple_abs, ss_ripple_high,
        ss_ripple_high_time, ss_ripple_low, ss_ripple_low_time);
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
    The steady-state window (start, end), both ends included: seconds or
    any value a Durspan takes. None: from the settling instant to the end.
initial_value_override, final_value_override : float or None
    The values the step goes from and to; None takes the first and the last
    sample of the evaluated part.
evaluate_from_time : time or None
    Where the evaluated part starts: seconds or any value a Durspan takes;
    -inf, like any number of seconds below what a time span holds, is the
    earliest time. None: the first sample.

Numbers may be of any real kind (numpy's of any width, Fraction, Decimal):
each is taken at its value, as the nearest float where it is neither an
int nor a float; an int beyond the float range means infinity. Samples of
numpy's narrower or unsigned integers are measured as int64.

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
    an index not in ascending order, an evaluation start after the last
    sample (inf included) or missing (NaN, NaT), or a window the range
    validator refuses.
Exception
    `ss_during` neither None, a list nor a tuple.
TypeError
    A signal that is not a pandas Series (after the capture check);
    samples that are not numbers, booleans (nullable ones included), wider
    than float64 (long double), or an index of dates (a DatetimeIndex) or
    of anything but time spans; a rise threshold that is no number; "<name>
    should be a number, got <value>." for a settling threshold or an
    override that is missing (NA, NaT), a text or another single object
    that is no number.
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

}  // namespace step_measurement

}  // namespace

void register_step_response(py::module_& m) { step_measurement::define(m); }

}  // namespace korvane::analysis
