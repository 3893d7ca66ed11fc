// The verdicts of korvane.test.signals.impl: assert_analysis, and the order
// in which the module defines the judging functions and their assertion
// functions (each declared in its own source, see judging.hpp).
#include "judging.hpp"
#include "judging_docs.hpp"

namespace korvane::analysis {

namespace texts {
constexpr const char* kNotAnalysisResult = "Expected an AnalysisResult object.";
}  // namespace texts

// ---------------------------------------------------------------------------
// Assertion functions. pytest's __tracebackhide__ marks Python frames; these
// functions run no Python frame of their own, so there is nothing to hide.

namespace {

void assert_analysis(py::object result, py::object expectation) {
    if (!is_instance(result, g_module.global(PYGLUE_NAME("AnalysisResult")))) {
        pyglue::raise(PyExc_TypeError, texts::kNotAnalysisResult);
    }
    // With assertions disabled (python -O) nothing is compared.
    static py::handle sys_flags = pyglue::keep_forever(py::module_::import("sys").attr("flags"));
    if (pyglue::truthy(sys_flags.attr("optimize"))) return;
    if (!pyglue::truthy(rich_compare(result, expectation, Py_EQ))) {
        // The message as the exception's one argument, whatever its type.
        py::object msg = result.attr(PYGLUE_NAME("msg"));
        py::object error = pyglue::call(PyExc_AssertionError, msg);
        PyErr_SetObject(PyExc_AssertionError, error.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

py::object package_function(py::handle name) {
    return g_module.global(PYGLUE_NAME("korvane"))
        .attr(PYGLUE_NAME("test"))
        .attr(PYGLUE_NAME("signals"))
        .attr(name);
}

void assert_verdict(py::handle analysis) {
    g_module.global(PYGLUE_NAME("assert_analysis"))(analysis, py::bool_(true));
}

// ---------------------------------------------------------------------------
// Registration

void register_assert_analysis(py::module_& m) {
    pyglue::def_function(m,
                         Declaration{.name = "assert_analysis",
                                     .parameters = {"result", "expectation"},
                                     .doc = docs::kAssertAnalysis},
                         &assert_analysis);
}

void register_judging(py::module_& m) {
    const py::object module_name = m.attr("__name__");
    const Judging is_constant = declare_is_constant(module_name);
    const Judging is_first_order = declare_is_first_order(module_name);
    const Judging is_step = declare_is_step(module_name);
    const Judging is_ramp = declare_is_ramp(module_name);
    const Judging follows_reference = declare_follows_reference(module_name);
    // The module defines the judging functions, the core, then the
    // assertion functions, in this order.
    for (const Judging* judging :
         {&is_constant, &is_first_order, &is_step, &is_ramp, &follows_reference}) {
        m.attr(judging->function.attr("__name__")) = judging->function;
    }
    m.attr("_follows_reference") = declare_follows_reference_core(module_name);
    for (const Judging* judging :
         {&is_step, &is_constant, &is_first_order, &follows_reference, &is_ramp}) {
        m.attr(judging->assertion.attr("__name__")) = judging->assertion;
    }
}

}  // namespace korvane::analysis
