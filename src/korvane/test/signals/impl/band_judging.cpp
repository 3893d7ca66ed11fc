// Band judgements of korvane.test.signals.impl: the band every judgement
// against a reference counts samples in (the samples the kernels take, the
// time-tolerance window, the stored band and the verdict), and the judging
// functions whose reference is made from their parameters: is_ramp,
// is_first_order and is_constant.
//
// Samples that are plain numbers on a nanosecond time grid go through the
// core kernels (core/reference_band.hpp) in one pass; anything else, or a
// _follows_reference replaced by somebody, gets the reference as a Series
// or an array and the module's _follows_reference as it is now.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/engineering.hpp"
#include "core/reference_band.hpp"
#include "core/regions.hpp"
#include "core/report_texts.hpp"
#include "core/time_grid.hpp"
#include "judging.hpp"
#include "judging_docs.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

// ---------------------------------------------------------------------------
// The band

DoubleArray new_double_array(std::size_t length) {
    py::array_t<double> array(static_cast<py::ssize_t>(length));
    std::span<double> values(array.mutable_data(), length);
    return DoubleArray{std::move(array), values};
}

// Samples the band kernels take as doubles with the outcome pandas gives.
// The signal: floats of up to 64 bits, integers within 2^53 and bools,
// which convert to float64 exactly and which pandas compares with the
// float64 band exactly (a bool as 0 or 1; a gap in float32 samples is
// filled in float64 here, where pandas would round the filled value to
// float32). The reference: float64 only, as pandas builds the band in the
// reference's own dtype. Other dtypes (objects have their own rules) take
// the pandas path.
std::optional<pyglue::Float64Samples> band_samples(py::handle series, std::size_t length,
                                                   bool is_signal) {
    std::optional<py::array> values = pyglue::numpy_values(series);
    if (!values) return std::nullopt;
    const py::dtype dtype = values->dtype();
    const char kind = dtype.kind();
    const bool plain = (kind == 'f' && dtype.itemsize() == 8) ||
                       (is_signal && (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'));
    if (!plain) return std::nullopt;
    std::optional<pyglue::Float64Samples> samples = pyglue::float64_view(*values);
    if (!samples) return std::nullopt;
    if (samples->values.size() != length) pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
    return samples;
}

// The ticks of a nanosecond TimedeltaIndex; nothing for any other index.
std::optional<pyglue::TimeTicks> nanosecond_grid(py::handle index) {
    std::optional<pyglue::TimeTicks> ticks = pyglue::time_ticks(index);
    static py::handle ns = pyglue::keep_forever(py::dtype("m8[ns]"));
    if (!ticks || !ticks->dtype.equal(py::reinterpret_borrow<py::dtype>(ns))) return std::nullopt;
    return ticks;
}

// Whether every label is above the one before: pandas' is_monotonic_increasing
// and is_unique. A time index without NaT has the answer from its pass over
// the ticks (kept per index); for any other index pandas keeps both answers
// on the index once asked, which on a new index costs it a pass of its own.
bool strictly_increasing(py::handle index) {
    if (std::optional<core::TickOrder> order = tick_order_of(index); order && !order->holds_nat) {
        return order->ascending && order->strictly_ascending;
    }
    return pyglue::truthy(index.attr(PYGLUE_NAME("is_monotonic_increasing"))) &&
           pyglue::truthy(index.attr(PYGLUE_NAME("is_unique")));
}

// Whether no label is below the one before: pandas' is_monotonic_increasing,
// from the tick pass where the index is a time index without NaT.
bool nondecreasing(py::handle index) {
    if (std::optional<core::TickOrder> order = tick_order_of(index); order && !order->holds_nat) {
        return order->ascending;
    }
    return pyglue::truthy(index.attr(PYGLUE_NAME("is_monotonic_increasing")));
}

namespace {

// The seconds of the grid's sampling period: its first step above 0, in
// nanoseconds (a capture sampled faster than a microsecond has steps below
// what Timedelta.total_seconds() resolves). For steps of whole microseconds
// this is the number total_seconds() gives.
py::object sampling_period_seconds(py::handle table_index) {
    py::object index = py::reinterpret_borrow<py::object>(table_index);
    std::optional<py::array> values = pyglue::numpy_values(index);
    if ((!values || values->dtype().kind() != 'm') &&
        pyglue::compare(index.attr("inferred_type"), py::str("timedelta"), Py_EQ)) {
        // Time spans held as objects or categories are read as such.
        index = pandas_module().attr("to_timedelta")(index);
    }
    const pyglue::TimeTicks ticks = pyglue::timedelta_nanoseconds(index);
    constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
    if (std::find(ticks.ticks.begin(), ticks.ticks.end(), kNaT) != ticks.ticks.end()) {
        pyglue::raise(PyExc_ValueError, texts::kIndexHoldsNaT);
    }
    const std::optional<std::int64_t> step = core::first_positive_step(ticks.ticks);
    if (!step) pyglue::raise(PyExc_ValueError, texts::kNoSamplingPeriod);
    return py::float_(static_cast<double>(*step) / 1e9);
}

}  // namespace

// Rows of the time-tolerance window, int(2 * time_tol / s), s being the
// sampling period in seconds, the first step between the work table's rows
// that is above 0; 0 when time_tol is false (the rows are then not looked
// at). A window shorter than one row cannot shift anything: 0 and 1 both
// leave the band as it is.
std::size_t tolerance_rows(py::handle table_index, py::handle time_tol) {
    if (!pyglue::truthy(time_tol)) return 0;
    py::object seconds = sampling_period_seconds(table_index);
    py::object twice = pyglue::steal(PyNumber_Multiply(py::int_(2).ptr(), time_tol.ptr()));
    py::object ratio = pyglue::steal(PyNumber_TrueDivide(twice.ptr(), seconds.ptr()));
    if (std::optional<double> d = exact_double(ratio); d && !std::isfinite(*d)) {
        // +inf is wider than any table: every window holds the whole column.
        // NaN and -inf are no window at all.
        if (*d > 0) return std::numeric_limits<std::size_t>::max();
        pyglue::raise(PyExc_ValueError, texts::kTimeTolArgument);
    }
    py::object rows = pyglue::steal(PyNumber_Long(ratio.ptr()));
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
    py::object series = pandas_module().attr(PYGLUE_NAME("Series"));
    py::dict refsig;
    refsig[PYGLUE_NAME(texts::kUpperRef)] =
        series(upper, py::arg("index") = table_index, py::arg("name") = texts::kUpperRef,
               py::arg("copy") = false);
    refsig[PYGLUE_NAME(texts::kLowerRef)] =
        series(lower, py::arg("index") = table_index, py::arg("name") = texts::kLowerRef,
               py::arg("copy") = false);
    refsig[py::str("name")] = py::str(texts::kReference);
    py::setattr(result, PYGLUE_NAME("refsig"), refsig);
}

// The percent text of a share: "{:3.Nf}".format(value * 100).
std::string percent_text(double share, int decimals) {
    return core::fixed_text(share * 100, decimals);
}

py::object percent_text(py::handle share, int decimals) {
    if (std::optional<double> d = exact_double(share)) return py::str(percent_text(*d, decimals));
    py::object scaled = pyglue::steal(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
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
        py::setattr(result, PYGLUE_NAME("msg"),
                    py::str(core::band_failure_message(inside_text, required_text)));
        py::setattr(result, PYGLUE_NAME("result"), py::bool_(false));
    } else {
        py::setattr(result, PYGLUE_NAME("result"), py::bool_(true));
        py::setattr(result, PYGLUE_NAME("msg"), py::str(std::string(core::kBandPassMessage)));
    }
}

namespace {

// ---------------------------------------------------------------------------
// is_ramp, is_first_order, is_constant

// The steps before each function's own work (see open_frame); each function
// gets the titled result first, then its arguments as the steps left them.
constexpr FrameRules kIsRampFrame{true, SignalText::Argument, true};
constexpr FrameRules kIsFirstOrderFrame{true, SignalText::Short, false};
constexpr FrameRules kIsConstantFrame{true, SignalText::Short, true};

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
        g_module.global(PYGLUE_NAME("td")).is(durspan)) {
        std::optional<pyglue::TimeTicks> grid = nanosecond_grid(index);
        constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
        if (grid && !grid->ticks.empty()) {
            const std::int64_t first = grid->ticks.front();
            const std::int64_t last = grid->ticks.back();
            std::int64_t nanoseconds = 0;
            if (first != kNaT && last != kNaT &&
                !__builtin_sub_overflow(last, first, &nanoseconds) && nanoseconds != kNaT) {
                return py::float_(static_cast<double>(nanoseconds) / 1e9);
            }
        }
    }
    py::object duration =
        pyglue::steal(PyNumber_Subtract(item(index, -1).ptr(), item(index, 0).ptr()));
    py::object dtbase = g_module.global(PYGLUE_NAME("td"))(py::str("1s"));
    return pyglue::steal(PyNumber_TrueDivide(duration.ptr(), dtbase.ptr()));
}

py::object is_ramp(py::object result, py::object signal, py::object slope, py::object tol,
                   py::object /*during*/, py::object strictness, py::object time_tol) {
    // The line from the first value, rising by `slope` per second over the
    // signal's duration, spread over the sample positions. The frame hands
    // over `slope` and `tol` as the numbers to compute with (real_number).
    py::object index = signal.attr(PYGLUE_NAME("index"));
    py::object start = item(signal.attr(PYGLUE_NAME("values")), 0);
    py::object seconds = duration_seconds(index);
    py::object rise = pyglue::steal(PyNumber_Multiply(seconds.ptr(), slope.ptr()));
    py::object stop = pyglue::steal(PyNumber_Add(start.ptr(), rise.ptr()));
    const std::size_t length = length_of(index);

    py::object core_function = current_follows_reference();
    if (own_follows_reference(core_function)) {
        const std::optional<double> start_value = exact_double(start);
        const std::optional<double> tol_value = exact_double(tol);
        // A float64 line's end is what the line gets. The first sample of
        // narrower floats keeps their width in numpy's arithmetic; its exact
        // value starts the line in float64 here instead.
        std::optional<double> stop_value;
        if (PyFloat_Check(stop.ptr())) {
            stop_value = exact_double(stop);
        } else if (start_value && !PyFloat_Check(start.ptr())) {
            const std::optional<double> seconds_value = exact_double(seconds);
            const std::optional<double> slope_value = exact_double(slope);
            if (seconds_value && slope_value)
                stop_value = *start_value + *seconds_value * *slope_value;
        }
        std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
        if (start_value && stop_value && tol_value && samples) {
            const std::size_t window = tolerance_rows(index, time_tol);
            judge_own_rows(result, index, length, strictness, [&](auto upper, auto lower) {
                return core::ramp_band_inside_count(samples->values, *start_value, *stop_value,
                                                    *tol_value, window, upper, lower);
            });
            return result;
        }
    }
    py::object ref_ramp_values =
        g_module.global(PYGLUE_NAME("np")).attr("linspace")(start, stop, py::arg("num") = length);
    py::object ref_ramp = pandas_module().attr(PYGLUE_NAME("Series"))(
        py::arg("index") = index, py::arg("data") = ref_ramp_values);
    return core_function(signal, ref_ramp, tol, strictness, result, time_tol);
}

py::object is_first_order(py::object result, py::object signal, py::object time_constant,
                          py::object init_value, py::object final_value, py::object tol,
                          py::object /*during*/, py::object strictness, py::object time_tol) {
    // final + (init - final) * exp(-elapsed / time_constant), elapsed being
    // the seconds since the first sample. The frame hands over the numbers
    // as those to compute with (real_number).
    py::object index = signal.attr(PYGLUE_NAME("index"));
    py::object first_seconds = pyglue::call_method(item(index, 0), PYGLUE_NAME("total_seconds"));
    py::object span = pyglue::steal(PyNumber_Subtract(init_value.ptr(), final_value.ptr()));
    py::object numpy = g_module.global(PYGLUE_NAME("np"));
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
    py::object elapsed =
        pyglue::steal(PyNumber_Subtract(index.attr("total_seconds")().ptr(), first_seconds.ptr()));
    py::object exponent = pyglue::steal(PyNumber_TrueDivide(
        pyglue::steal(PyNumber_Negative(elapsed.ptr())).ptr(), time_constant.ptr()));
    py::object decay = numpy.attr("exp")(exponent);
    py::object product = pyglue::steal(PyNumber_Multiply(span.ptr(), decay.ptr()));
    py::object ref_signal = pyglue::steal(PyNumber_Add(final_value.ptr(), product.ptr()));
    return core_function(signal, ref_signal, tol, strictness, result, time_tol);
}

// A band that reaches to infinity on a side, or whose centre overflows, has
// no finite centre and half-width to rebuild it from (the centre of (0, inf)
// is inf, and inf - inf a NaN edge that no sample lies within): it is judged
// against its edges as given, on the signal's own rows, with missing samples
// filled as the work table fills them. Nothing for a band with a finite
// centre and half-width, or edges that are not plain numbers.
std::optional<py::object> judge_open_band(py::handle result, py::handle signal,
                                          py::handle at_value, py::handle strictness) {
    const std::optional<double> low = exact_double(item(at_value, 0));
    const std::optional<double> high = exact_double(item(at_value, 1));
    if (!low || !high) return std::nullopt;
    const double centre = (*low + *high) / 2;
    if (std::isfinite(centre) && std::isfinite(std::fabs(*low - centre))) return std::nullopt;

    py::object index = signal.attr(PYGLUE_NAME("index"));
    const std::size_t length = length_of(index);
    // The rows carry no name, as the work table's do.
    py::object table_index = index;
    if (!index.attr(PYGLUE_NAME("name")).is_none()) table_index = index.attr("rename")(py::none());
    if (std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true)) {
        judge_own_rows(result, table_index, length, strictness, [&](auto upper, auto lower) {
            return core::constant_band_inside_count(samples->values, *high, *low, upper, lower);
        });
        return py::reinterpret_borrow<py::object>(result);
    }
    // The work table of the other samples' path, its band columns held at
    // the edges.
    py::dict columns;
    columns[PYGLUE_NAME(texts::kSignalColumn)] = signal;
    columns[PYGLUE_NAME(texts::kUpperRef)] = py::float_(*high);
    columns[PYGLUE_NAME(texts::kLowerRef)] = py::float_(*low);
    py::object table = pandas_module().attr(PYGLUE_NAME("DataFrame"))(columns);
    table = table.attr("interpolate")(py::arg("limit_direction") = "both");
    table.attr("index") = table_index;
    py::object values = table[PYGLUE_NAME(texts::kSignalColumn)];
    py::object upper = table[PYGLUE_NAME(texts::kUpperRef)];
    py::object lower = table[PYGLUE_NAME(texts::kLowerRef)];
    py::object in_range = pyglue::steal(PyNumber_And(rich_compare(lower, values, Py_LE).ptr(),
                                                     rich_compare(upper, values, Py_GE).ptr()));
    const std::size_t inside = in_range.attr("sum")().cast<std::size_t>();
    store_band(result, table_index, upper.attr("to_numpy")(), lower.attr("to_numpy")());
    band_verdict(result, inside, length, strictness);
    return py::reinterpret_borrow<py::object>(result);
}

