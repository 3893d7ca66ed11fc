// Shared by the sources of the compiled module korvane.test.signals.impl:
// the module state, small object helpers, the failure texts, and the call
// frame (argument checks, capture check, value bands, analysed window,
// title, result) that the searches and judging functions run first.
//
// The sources:
//   module.cpp             the module table: imports, then each source's
//                          register_* function in order of definition
//   call_frame.cpp         the call frame, _float, _get_func_with_args_str
//   capture_forms.cpp      the capture check, what an index holds, the
//                          samples and index in the forms the analysis reads
//                          (the one sample reader, stepinfo's included),
//                          exact_double
//   result.cpp             AnalysisResult and its plot
//   searches.cpp           find, find_all, find_edges (searches.hpp)
//   region_walk.cpp        find_all_slow, the walk over items()
//   judging.cpp            assert_analysis, the assertion functions, and the
//                          order of the judging names (judging.hpp)
//   band_judging.cpp       the band of a judgement; is_ramp, is_first_order,
//                          is_constant
//   reference_judging.cpp  follows_reference, _follows_reference
//   step_judging.cpp       is_step, _calc_transition_region
//   step_response.cpp      StepInfo and stepinfo (step_response.hpp)
//   step_groups.cpp        stepinfo's measurement groups
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/time_ticks.hpp"
#include "korvane_glue/time_spans.hpp"
#include "pyglue/buffers.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace korvane::analysis {

namespace py = pybind11;
namespace core = korvane::core;
using pyglue::interned;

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
constexpr const char* kEmptySignal = "The signal is empty: it holds no samples to analyse.";
constexpr const char* kIndexHoldsNaT =
    "The time index of the signal holds NaT (a missing time): every sample needs a time.";
constexpr const char* kIndexNotAscending =
    "The time index of the signal is not in ascending order: each time must be at or after the "
    "one before it (signal.sort_index() puts the samples in time order).";
constexpr const char* kIndexBeyondNanoseconds =
    "The time index of the signal reaches beyond what a time span of nanoseconds holds (some 292 "
    "years either way, from its first time to its last too): the analysis measures times in "
    "nanoseconds.";
constexpr const char* kReferenceIndexBeyondNanoseconds =
    "The time index of the reference signal reaches beyond what a time span of nanoseconds holds "
    "(some 292 years either way, from its first time to its last too): the analysis measures "
    "times in nanoseconds.";
constexpr const char* kIndexNotOfSpans = "The signal's index should be a TimedeltaIndex.";
constexpr const char* kReferenceIndexNotOfSpans =
    "The reference signal's index should be a TimedeltaIndex.";
constexpr const char* kIndexOfDates =
    "The signal's index holds dates (a DatetimeIndex): analysing it needs the time since the "
    "capture began, a TimedeltaIndex (such as signal.index - signal.index[0]).";
constexpr const char* kComplexSamples =
    "The samples of the signal are complex numbers: only real samples can be analysed (take "
    "their real part or their magnitude first).";
constexpr const char* kNoSamplingPeriod =
    "A time tolerance needs the sampling period of the signal: at least two samples at "
    "different times.";
constexpr const char* kWindowWithoutSample =
    "The time window ({}, {}) holds no sample of the signal: it lies between two of its samples.";
constexpr const char* kNotNumbers = "The samples of the signal should be numbers.";
constexpr const char* kReferenceNotNumbers = "The samples of the reference signal should be numbers.";
constexpr const char* kIntegersTooLarge =
    "Integer samples beyond 2**53 cannot be measured exactly as float64.";
constexpr const char* kBoolSamples =
    "The samples of the signal are booleans: a step response is measured on numbers "
    "(signal.astype(float) gives 0.0 and 1.0).";
constexpr const char* kReferenceLengthMismatch =
    "The samples and the index of the reference signal differ in length.";
constexpr const char* kEmptyReference =
    "The reference signal is empty: it holds no samples to judge against.";
constexpr const char* kReferenceIndexHoldsNaT =
    "The time index of the reference signal holds NaT (a missing time): every sample needs a "
    "time.";
constexpr const char* kReferenceTimesRepeat =
    "The time index of the reference signal repeats a time: a reference needs one value per "
    "time (such as ref.groupby(level=0).mean()).";
constexpr const char* kReferenceIndexOfDates =
    "The reference signal's index holds dates (a DatetimeIndex): judging against it needs the "
    "time since the capture began, a TimedeltaIndex (such as ref.index - ref.index[0]).";
constexpr const char* kComplexReference =
    "The samples of the reference signal are complex numbers: only real samples can be "
    "analysed (take their real part or their magnitude first).";
}  // namespace texts

// ---------------------------------------------------------------------------
// Module state

// The module itself: its names are looked up at call time, as a Python
// module's globals are, so a replaced `check_if_internal_capture`, `utils`
// or `td` takes effect.
extern pyglue::ModuleRef g_module;

inline py::object pandas_series_class() {
    return g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("Series"));
}

