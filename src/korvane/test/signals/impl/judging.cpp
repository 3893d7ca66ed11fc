// Judging functions of korvane.test.signals.impl: the reference band
// (follows_reference and its core _follows_reference), ramp, first-order and
// constant references, steps (is_step, _calc_transition_region), and the
// assertion functions.
//
// Samples that are plain numbers on a nanosecond time grid go through the
// core kernels (core/reference_band.hpp, core/step_envelope.hpp) in one or
// two passes; anything else (other dtypes, rows in an order the kernels do
// not take) runs the same steps as pandas column operations.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis.hpp"
#include "core/engineering.hpp"
#include "core/reference_band.hpp"
#include "core/regions.hpp"
#include "core/report_texts.hpp"
#include "core/step_envelope.hpp"
#include "core/time_grid.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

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

// ---------------------------------------------------------------------------
// Signatures: each judging function's parameters, in declaration order, and
// the defaults of its last ones. One list serves the function's binding, its
// title and its assertion wrapper.

enum class Default { None, Zero, One, True };

template <std::size_t N, std::size_t D>
struct Signature {
    const char* name;
    std::array<const char*, N> parameters;
    std::array<Default, D> defaults;
};

constexpr Signature<6, 3> kFollowsReference{
    "follows_reference",
    {"signal", "ref_signal", "tol", "during", "strictness", "time_tol"},
    {Default::None, Default::One, Default::Zero}};
constexpr Signature<6, 3> kIsRamp{"is_ramp",
                                  {"signal", "slope", "tol", "during", "strictness", "time_tol"},
                                  {Default::None, Default::One, Default::Zero}};
constexpr Signature<8, 1> kIsFirstOrder{"is_first_order",
                                        {"signal", "time_constant", "init_value", "final_value",
                                         "tol", "during", "strictness", "time_tol"},
                                        {Default::Zero}};
constexpr Signature<4, 2> kIsConstant{
    "is_constant", {"signal", "at_value", "during", "strictness"}, {Default::None, Default::One}};
constexpr Signature<7, 3> kIsStep{
    "is_step",
    {"signal", "from_value", "to_value", "at_t", "during", "strictness", "find_start"},
    {Default::None, Default::One, Default::True}};

// The steps before each function's own work (see open_frame).
constexpr FrameRules kFollowsReferenceFrame{true, SignalText::Argument, true};
constexpr FrameRules kIsRampFrame{true, SignalText::Argument, true};
constexpr FrameRules kIsFirstOrderFrame{true, SignalText::Short, false};
constexpr FrameRules kIsConstantFrame{true, SignalText::Short, true};
constexpr FrameRules kIsStepFrame{false, SignalText::Short, false};

template <std::size_t N, std::size_t D>
py::object open_frame(const Signature<N, D>& signature, const FrameRules& rules,
                      const std::array<py::object*, N>& values) {
    return open_frame(signature.name, signature.parameters, values, rules);
}

