// korvane.pytest_korvane.plugin: the main pytest plugin. Declares korvane's
// command-line options, configures the run (off-screen drawing, the
// instrumentation of the companion HIL and test interfaces with Allure steps
// and plots, the IDE reporting plugin), explains failed comparisons of
// analysis verdicts, records passing assertions as Allure steps, offers the
// `test_info` fixture, limits collection around the runner file and looks
// after the Allure report around the test loop.
//
// The module table: binds the imports in order, then each source's part
// through its register_* function (see plugin.hpp).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/import_watch.hpp"
#include "pyglue/lazy.hpp"

namespace korvane::pytest_plugin {

pyglue::ModuleRef g_module;

namespace {

// The module's watch for first imports (pyglue/import_watch.hpp).
py::handle g_import_watch;

}  // namespace

void after_import(std::vector<std::string> modules, py::object action) {
    g_import_watch.cast<pyglue::ImportWatch&>().after_import(g_import_watch, std::move(modules),
                                                             std::move(action));
}

std::string to_utf8(py::handle text) {
    py::object str = pyglue::str(text);
    py::bytes bytes = pyglue::steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    return std::string(bytes);
}

py::str from_utf8(const std::string& text) {
    return pyglue::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

std::string formatted(py::handle value) {
    return to_utf8(pyglue::format(value));
}

bool on_windows() {
    return py::str(g_module.global("sys").attr("platform")).attr("startswith")("win").cast<bool>();
}

py::object os_error_reason(const py::error_already_set& error) {
    py::object strerror = pyglue::getattr_or_null(error.value(), py::str("strerror"));
    if (strerror && !strerror.is_none()) return py::str(strerror);
    return py::str(error.value());
}

py::object companion(std::initializer_list<const char*> path) {
    py::object value = g_module.global("korvane");
    for (const char* name : path) value = value.attr(name);
    return value;
}

}  // namespace korvane::pytest_plugin

namespace py = pybind11;
using namespace korvane::pytest_plugin;

PYBIND11_MODULE(plugin, m) {
    // The import watch's own members are pybind11 functions: their docstrings
    // carry no generated signature line.
    py::options options;
    options.disable_function_signatures();
    g_module = m;
    m.doc() =
        "korvane's main pytest plugin: options, configuration, assertion hooks, the test_info "
        "fixture, the collection filter and the Allure report housekeeping.";

    pyglue::bind(m, "open", py::module_::import("builtins").attr("open"));
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    pyglue::import_module(m, "subprocess");
    pyglue::import_module(m, "os");
    pyglue::import_module(m, "stat");
    pyglue::import_module(m, "sys");
    pyglue::import_module(m, "shutil");
    // pytest loads this module in every run of the environment: what only
    // drawing, the Allure steps and the instrumentation need is imported on
    // first read, and the companion modules when the instrumentation is
    // applied (PytestKorvane).
    pyglue::bind_on_first_read(m,
                               {{"plt", "matplotlib.pyplot", nullptr},
                                {"empty_step", "korvane.allure_commons", "empty_step"},
                                {"step", "korvane.allure_commons", "step"},
                                {"decorators", "korvane.pytest_korvane.decorators", nullptr}},
                               pyglue::DirListing::BoundNames);
    g_import_watch = pyglue::make_import_watch(m, "korvane");
    pyglue::import_module(m, "korvane");
    pyglue::import_from(m, "korvane.pytest_korvane.deskfeed", "KorvaneTestPlugin");
    pyglue::import_module(m, "pytest");
    py::object logging = pyglue::import_module(m, "logging");
    m.attr("test_executor_name") = py::str("test_executor_tests.py");
    logging.attr("captureWarnings")(true);

    // Definitions, in order.
    register_options(m);
    register_assertion_hooks(m);
    register_configure(m);
    register_report_housekeeping(m);
    register_unconfigure(m);
    register_instrumentation(m);
}
