// Reference judgements of korvane.test.signals.impl: follows_reference and
// its core _follows_reference, which the other band judgements hand their
// references to.
//
// A signal and a reference that are plain numbers on nanosecond time grids
// go through the core kernels (core/reference_band.hpp): on the signal's
// own rows, or on the union of both grids where they differ. Anything else
// (other dtypes, rows in an order the kernels do not take) runs the same
// steps as pandas column operations.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "core/reference_band.hpp"
#include "core/time_grid.hpp"
#include "judging.hpp"
#include "judging_docs.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace {

// The module's own _follows_reference, to tell whether somebody replaced it.
py::handle g_follows_reference;

// The steps before follows_reference's own work (see open_frame); it gets
// the titled result first, then its arguments as the steps left them.
constexpr FrameRules kFollowsReferenceFrame{true, SignalText::Argument, true};

bool same_ticks(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whether two indexes carry the same name (the union keeps it, or else has
// none).
bool names_agree(py::handle a, py::handle b) {
    py::object name_a = a.attr(PYGLUE_NAME("name"));
    py::object name_b = b.attr(PYGLUE_NAME("name"));
    return name_a.is(name_b) || pyglue::compare(name_a, name_b, Py_EQ);
}

// ---------------------------------------------------------------------------
// _follows_reference

// The band judged through pandas: a work table of the signal and the
// reference over the union of their rows, gaps filled, the band widened by
// centred rolling extremes. The signal's column has a key of its own, so a
// signal named like a work column is still judged as itself.
py::object judge_band_with_pandas(py::handle signal, py::handle ref_signal, py::handle tol,
                                  py::handle strictness, py::handle result, py::handle time_tol) {
    py::object table;
    if (is_series(signal) && is_series(ref_signal) &&
        !pyglue::truthy(signal.attr(PYGLUE_NAME("index")).attr("is_unique"))) {
        // A time the signal repeats is a row per sample, each with the
        // reference's value at that time: what aligning by labels cannot do.
        py::object rows =
            signal.attr("rename")(PYGLUE_NAME(texts::kSignalColumn)).attr("to_frame")();
        table = rows.attr("join")(ref_signal.attr("rename")(PYGLUE_NAME(texts::kReference)),
                                  py::arg("how") = "outer");
    } else {
        py::dict columns;
        columns[PYGLUE_NAME(texts::kSignalColumn)] = signal;
        columns[PYGLUE_NAME(texts::kReference)] = ref_signal;
        table = pandas_module().attr(PYGLUE_NAME("DataFrame"))(columns);
    }
    py::object reference = table[PYGLUE_NAME(texts::kReference)];
    // New columns through assign(): a __setitem__ called from C holds fewer
    // references to the frame than Python code would, which pandas takes
    // for chained assignment and warns about.
    py::dict edges;
    edges[PYGLUE_NAME(texts::kUpperRef)] = pyglue::steal(PyNumber_Add(reference.ptr(), tol.ptr()));
    edges[PYGLUE_NAME(texts::kLowerRef)] =
        pyglue::steal(PyNumber_Subtract(reference.ptr(), tol.ptr()));
    table = table.attr("assign")(**edges);
    table = table.attr("interpolate")(py::arg("limit_direction") = "both");
    py::object table_index = table.attr(PYGLUE_NAME("index"));
    const std::size_t rows = length_of(table_index);
    const std::size_t window = tolerance_rows(table_index, time_tol);
    py::object upper = table[PYGLUE_NAME(texts::kUpperRef)];
    py::object lower = table[PYGLUE_NAME(texts::kLowerRef)];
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
    refsig[PYGLUE_NAME(texts::kUpperRef)] = upper;
    refsig[PYGLUE_NAME(texts::kLowerRef)] = lower;
    refsig[py::str("name")] = py::str(texts::kReference);
    py::setattr(result, PYGLUE_NAME("refsig"), refsig);
    py::object values = table[PYGLUE_NAME(texts::kSignalColumn)];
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
    py::object index = signal.attr(PYGLUE_NAME("index"));
    const std::size_t length = length_of(index);
    std::optional<pyglue::Float64Samples> samples = band_samples(signal, length, true);
    if (!samples) return false;

    std::optional<pyglue::Float64Samples> reference;
    bool same_rows = true;
    py::object merged_name;
    std::optional<pyglue::TimeTicks> grid;
    std::optional<pyglue::TimeTicks> ref_grid;
    if (is_series(ref_signal)) {
        py::object ref_index = ref_signal.attr(PYGLUE_NAME("index"));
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
                // Rows of the reference alone leave gaps in a bool column,
                // which pandas then holds and fills as objects.
                if (py::dtype(signal.attr(PYGLUE_NAME("dtype"))).kind() == 'b') return false;
                same_rows = false;
                merged_name = agree ? py::object(index.attr(PYGLUE_NAME("name"))) : py::none();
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
        pandas_module().attr(PYGLUE_NAME("Index"))(merged.array, py::arg("name") = merged_name);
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
    // The judging functions have refused a missing, negative or NaN tol;
    // a direct call gets the number at least.
    tol = checked_number(tol, "tol", NumberRule{true, true});
    strictness = within_float_range(strictness);
    time_tol = within_float_range(time_tol);
    if (judge_band_natively(signal, ref_signal, tol, strictness, result, time_tol)) return result;
    return judge_band_with_pandas(signal, ref_signal, tol, strictness, result, time_tol);
}

// follows_reference: the module's _follows_reference as it is now judges.
py::object follows_reference(py::object result, py::object signal, py::object ref_signal,
                             py::object tol, py::object /*during*/, py::object strictness,
                             py::object time_tol) {
    return current_follows_reference()(signal, ref_signal, tol, strictness, result, time_tol);
}

}  // namespace

py::object current_follows_reference() {
    return g_module.global(PYGLUE_NAME("_follows_reference"));
}

bool own_follows_reference(py::handle current) { return current.is(g_follows_reference); }

Judging declare_follows_reference(py::handle module_name) {
    return declare_judging(
        Declaration{
            .name = "follows_reference",
            .parameters = {"signal", "ref_signal", "tol", "during", "strictness", "time_tol"},
            .defaults = {py::none(), py::int_(1), py::int_(0)},
            .doc = docs::kFollowsReference},
        kFollowsReferenceFrame, &follows_reference, docs::kAssertFollowsReference, module_name);
}

py::object declare_follows_reference_core(py::handle module_name) {
    py::object made = pyglue::function(
        Declaration{
            .name = "_follows_reference",
            .parameters = {"signal", "ref_signal", "tol", "strictness", "result", "time_tol"},
            .defaults = {py::int_(0)},
            .doc = docs::kFollowsReferenceCore},
        &follows_reference_core, module_name);
    g_follows_reference = pyglue::keep_forever(made);
    return made;
}

}  // namespace korvane::analysis