namespace {

// The module's own _follows_reference, to tell whether somebody replaced it.
py::handle g_follows_reference;

py::object pandas_module() { return global(KRV_NAME("pd")); }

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

// Samples the band kernels take as doubles with the outcome pandas gives.
// The signal: floats of up to 64 bits and integers within 2^53, which
// convert to float64 exactly and which pandas compares with the float64
// band exactly (a gap in float32 samples is filled in float64 here, where
// pandas would round the filled value to float32). The reference: float64
// only, as pandas builds the band in the reference's own dtype. Other
// dtypes (bool and objects have their own rules) take the pandas path.
std::optional<pyglue::Float64Samples> band_samples(py::handle series, std::size_t length,
                                                   bool is_signal) {
    std::optional<py::array> values = pyglue::numpy_values(series);
    if (!values) return std::nullopt;
    const py::dtype dtype = values->dtype();
    const char kind = dtype.kind();
    const bool plain = (kind == 'f' && dtype.itemsize() == 8) ||
                       (is_signal && (kind == 'f' || kind == 'i' || kind == 'u'));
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
    return pyglue::truthy(index.attr(KRV_NAME("is_monotonic_increasing"))) &&
           pyglue::truthy(index.attr(KRV_NAME("is_unique")));
}

// Whether no label is below the one before: pandas' is_monotonic_increasing,
// from the tick pass where the index is a time index without NaT.
bool nondecreasing(py::handle index) {
    if (std::optional<core::TickOrder> order = tick_order_of(index); order && !order->holds_nat) {
        return order->ascending;
    }
    return pyglue::truthy(index.attr(KRV_NAME("is_monotonic_increasing")));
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
    py::object gap = pyglue::steal(PyNumber_Subtract(second.ptr(), first.ptr()));
    py::object seconds = pyglue::call_method(gap, KRV_NAME("total_seconds"));
    py::object twice = pyglue::steal(PyNumber_Multiply(py::int_(2).ptr(), time_tol.ptr()));
    py::object ratio = pyglue::steal(PyNumber_TrueDivide(twice.ptr(), seconds.ptr()));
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
    py::object series = pandas_module().attr(KRV_NAME("Series"));
    py::dict refsig;
    refsig[KRV_NAME(texts::kUpperRef)] =
        series(upper, py::arg("index") = table_index, py::arg("name") = texts::kUpperRef,
               py::arg("copy") = false);
    refsig[KRV_NAME(texts::kLowerRef)] =
        series(lower, py::arg("index") = table_index, py::arg("name") = texts::kLowerRef,
               py::arg("copy") = false);
    refsig[py::str("name")] = py::str(texts::kReference);
    py::setattr(result, KRV_NAME("refsig"), refsig);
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
    edges[KRV_NAME(texts::kUpperRef)] = pyglue::steal(PyNumber_Add(reference.ptr(), tol.ptr()));
    edges[KRV_NAME(texts::kLowerRef)] =
        pyglue::steal(PyNumber_Subtract(reference.ptr(), tol.ptr()));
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
            return column.attr("rolling")(length, py::arg("center") = true,
                                          py::arg("min_periods") = 1);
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
    py::object in_range = pyglue::steal(PyNumber_And(rich_compare(lower, values, Py_LE).ptr(),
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
            inside = core::band_inside_count(samples->values, reference->values, *tol_value, window,
                                             upper.values, lower.values);
        }
        store_band(result, index, upper.array, lower.array);
        band_verdict(result, inside, length, strictness);
        return true;
    }

    const std::size_t rows = core::merged_grid_size(grid->ticks, ref_grid->ticks);
    pyglue::TickArray merged = pyglue::new_tick_array(grid->dtype, rows);
    core::merge_grids(grid->ticks, ref_grid->ticks, merged.ticks);
    py::object table_index =
        pandas_module().attr(KRV_NAME("Index"))(merged.array, py::arg("name") = merged_name);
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
    py::object result = open_frame(kFollowsReference, kFollowsReferenceFrame,
                                   {&signal, &ref_signal, &tol, &during, &strictness, &time_tol});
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
            if (first != kNaT && last != kNaT &&
                !__builtin_sub_overflow(last, first, &nanoseconds) && nanoseconds != kNaT) {
                return py::float_(static_cast<double>(nanoseconds) / 1e9);
            }
        }
    }
    py::object duration =
        pyglue::steal(PyNumber_Subtract(item(index, -1).ptr(), item(index, 0).ptr()));
    py::object dtbase = global(KRV_NAME("td"))(py::str("1s"));
    return pyglue::steal(PyNumber_TrueDivide(duration.ptr(), dtbase.ptr()));
}