py::object is_constant(py::object result, py::object signal, py::object at_value,
                       py::object /*during*/, py::object strictness) {
    // The band's centre held over the whole signal, half its width as the
    // tolerance. An edge beyond the float range is open, as inf is.
    at_value = band_within_float_range(at_value);
    py::object builtins = py::module_::import("builtins");
    py::object total = builtins.attr("sum")(at_value);
    py::object centre =
        pyglue::steal(PyNumber_TrueDivide(total.ptr(), py::int_(length_of(at_value)).ptr()));
    py::object offset = pyglue::steal(PyNumber_Subtract(item(at_value, 0).ptr(), centre.ptr()));
    py::object tol = pyglue::steal(PyNumber_Absolute(offset.ptr()));
    py::object index = signal.attr(PYGLUE_NAME("index"));
    const std::size_t length = length_of(index);

    py::object core_function = current_follows_reference();
    if (own_follows_reference(core_function)) {
        if (std::optional<py::object> judged = judge_open_band(result, signal, at_value, strictness)) {
            return *judged;
        }
    }
    if (own_follows_reference(core_function) && PyFloat_Check(centre.ptr())) {
        const std::optional<double> centre_value = exact_double(centre);
        const std::optional<double> tol_value = exact_double(tol);
        std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
        if (centre_value && tol_value && samples && strictly_increasing(index)) {
            // The two-point reference lies on the signal's own rows; its
            // unnamed index gives the rows no name.
            py::object table_index = index;
            if (!index.attr(PYGLUE_NAME("name")).is_none())
                table_index = index.attr("rename")(py::none());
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
    py::object ref_ramp = pandas_module().attr(PYGLUE_NAME("Series"))(points);
    return core_function(signal, ref_ramp, tol, strictness, result);
}

}  // namespace

Judging declare_is_ramp(py::handle module_name) {
    return declare_judging(
        Declaration{.name = "is_ramp",
                    .parameters = {"signal", "slope", "tol", "during", "strictness", "time_tol"},
                    .defaults = {py::none(), py::int_(1), py::int_(0)},
                    .doc = docs::kIsRamp},
        kIsRampFrame, &is_ramp, docs::kAssertIsRamp, module_name);
}

Judging declare_is_first_order(py::handle module_name) {
    return declare_judging(
        Declaration{.name = "is_first_order",
                    .parameters = {"signal", "time_constant", "init_value", "final_value", "tol",
                                   "during", "strictness", "time_tol"},
                    .defaults = {py::int_(0)},
                    .doc = docs::kIsFirstOrder},
        kIsFirstOrderFrame, &is_first_order, docs::kAssertIsFirstOrder, module_name);
}

Judging declare_is_constant(py::handle module_name) {
    return declare_judging(Declaration{.name = "is_constant",
                                       .parameters = {"signal", "at_value", "during", "strictness"},
                                       .defaults = {py::none(), py::int_(1)},
                                       .doc = docs::kIsConstant},
                           kIsConstantFrame, &is_constant, docs::kAssertIsConstant, module_name);
}

}  // namespace korvane::analysis
