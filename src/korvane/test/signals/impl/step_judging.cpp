// Step judgements of korvane.test.signals.impl: is_step, and
// _calc_transition_region, the band a step passes through.
//
// Samples that are plain numbers on a sorted nanosecond time grid are
// counted inside the step's envelope by the core (core/step_envelope.hpp);
// anything else runs the same count as pandas column operations.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/reference_band.hpp"
#include "core/regions.hpp"
#include "core/report_texts.hpp"
#include "core/step_envelope.hpp"
#include "judging.hpp"
#include "judging_docs.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace texts {
constexpr const char* kFrom = "From";
constexpr const char* kTransitionBox = "Allowed transition region";
constexpr const char* kTo = "To";
constexpr const char* kStepDebugLine = "from_value {} to_value {} at_t {} transition {}";
}  // namespace texts

namespace {

// The steps before is_step's own work (see open_frame); it gets the titled
// result first, then its arguments as the steps left them.
constexpr FrameRules kIsStepFrame{false, SignalText::Short, false};

py::str format_text(const char* pattern, std::initializer_list<py::handle> values) {
    py::tuple args(values.size());
    std::size_t k = 0;
    for (py::handle v : values) args[k++] = py::reinterpret_borrow<py::object>(v);
    return py::str(py::str(pattern).attr("format")(*args));
}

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
    columns[PYGLUE_NAME(texts::kSignalColumn)] = signal;
    columns["top_envelope"] = py::float_(0.0);
    columns["bottom_envelope"] = py::float_(0.0);
    py::object frame = pandas_module().attr(PYGLUE_NAME("DataFrame"))(columns);
    py::object index = signal.attr(PYGLUE_NAME("index"));
    py::object first = item(index, 0);
    py::object last = item(index, -1);
    py::object loc = frame.attr("loc");
    // pandas guesses chained assignment from the frame's reference count; a
    // call from C holds one reference fewer than Python code would.
    py::object held = frame;
    auto assign = [&](const char* column, py::handle from, py::handle to, py::handle value) {
        py::object rows = pyglue::steal(PySlice_New(from.ptr(), to.ptr(), nullptr));
        loc[py::make_tuple(rows, py::str(column))] = value;
    };
    assign("top_envelope", first, top_switch, item(from_value, 1));
    assign("top_envelope", top_switch, last, item(to_value, 1));
    assign("bottom_envelope", first, bottom_switch, item(from_value, 0));
    assign("bottom_envelope", bottom_switch, last, item(to_value, 0));
    py::object values = frame[PYGLUE_NAME(texts::kSignalColumn)];
    py::object in_range =
        pyglue::steal(PyNumber_And(rich_compare(values, frame["bottom_envelope"], Py_GE).ptr(),
                                   rich_compare(values, frame["top_envelope"], Py_LE).ptr()));
    const std::size_t inside = in_range.attr("sum")().cast<std::size_t>();
    return {inside, length_of(index)};
}