py::object is_ramp(py::object signal, py::object slope, py::object tol, py::object during,
                   py::object strictness, py::object time_tol) {
    py::object result =
        open_frame(kIsRamp, kIsRampFrame, {&signal, &slope, &tol, &during, &strictness, &time_tol});

    // The line from the first value, rising by `slope` per second over the
    // signal's duration, spread over the sample positions.
    py::object index = signal.attr(KRV_NAME("index"));
    py::object start = item(signal.attr(KRV_NAME("values")), 0);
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
        global(KRV_NAME("np")).attr("linspace")(start, stop, py::arg("num") = length);
    py::object ref_ramp = pandas_module().attr(KRV_NAME("Series"))(
        py::arg("index") = index, py::arg("data") = ref_ramp_values);
    return core_function(signal, ref_ramp, tol, strictness, result, time_tol);
}

py::object is_first_order(py::object signal, py::object time_constant, py::object init_value,
                          py::object final_value, py::object tol, py::object during,
                          py::object strictness, py::object time_tol) {
    py::object result = open_frame(kIsFirstOrder, kIsFirstOrderFrame,
                                   {&signal, &time_constant, &init_value, &final_value, &tol,
                                    &during, &strictness, &time_tol});

    // final + (init - final) * exp(-elapsed / time_constant), elapsed being
    // the seconds since the first sample.
    py::object index = signal.attr(KRV_NAME("index"));
    py::object first_seconds = pyglue::call_method(item(index, 0), KRV_NAME("total_seconds"));
    py::object span = pyglue::steal(PyNumber_Subtract(init_value.ptr(), final_value.ptr()));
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
    py::object elapsed =
        pyglue::steal(PyNumber_Subtract(index.attr("total_seconds")().ptr(), first_seconds.ptr()));
    py::object exponent = pyglue::steal(PyNumber_TrueDivide(
        pyglue::steal(PyNumber_Negative(elapsed.ptr())).ptr(), time_constant.ptr()));
    py::object decay = numpy.attr("exp")(exponent);
    py::object product = pyglue::steal(PyNumber_Multiply(span.ptr(), decay.ptr()));
    py::object ref_signal = pyglue::steal(PyNumber_Add(final_value.ptr(), product.ptr()));
    return core_function(signal, ref_signal, tol, strictness, result, time_tol);
}

py::object is_constant(py::object signal, py::object at_value, py::object during,
                       py::object strictness) {
    py::object result =
        open_frame(kIsConstant, kIsConstantFrame, {&signal, &at_value, &during, &strictness});

    // The band's centre held over the whole signal, half its width as the
    // tolerance.
    py::object builtins = py::module_::import("builtins");
    py::object total = builtins.attr("sum")(at_value);
    py::object centre =
        pyglue::steal(PyNumber_TrueDivide(total.ptr(), py::int_(length_of(at_value)).ptr()));
    py::object offset = pyglue::steal(PyNumber_Subtract(item(at_value, 0).ptr(), centre.ptr()));
    py::object tol = pyglue::steal(PyNumber_Absolute(offset.ptr()));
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
            if (!index.attr(KRV_NAME("name")).is_none())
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
    py::object ref_ramp = pandas_module().attr(KRV_NAME("Series"))(points);
    return core_function(signal, ref_ramp, tol, strictness, result);
}

// ---------------------------------------------------------------------------
// is_step

// _calc_transition_region(from_range, to_range): the lowest and highest of
// both bands' bounds.
py::object calc_transition_region(py::object from_range, py::object to_range) {
    py::object whole = pyglue::steal(PyNumber_Add(from_range.ptr(), to_range.ptr()));
    py::object builtins = py::module_::import("builtins");
    return py::make_tuple(builtins.attr("min")(whole), builtins.attr("max")(whole));
}

