// korvane.test.signals.impl: searches and judgements of captured signals.
//
// The module table: binds the imports in order, then defines each function
// and class in order of definition through the register_* functions of the
// module's other sources (see analysis.hpp).
#include "analysis.hpp"

namespace korvane::analysis {

pyglue::ModuleRef g_module;

namespace {

constexpr const char* kModuleDoc =
    "This module contains high-level functions to analyze desired characteristics from time "
    "series signals.";

}  // namespace

}  // namespace korvane::analysis

namespace py = pybind11;
using namespace korvane::analysis;

PYBIND11_MODULE(impl, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    g_module = m;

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
    register_call_frame(m);
    register_transition_region(m);
    register_result(m);
    register_assert_analysis(m);
    register_searches(m);
    // The judging functions, the assertion wrappers, StepInfo and stepinfo
    // follow here, in that order.
    register_judging(m);
    register_step_response(m);
}
