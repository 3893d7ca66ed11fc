// korvane's command-line options, and the configuration of the run: drawing
// off-screen, the instrumentation (PytestKorvane) and the IDE reporting plugin
// (KorvaneTestPlugin) registered with pytest, and unregistered at the end.
#include <pybind11/pybind11.h>

#include "plugin.hpp"

namespace korvane::pytest_plugin {

namespace {

using namespace pybind11::literals;

constexpr const char* kAddoptionDoc =
    "pytest hook: declares korvane's options on `parser` (pytest's Parser): --open-allure,\n"
    "--msg_proxy_path=PATH (the message proxy file of the IDE), --no-compilation,\n"
    "--keep-history and --report-plots (\"all\", \"no-capture\" or \"none\" in any case, kept as\n"
    "given; default \"all\"; any other value is a usage error). Returns None.";
constexpr const char* kConfigureDoc =
    "pytest hook, run last: switches matplotlib to the off-screen \"agg\" backend, makes a\n"
    "PytestKorvane (the instrumentation) and a KorvaneTestPlugin (the IDE reporting) from\n"
    "`config` (pytest's Config), keeps them as config._korvane and config._deskfeed and\n"
    "registers both with pytest's plugin manager. Returns None.";
constexpr const char* kUnconfigureDoc =
    "pytest hook: unregisters and forgets config._korvane when it is set. Returns None.";

// The plotting levels, which the instrumentation reads without regard to
// case. A value that is none of them is refused while pytest parses the
// command line, before it could run silently as one of them.
constexpr const char* kPlottingLevels[] = {"all", "no-capture", "none"};

// Works as the argparse type of --report-plots: it compares a lowered copy but returns the text as
// it was given. "No-Capture", for instance, lowers to "no-capture", matches the second level and
// comes back as "No-Capture"; the instrumentation therefore lowers the option again before it
// compares.
py::object plotting_level(py::handle text) {
    py::object lowered = py::str(text).attr("lower")();
    for (const char* level : kPlottingLevels) {
        if (pyglue::compare(lowered, py::str(level), Py_EQ)) {
            // The handle owns no reference, so the returned object has to take one of its own.
            return py::reinterpret_borrow<py::object>(text);
        }
    }
    // argparse shows an ArgumentTypeError's own message in its usage error, whereas a ValueError
    // would give only a generic one.
    py::object error = py::module_::import("argparse").attr("ArgumentTypeError")(
        py::str("{!r} is not a plotting level; use all, no-capture or none (in any case)")
            .format(text));
    // The exception has to be pending in the interpreter before the throw, because
    // error_already_set picks it up from there.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void pytest_addoption(py::handle parser) {
    py::object addoption = parser.attr("addoption");
    addoption("--open-allure", "action"_a = "store_true",
              "help"_a = "Automatically open allure interactive report");
    addoption("--msg_proxy_path", "help"_a = "Path of proxy file");
    addoption("--no-compilation", "action"_a = "store_true",
              "help"_a =
                  "Value for no_compilation fixture (should be implemented in test code to skip "
                  "compilation)");
    addoption("--keep-history", "action"_a = "store_true",
              "help"_a =
                  "Keeps result history from previous test sessions and adds results history graph "
                  "to allure report");
    // argparse also passes a default that is a string through the type function, so the default
    // here must itself be one of the plotting levels.
    addoption("--report-plots", "default"_a = "all",
              "type"_a = pyglue::function(
                  pyglue::Declaration{.name = "plotting_level", .parameters = {"text"}},
                  &plotting_level),
              "help"_a =
                  "Specify plotting level in allure reports:none: no plots will be present; "
                  "no-capture: get_capture_results plots won't be present; all: all plots will be "
                  "present.");
}

// Runs once the options are parsed, since making PytestKorvane reads --report-plots from the
// config. The backend action reads `plt` only when it runs, and that first read is what imports
// matplotlib.pyplot.
void pytest_configure(py::handle config) {
    // Drawing is switched off-screen before anything can draw: now when
    // matplotlib is loaded already, else as soon as it is, so that a run that
    // draws nothing never loads it.
    after_import({"matplotlib"},
                 pyglue::function(pyglue::Declaration{.name = "switch_backend_to_agg"},
                                  [] { g_module.global("plt").attr("switch_backend")("agg"); }));
    // The constructor does the instrumenting, or arranges it for the first import of a companion
    // module. The instance is kept on the config because pytest_unconfigure needs this same object
    // to unregister it.
    py::setattr(config, "_korvane", g_module.global("PytestKorvane")(config));
    config.attr("pluginmanager").attr("register")(config.attr("_korvane"));
    py::setattr(config, "_deskfeed", g_module.global("KorvaneTestPlugin")(config));
    config.attr("pluginmanager").attr("register")(config.attr("_deskfeed"));
}

// Copes with a config on which pytest_configure never got as far as setting _korvane: a missing
// attribute comes back as a null object and ends the hook early, as does a falsy value such as
// None. The null test must come first, since truthiness can be asked only of a real object.
void pytest_unconfigure(py::handle config) {
    py::object instrumentation = pyglue::getattr_or_null(config, PYGLUE_NAME("_korvane"));
    if (!instrumentation || !pyglue::truthy(instrumentation)) return;
    // The attribute goes first, so a repeated call finds nothing to unregister; the local
    // reference keeps the plugin alive for the call below.
    py::delattr(config, "_korvane");
    config.attr("pluginmanager").attr("unregister")(instrumentation);
}

}  // namespace

// pytest finds the hook by its Python name and pluggy passes arguments by parameter name, so both
// strings must match pytest's hook specification, whatever the C++ function is called.
void register_options(py::module_& m) {
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_addoption",
                                             .parameters = {"parser"},
                                             .doc = kAddoptionDoc,
                                             .hook = true},
                         &pytest_addoption);
}

// The marker is built while the module is being set up, so `pytest` must already be bound in the
// module table by then. With trylast, pluggy calls this hook after the implementations that do not
// ask to be last.
void register_configure(py::module_& m) {
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_configure",
                                             .parameters = {"config"},
                                             .doc = kConfigureDoc,
                                             .marker = g_module.global("pytest").attr("hookimpl")(
                                                 "trylast"_a = true)},
                         &pytest_configure);
}

void register_unconfigure(py::module_& m) {
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_unconfigure",
                                             .parameters = {"config"},
                                             .doc = kUnconfigureDoc,
                                             .hook = true},
                         &pytest_unconfigure);
}

}  // namespace korvane::pytest_plugin