// The envelopes' share of samples and the verdict, through pandas: a frame
// whose envelope columns are assigned over label slices.
std::pair<std::size_t, std::size_t> step_count_with_pandas(py::handle signal, py::handle from_value,
                                                           py::handle to_value,
                                                           py::handle top_switch,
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
        py::object rows =
            py::reinterpret_steal<py::object>(PySlice_New(from.ptr(), to.ptr(), nullptr));
        if (!rows) throw py::error_already_set();
        loc[py::make_tuple(rows, py::str(column))] = value;
    };
    assign("top_envelope", first, top_switch, item(from_value, 1));
    assign("top_envelope", top_switch, last, item(to_value, 1));
    assign("bottom_envelope", first, bottom_switch, item(from_value, 0));
    assign("bottom_envelope", bottom_switch, last, item(to_value, 0));
    py::object values = frame[KRV_NAME(texts::kSignalColumn)];
    py::object in_range =
        pyglue::steal(PyNumber_And(rich_compare(values, frame["bottom_envelope"], Py_GE).ptr(),
                                    rich_compare(values, frame["top_envelope"], Py_LE).ptr()));
    const std::size_t inside = in_range.attr("sum")().cast<std::size_t>();
    return {inside, length_of(index)};
}

py::object is_step(py::object signal, py::object from_value, py::object to_value, py::object at_t,
                   py::object during, py::object strictness, py::object find_start) {
    py::object result =
        open_frame(kIsStep, kIsStepFrame,
                   {&signal, &from_value, &to_value, &at_t, &during, &strictness, &find_start});

    // Judging starts at the first sample inside the "from" band. Any failure
    // of the search means the band was never reached; interrupts and exits
    // still end the call.
    py::object t_start;
    if (pyglue::truthy(find_start)) {
        try {
            t_start = global(KRV_NAME("find"))(signal, py::str("at"), from_value);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            py::setattr(result, KRV_NAME("msg"),
                        py::str(std::string(core::kStepNeverStartsMessage)));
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
        if (grid && nondecreasing(index)) {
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
            korvane_glue::time_values_in_ns(judged.attr(KRV_NAME("index")).attr(KRV_NAME("values")));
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
    spans[py::str(texts::kTo)] =
        py::make_tuple(window_last, t_end, item(to_value, 0), item(to_value, 1));
    global(KRV_NAME("logger"))
        .attr("debug")(
            format_text(texts::kStepDebugLine, {from_value, to_value, at_t, transition}));

    // Direction: equal centres count as upwards. Upwards, the top envelope
    // switches at the window's first instant and the bottom one at its last;
    // downwards the other way round.
    py::object two = py::int_(2);
    py::object mean_from = pyglue::steal(PyNumber_TrueDivide(
        pyglue::steal(PyNumber_Add(item(from_value, 0).ptr(), item(from_value, 1).ptr())).ptr(),
        two.ptr()));
    py::object mean_to = pyglue::steal(PyNumber_TrueDivide(
        pyglue::steal(PyNumber_Add(item(to_value, 0).ptr(), item(to_value, 1).ptr())).ptr(),
        two.ptr()));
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

}  // namespace

// ---------------------------------------------------------------------------
// Docstrings

namespace docs {

constexpr const char* kCalcTransitionRegion =
    R"(The value band a step passes through: the lowest and the highest of all bounds.

Parameters
----------
from_range, to_range : tuple
    The validated (low, high) bands before and after the step.

Returns
-------
tuple
    (min(from_range + to_range), max(from_range + to_range)).
)";

constexpr const char* kAssertAnalysis =
    R"(Fails the test when a verdict differs from what is expected.

Parameters
----------
result : AnalysisResult
    A verdict of a judging function.
expectation : object
    Compared with the verdict by truth value (True: the verdict must pass).

Returns
-------
None

Raises
------
TypeError
    "Expected an AnalysisResult object." for anything else as `result`.
AssertionError
    With the verdict's ``msg`` as its message, when ``result != expectation``.
    Nothing is compared when Python runs with assertions disabled (-O).
)";

// What every judging function raises before it judges anything.
#define KRV_JUDGING_RAISES                                                            \
    "ValueError\n"                                                                    \
    "    The signal is empty, its samples and its index differ in length, or its\n"   \
    "    time index holds NaT or is not in ascending order; a value band or a\n"      \
    "    time window that the range validator refuses (a window wholly outside\n"     \
    "    the signal, for one).\n"                                                     \
    "TypeError\n"                                                                     \
    "    Complex samples (of the signal or the reference), or an index of dates\n"    \
    "    (a DatetimeIndex).\n"                                                        \
    "Exception\n"                                                                     \
    "    'During' argument should be two-value iterable that represents valid time\n" \
    "    interval. (`during` neither None, a list nor a tuple).\n"                    \
    "IndexError\n"                                                                    \
    "    The window holds no sample of the signal.\n"

#define KRV_BAND_RETURNS                                                        \
    "Returns\n"                                                                 \
    "-------\n"                                                                 \
    "AnalysisResult\n"                                                          \
    "    True when at least `strictness` of the samples lie inside the band;\n" \
    "    ``refsig`` holds the band's edges, ``msg`` the verdict in words.\n"

#define KRV_BAND_TAIL_PARAMETERS                                                  \
    "during : tuple or list of two times, optional\n"                             \
    "    The analysed window (start, end), both ends included: seconds or any\n"  \
    "    value a Durspan takes. None judges the whole signal.\n"                  \
    "strictness : float, default 1\n"                                             \
    "    Share of samples (0 to 1) that must lie inside the band.\n"              \
    "time_tol : float or Timedelta, default 0\n"                                  \
    "    Time tolerance in seconds: the band is widened over +-time_tol around\n" \
    "    each instant (the band's extremes within that time), so a signal may\n"  \
    "    lead or lag by up to that much.\n"

constexpr const char* kFollowsReference =
    "Judges whether a signal stays within a band around a reference signal.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "ref_signal : pandas.Series\n"
    "    The reference over a time index; where the two have different rows,\n"
    "    both are judged on the union of their rows, gaps filled linearly.\n"
    "tol : float\n"
    "    Half-width of the band around the reference, in signal units.\n" KRV_BAND_TAIL_PARAMETERS
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal argument should be pandas Series object.\", \"ref_signal argument\n"
    "    should be pandas Series object.\", \"strictness argument should be number\n"
    "    between 0.0 and 1.0\" or \"time_tol argument should be positive "
    "number.\"\n" KRV_JUDGING_RAISES;

constexpr const char* kIsRamp =
    "Judges whether a signal follows a ramp from its first value.\n"
    "\n"
    "The reference is the line from the first sample's value rising by `slope`\n"
    "per second over the analysed time.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "slope : float\n"
    "    Rise of the ramp in signal units per second (negative: falling).\n"
    "tol : float\n"
    "    Half-width of the band around the ramp, in signal units.\n" KRV_BAND_TAIL_PARAMETERS
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal argument should be pandas Series object.\", \"strictness argument\n"
    "    should be number between 0.0 and 1.0\" or \"time_tol argument should be\n"
    "    positive number.\"\n" KRV_JUDGING_RAISES;

constexpr const char* kIsFirstOrder =
    "Judges whether a signal follows a first-order response.\n"
    "\n"
    "The reference is final_value + (init_value - final_value) * exp(-t / time_constant),\n"
    "t being the seconds since the first analysed sample.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "time_constant : float\n"
    "    Time constant in seconds, 0 or more.\n"
    "init_value, final_value : float\n"
    "    Value at the first analysed sample and the value approached, in signal\n"
    "    units.\n"
    "tol : float\n"
    "    Half-width of the band around the response, in signal units.\n"
    "during : tuple or list of two times, or None\n"
    "    The analysed window (start, end), both ends included: seconds or any\n"
    "    value a Durspan takes. None judges the whole signal. Required.\n"
    "strictness : float\n"
    "    Share of samples (0 to 1) that must lie inside the band. Required.\n"
    "time_tol : float or Timedelta, default 0\n"
    "    Time tolerance in seconds: the band is widened over +-time_tol around\n"
    "    each instant.\n"
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal should be pandas Series object.\", \"time_constant should be\n"
    "    positive number.\", \"strictness argument should be number between 0.0\n"
    "    and 1.0\" or \"time_tol should be positive number.\"\n" KRV_JUDGING_RAISES;

constexpr const char* kIsConstant =
    "Judges whether a signal stays within a value band.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "at_value : float or tuple\n"
    "    The band in signal units: one value, or (low, high), both included.\n"
    "during : tuple or list of two times, optional\n"
    "    The analysed window (start, end), both ends included: seconds or any\n"
    "    value a Durspan takes. None judges the whole signal.\n"
    "strictness : float, default 1\n"
    "    Share of samples (0 to 1) that must lie inside the band.\n"
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal should be pandas Series object.\" or \"strictness argument should\n"
    "    be number between 0.0 and 1.0\"\n" KRV_JUDGING_RAISES;

constexpr const char* kIsStep =
    "Judges whether a signal steps from one value band to another within a time window.\n"
    "\n"
    "Before the window the signal must lie in `from_value`, after it in\n"
    "`to_value`; within the window it may lie anywhere between the two bands.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "from_value, to_value : float or tuple\n"
    "    The bands before and after the step, in signal units: one value, or\n"
    "    (low, high), both included.\n"
    "at_t : tuple or list of two times\n"
    "    The window (start, end) in which the step may happen: seconds or any\n"
    "    value a Durspan takes.\n"
    "during : tuple or list of two times, optional\n"
    "    The analysed window (start, end), both ends included. None judges the\n"
    "    whole signal.\n"
    "strictness : float, default 1\n"
    "    Share of samples (0 to 1) that must lie inside the envelope.\n"
    "find_start : bool, default True\n"
    "    Judge from the first sample inside `from_value` on; the verdict fails\n"
    "    when the signal never gets there.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "AnalysisResult\n"
    "    True when at least `strictness` of the judged samples lie inside the\n"
    "    envelope; ``spans`` holds the boxes \"From\", \"Allowed transition region\"\n"
    "    and \"To\" (x in nanoseconds), ``msg`` the verdict in words.\n"
    "\n"
    "Raises\n"
    "------\n" KRV_JUDGING_RAISES;

constexpr const char* kFollowsReferenceCore =
    "Judges a signal against a band around a reference and fills `result` with the verdict.\n"
    "\n"
    "The common core of follows_reference, is_ramp, is_first_order and\n"
    "is_constant; it runs none of their checks.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The signal, already checked and cut to the analysed window.\n"
    "ref_signal : pandas.Series or array\n"
    "    The reference (an array: one value per row of the signal).\n"
    "tol : float\n"
    "    Half-width of the band, in signal units.\n"
    "strictness : float\n"
    "    Share of samples (0 to 1) that must lie inside the band.\n"
    "result : AnalysisResult\n"
    "    The result to fill: ``refsig``, ``result`` and ``msg``.\n"
    "time_tol : float, default 0\n"
    "    Time tolerance in seconds.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "AnalysisResult\n"
    "    `result`, filled.\n";

#define KRV_ASSERTS(judged)                                                    \
    "Fails the test unless " judged                                            \
    " passes with these arguments.\n"                                          \
    "\n"                                                                       \
    "Takes the arguments of " judged " and calls korvane.test.signals." judged \
    " as\n"                                                                    \
    "it is at call time, then assert_analysis(result, True).\n"                \
    "\n"                                                                       \
    "Returns\n"                                                                \
    "-------\n"                                                                \
    "None\n"                                                                   \
    "\n"                                                                       \
    "Raises\n"                                                                 \
    "------\n"                                                                 \
    "AssertionError\n"                                                         \
    "    With the verdict's message, when the verdict fails.\n"                \
    "    Anything " judged " raises passes through.\n"

constexpr const char* kAssertIsStep = KRV_ASSERTS("is_step");
constexpr const char* kAssertIsConstant = KRV_ASSERTS("is_constant");
constexpr const char* kAssertIsFirstOrder = KRV_ASSERTS("is_first_order");
constexpr const char* kAssertFollowsReference = KRV_ASSERTS("follows_reference");
constexpr const char* kAssertIsRamp = KRV_ASSERTS("is_ramp");

#undef KRV_ASSERTS
#undef KRV_BAND_TAIL_PARAMETERS
#undef KRV_BAND_RETURNS
#undef KRV_JUDGING_RAISES

}  // namespace docs

// ---------------------------------------------------------------------------
// Registration

namespace {

py::object default_value(Default value) {
    switch (value) {
        case Default::None: return py::none();
        case Default::Zero: return py::int_(0);
        case Default::One: return py::int_(1);
        case Default::True: return py::bool_(true);
    }
    return py::none();
}

// Binds `body` as `name` with the parameters and defaults of `signature`.
template <std::size_t N, std::size_t D, typename Body, std::size_t... I>
void def_with_signature(py::module_& m, const char* name, const Signature<N, D>& signature,
                        const char* doc, Body&& body, std::index_sequence<I...>) {
    std::vector<py::object> defaults;
    for (Default value : signature.defaults) defaults.push_back(default_value(value));
    pyglue::def_fast_function<N>(m,
                                 pyglue::FastSpec{.name = name,
                                                  .parameters = {signature.parameters[I]...},
                                                  .defaults = std::move(defaults),
                                                  .doc = doc},
                                 std::forward<Body>(body));
}

template <std::size_t N, std::size_t D, typename Body>
void def_judging(py::module_& m, const Signature<N, D>& signature, const char* doc, Body&& body) {
    def_with_signature(m, signature.name, signature, doc, std::forward<Body>(body),
                       std::make_index_sequence<N>());
}

// assert_<name>: the judging function's parameters, passed on positionally
// to the package's function of that name as it is at call time.
template <std::size_t N, std::size_t D>
void def_assertion(py::module_& m, const char* name, const Signature<N, D>& signature,
                   const char* doc) {
    const py::handle judged = pyglue::interned(signature.name);
    def_with_signature(
        m, name, signature, doc,
        [judged](auto... args) { assert_verdict(package_function(judged)(std::move(args)...)); },
        std::make_index_sequence<N>());
}

}  // namespace

void register_transition_region(py::module_& m) {
    pyglue::def_fast_function<2>(m,
                                 {.name = "_calc_transition_region",
                                  .parameters = {"from_range", "to_range"},
                                  .doc = docs::kCalcTransitionRegion},
                                 &calc_transition_region);
}

void register_assert_analysis(py::module_& m) {
    pyglue::def_fast_function<2>(m,
                                 {.name = "assert_analysis",
                                  .parameters = {"result", "expectation"},
                                  .doc = docs::kAssertAnalysis},
                                 &assert_analysis);
}

void register_judging(py::module_& m) {
    def_judging(m, kIsConstant, docs::kIsConstant, &is_constant);
    def_judging(m, kIsFirstOrder, docs::kIsFirstOrder, &is_first_order);
    def_judging(m, kIsStep, docs::kIsStep, &is_step);
    def_judging(m, kIsRamp, docs::kIsRamp, &is_ramp);
    def_judging(m, kFollowsReference, docs::kFollowsReference, &follows_reference);
    pyglue::def_fast_function<6>(
        m,
        {.name = "_follows_reference",
         .parameters = {"signal", "ref_signal", "tol", "strictness", "result", "time_tol"},
         .defaults = {py::int_(0)},
         .doc = docs::kFollowsReferenceCore},
        &follows_reference_core);
    g_follows_reference = pyglue::keep_forever(m.attr("_follows_reference"));
    def_assertion(m, "assert_is_step", kIsStep, docs::kAssertIsStep);
    def_assertion(m, "assert_is_constant", kIsConstant, docs::kAssertIsConstant);
    def_assertion(m, "assert_is_first_order", kIsFirstOrder, docs::kAssertIsFirstOrder);
    def_assertion(m, "assert_follows_reference", kFollowsReference, docs::kAssertFollowsReference);
    def_assertion(m, "assert_is_ramp", kIsRamp, docs::kAssertIsRamp);
}

}  // namespace korvane::analysis