using pyglue::is_instance;

inline bool is_series(py::handle obj) { return is_instance(obj, pandas_series_class()); }

inline py::object item(py::handle obj, Py_ssize_t position) {
    py::int_ key(position);
    return pyglue::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

inline py::object label_slice(py::handle obj, py::handle start, py::handle stop) {
    py::object bounds = pyglue::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return pyglue::steal(PyObject_GetItem(obj.ptr(), bounds.ptr()));
}

inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return pyglue::rich_compare(a, b, op);
}

inline std::size_t length_of(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------
// Analysis call frame (call_frame.cpp): the steps that come before each
// analysis function's own work, in the order the functions run them.

enum class SignalText { Argument, Short };
void check_signal(py::handle signal, SignalText text);
void check_reference(py::handle ref_signal);
// The checks of the Parts' numbers; each returns the number to compute with
// (see real_number).
py::object checked_time_constant(py::handle time_constant);
py::object checked_strictness(py::handle strictness);
// is_step's strictness: any number but NaN, with the strictness text.
py::object checked_step_strictness(py::handle strictness);

enum class TimeTolText { Argument, Short };
// A time span as its seconds; anything else as it is.
py::object time_tol_seconds(py::object time_tol);
py::object checked_time_tol(py::handle time_tol, TimeTolText text);

// A real number as the analysis computes with it: Python's ints, floats and
// bools as they are, but an int beyond the float range as the infinity of
// its sign; numpy's bools and integers as Python's (numpy's own arithmetic
// wraps round in their width); numpy's floats, Fraction, Decimal and other
// numbers.Real as the nearest float, beyond the float range the infinity of
// their sign; a 0-d array as its one number. Nothing for what is not a real
// number.
std::optional<py::object> real_number(py::handle x);

// What a number argument may be besides a number other than NaN.
struct NumberRule {
    bool nan_allowed;
    bool negative_allowed;
};

// A scalar argument as the number to compute with (real_number). TypeError
// "<name> should be a number, got <repr>." for anything else (a missing
// value such as None, NA or NaT, a text, an array of one or more numbers);
// ValueError with the same text for NaN unless the rule allows it, and
// "<name> should be a number not below 0, got <repr>." for a negative number
// the rule refuses.
py::object checked_number(py::handle x, const char* name, NumberRule rule);

py::object captured(py::handle signal);

// The nanoseconds of a pandas Timedelta (a Durspan included); nothing for
// any other value.
std::optional<std::int64_t> span_nanoseconds(py::handle span);

// Who looks at a captured signal, which decides what it refuses beyond what
// every analysis refuses.
enum class CaptureUse {
    Search,        // empty signals pass, and indexes of dates
    Judging,       // no empty signal, no index of dates
    StepResponse,  // as judging; measured_samples refuses complex samples
};

// What the analysis functions refuse in a captured Series (anything else
// passes), in this order: samples and index of different lengths, a signal
// without samples (ValueError), an index of dates (TypeError), a time index
// that holds NaT or whose times go back, a numeric index that is not in
// ascending order (ValueError), an index of anything but time spans
// (TypeError; not for a search), complex samples (TypeError).
void check_capture(py::handle signal, CaptureUse use);

// What follows_reference refuses in its reference, as check_capture does in
// the signal: samples and index of different lengths, no samples, an index
// of dates, a time index that holds NaT, an index of anything but time
// spans, complex samples. Its order is free:
// the reference is aligned with the signal by its labels.
void check_reference_capture(py::handle reference);

// A reference whose times repeat has no one value per time of the signal:
// ValueError, unless its times are the signal's own, row by row.
void check_reference_times(py::handle reference, py::handle signal);

// The reference cut to the analysed window: the label slice of its samples
// in time order.
py::object cut_reference(py::handle reference, py::handle window);

// A search or a measurement needs a pandas Series after the capture check;
// TypeError "<function> needs the signal as a pandas Series, not <type>."
void require_series(py::handle signal, const char* function);

// Who reads the samples of a signal, which decides their form.
enum class SampleReading {
    Judged,    // band and step judgements: compared with float64 bands
    Searched,  // searches: compared exactly with the band as given
    Measured,  // stepinfo: as its float64 numbers (measured_samples)
};

// The signal in the form the analysis reads (capture_forms.cpp): nullable
// and Arrow numbers as numpy numbers (float64 with NaN for NA), numbers held
// as objects as float64 (but for Searched, which reads them itself, see
// numbers_held_as_objects), categories and sparse samples as the values they
// stand for; but for Searched, long doubles as float64 and an index of time
// spans held as objects or categories as a TimedeltaIndex. Integers that
// float64 would round keep their exact values (as the objects they are)
// where Searched, and nullable ones where Measured. The Series itself when
// nothing needs a change.
py::object analysed_signal(py::handle series, SampleReading reading);

// The samples of a step response as the measurement reads them: the
// analysed signal (Measured) with its float64 numbers, NaN for a missing
// sample (a long double's nearest), and the signal's own elements by
// position, which the record reports. TypeError for booleans of any form,
// integers beyond 2**53 and samples that are no numbers.
struct MeasuredSamples {
    py::object series;  // the signal as read: its index holds the times
    py::object own;     // the signal's own elements (numpy or extension array)
    py::array floats;   // owns `values`
    std::span<const double> values;
    // numpy's integers and float64: the figures are computed with the
    // elements themselves; any other form with its float64 numbers.
    bool own_arithmetic = false;
};
MeasuredSamples measured_samples(py::handle signal);

// What answers with a time since the capture began needs an index of time
// spans: TypeError for a Series over dates or over anything but spans (an
// empty one passes).
void require_time_spans(py::handle signal);

// A number as real_number gives it (beyond the float range the infinity of
// its sign, so that it means what inf means); anything else as it is. The
// band form does so for both edges of a validated pair.
py::object within_float_range(py::handle x);
py::object band_within_float_range(py::handle band);

// Complex samples (a complex dtype, or objects of which one is complex) in a
// Series; TypeError with `text`.
void refuse_complex_samples(py::handle series, const char* text);

// Whether the ticks of a time index (spans or dates) never go down and
// whether one is NaT; nothing for any other index. Kept per index.
std::optional<core::TickOrder> tick_order_of(py::handle index);
py::object validate_range();
// The validated value band of the argument `name`.
py::object value_band(py::handle band, const char* name);
// One end of a time window (or an evaluation start), named `name`, as the
// range validator and Durspan take it: a time span of any class (pandas',
// numpy's of any unit, datetime's; beyond what nanoseconds hold the latest
// or the earliest span), a number of seconds as real_number reads it, a
// text (numpy's too) read as a Durspan, a 0-d array as its value; None and
// NaT as they are, NA as NaT (a missing end). TypeError "<name> should be a
// time span or a number of seconds, got <repr>." for a bool or another
// object; ValueError with the same text for a text that is no time.
py::object time_end(py::handle given, const char* name);
// The window argument `name` validated as a pair of time spans on the
// signal's (or the given) time index, each end read by time_end.
py::object time_window(py::handle window, py::handle signal, const char* name);
py::object time_window_over(py::handle window, py::handle index, const char* name);
py::object cut(py::handle signal, py::handle window);

struct Windowed {
    py::object signal;
    py::object during;  // the validated window, or None
};
Windowed cut_to_window(py::object signal, py::object during);
void cut_to_window_in_place(py::object& signal, py::object& during);

// The title of an analysis call: the function's name, then " name=text"
// for each parameter in declaration order; a Series shows its name.
py::str call_title(const char* function, std::span<const char* const> names,
                   std::span<py::object* const> values);
py::object new_result(py::handle signal, py::handle title);
void record_analysed_window(py::handle result, py::handle signal);

// The steps a judging function runs before its own work.
struct FrameRules {
    bool argument_checks;  // signal, reference, time constant, strictness, time tolerance
    SignalText texts;      // the wording of the signal and time-tolerance checks
    bool record_window;    // record the analysed window on the result
};

// The frame of a judging call: `values` point at the call's parameters, in
// declaration order, named by `names`. The steps run in this order: the
// argument checks (in parameter order), the capture check of the parameter
// "signal", the value bands ("at_value", "from_value", "to_value"), the time
// instants ("at_t"), the analysed window ("during", which also cuts a
// "ref_signal"), then the title and the result. Each value is replaced by
// what the steps make of it, and the titled result is returned.
py::object open_frame(const char* function, std::span<const char* const> names,
                      std::span<py::object* const> values, const FrameRules& rules);

// A sample as the searches compare it with a band's bound: numpy's integers
// as Python's, which compare with a float exactly (numpy compares them as
// floats); anything else as it is.
py::object compared_as_number(py::handle sample);

// Numbers held as objects (a Series of object dtype whose every object is a
// real number, None and NA as NaN): their nearest doubles, and whether each
// is its object's number. Nothing for any other Series.
struct HeldNumbers {
    py::array_t<double> values;
    bool exact;
};
std::optional<HeldNumbers> numbers_held_as_objects(py::handle series);

// A band bound or a level as a double, when comparing samples with the
// double gives what comparing with the object gives.
std::optional<double> exact_double(py::handle x);

// ---------------------------------------------------------------------------
// Registration, in order of definition (module.cpp calls these).

void register_call_frame(py::module_& m);         // _float, _get_func_with_args_str
void register_transition_region(py::module_& m);  // _calc_transition_region
void register_result(py::module_& m);             // AnalysisResult
void register_assert_analysis(py::module_& m);    // assert_analysis
void register_searches(py::module_& m);           // find, find_all_slow, find_all, find_edges
void register_judging(py::module_& m);            // is_constant ... assert_is_ramp
void register_step_response(py::module_& m);      // StepInfo, stepinfo

}  // namespace korvane::analysis