py::object is_step(py::object result, py::object signal, py::object from_value, py::object to_value,
                   py::object at_t, py::object /*during*/, py::object strictness,
                   py::object find_start) {
    // A band edge beyond the float range is open, as inf is.
    from_value = band_within_float_range(from_value);
    to_value = band_within_float_range(to_value);
    // Judging starts at the first sample inside the "from" band. Any failure
    // of the search means the band was never reached; interrupts and exits
    // still end the call.
    py::object t_start;
    if (pyglue::truthy(find_start)) {
        try {
            t_start = g_module.global(PYGLUE_NAME("find"))(signal, py::str("at"), from_value);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            py::setattr(result, PYGLUE_NAME("msg"),
                        py::str(std::string(core::kStepNeverStartsMessage)));
            py::setattr(result, PYGLUE_NAME("result"), py::bool_(false));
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
        py::object index = signal.attr(PYGLUE_NAME("index"));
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
        py::object values = korvane_glue::time_values_in_ns(
            judged.attr(PYGLUE_NAME("index")).attr(PYGLUE_NAME("values")));
        t0 = py::float_(item(values, 0));
        t_end = py::float_(item(values, -1));
    }
    py::object transition =
        g_module.global(PYGLUE_NAME("_calc_transition_region"))(from_value, to_value);
    py::object as_float = g_module.global(PYGLUE_NAME("_float"));
    py::object window_first = as_float(item(at_t, 0));
    py::object window_last = as_float(item(at_t, 1));
    py::object spans = result.attr(PYGLUE_NAME("spans"));
    spans[py::str(texts::kFrom)] =
        py::make_tuple(t0, window_first, item(from_value, 0), item(from_value, 1));
    spans[py::str(texts::kTransitionBox)] =
        py::make_tuple(window_first, window_last, item(transition, 0), item(transition, 1));
    spans[py::str(texts::kTo)] =
        py::make_tuple(window_last, t_end, item(to_value, 0), item(to_value, 1));
    g_module.global(PYGLUE_NAME("logger"))
        .attr("debug")(
            format_text(texts::kStepDebugLine, {from_value, to_value, at_t, transition}));

    // Direction: equal centres count as upwards. Upwards, the top envelope
    // switches at the window's first instant and the bottom one at its last;
    // downwards the other way round.
    const std::optional<double> from_low = exact_double(item(from_value, 0));
    const std::optional<double> from_high = exact_double(item(from_value, 1));
    const std::optional<double> to_low = exact_double(item(to_value, 0));
    const std::optional<double> to_high = exact_double(item(to_value, 1));
    bool upwards = false;
    if (from_low && from_high && to_low && to_high) {
        // Also for bands open to infinity, whose centres are infinite or NaN.
        upwards = core::step_rises(*from_low, *from_high, *to_low, *to_high);
    } else {
        py::object two = py::int_(2);
        py::object mean_from = pyglue::steal(PyNumber_TrueDivide(
            pyglue::steal(PyNumber_Add(item(from_value, 0).ptr(), item(from_value, 1).ptr())).ptr(),
            two.ptr()));
        py::object mean_to = pyglue::steal(PyNumber_TrueDivide(
            pyglue::steal(PyNumber_Add(item(to_value, 0).ptr(), item(to_value, 1).ptr())).ptr(),
            two.ptr()));
        upwards = pyglue::compare(mean_to, mean_from, Py_GE);
    }
    py::object top_switch = item(at_t, upwards ? 0 : 1);
    py::object bottom_switch = item(at_t, upwards ? 1 : 0);

    std::size_t inside = 0;
    std::size_t total = 0;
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
        py::object name = judged.attr(PYGLUE_NAME("name"));
        py::setattr(result, PYGLUE_NAME("msg"),
                    py::str(core::step_failure_message(
                        py::str("{}").format(name).cast<std::string>(), percent_text(ratio, 2),
                        py::str(percent_text(strictness, 2)).cast<std::string>())));
        py::setattr(result, PYGLUE_NAME("result"), py::bool_(false));
    } else {
        py::setattr(result, PYGLUE_NAME("msg"), py::str(std::string(core::kStepPassMessage)));
        py::setattr(result, PYGLUE_NAME("result"), py::bool_(true));
    }
    return result;
}

}  // namespace

void register_transition_region(py::module_& m) {
    pyglue::def_function(m,
                         Declaration{.name = "_calc_transition_region",
                                     .parameters = {"from_range", "to_range"},
                                     .doc = docs::kCalcTransitionRegion},
                         &calc_transition_region);
}

Judging declare_is_step(py::handle module_name) {
    return declare_judging(Declaration{.name = "is_step",
                                       .parameters = {"signal", "from_value", "to_value", "at_t",
                                                      "during", "strictness", "find_start"},
                                       .defaults = {py::none(), py::int_(1), py::bool_(true)},
                                       .doc = docs::kIsStep},
                           kIsStepFrame, &is_step, docs::kAssertIsStep, module_name);
}

}  // namespace korvane::analysis
