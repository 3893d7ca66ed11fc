// korvane.allure_realtime.listener: a plugin object for two plugin managers
// at once. Allure's manager hands it step starts, step stops and data
// attachments; pytest's hands it every test phase and fixture set-up. Steps,
// attachments and fixtures are passed on to the step echo module; each test
// phase runs inside the companion log-capture context.
//
// Both managers inspect hook implementations as Python functions, so every
// hook is declared as one (pyglue/hooks.hpp) whose body is one of the C++
// functions below. The hook wrappers' bodies return one-yield generators.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/one_yield.hpp"
#include "pyglue/withblock.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

constexpr const char* kListenerDoc =
    "Listens to Allure and pytest hooks only, and dispatches them to the stepecho\n"
    "module, which does the real work.\n"
    "\n"
    "In normal execution the listener reacts to every Allure step (through the\n"
    "hooks of the Allure pytest plugin) and creates a step entry on the\n"
    "\"testlogger\". Register one instance with Allure's plugin manager\n"
    "(``allure_commons.plugin_manager.register(listener)``) and with pytest's\n"
    "(``config.pluginmanager.register(listener)``); each manager calls only its\n"
    "own hooks. Every test phase (setup, call, teardown) runs inside the\n"
    "listener's ``catchlogs`` context.";

pyglue::ModuleRef g_module;

py::handle name_catchlogs() { return PYGLUE_NAME("catchlogs"); }

py::object stepecho() { return g_module.global(PYGLUE_NAME("stepecho")); }

// `from <package> import a, b, ...` into `module`: a name the package lacks
// is loaded as its submodule when there is one, else ImportError.
void from_import(py::module_& module, const char* package,
                 std::initializer_list<const char*> names) {
    py::list fromlist;
    for (const char* name : names) fromlist.append(py::str(name));
    py::object source =
        pyglue::steal(PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.ptr(), 0));
    for (const char* name : names) {
        py::object value = pyglue::getattr_or_null(source, py::str(name));
        if (!value) {
            py::object file = pyglue::getattr_or_null(source, py::str("__file__"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", name, package,
                         file ? file.ptr() : py::str("unknown location").ptr());
            throw py::error_already_set();
        }
        module.attr(name) = value;
    }
}

// ---------------------------------------------------------------------------
// The generators of the hook wrappers

// Phase wrapper: `with self.catchlogs: yield`.
py::object phase_wrapper(py::object self) {
    struct Phase {
        py::object self;
        py::object exit;  // the context's bound __exit__ while suspended
    };
    auto phase = std::make_shared<Phase>(Phase{std::move(self), py::object()});
    return pyglue::one_yield({
        .before =
            [phase] {
                py::object context = phase->self.attr(name_catchlogs());
                pyglue::ContextMethods methods = pyglue::context_methods(context);
                methods.enter();
                phase->exit = std::move(methods.exit);
                return py::none();
            },
        .after =
            [phase](py::handle) {
                py::object leave = std::move(phase->exit);
                pyglue::exit_cleanly(leave);
            },
        // GeneratorExit from close() passes through the with block as well.
        .on_thrown =
            [phase](const py::error_already_set& thrown) {
                py::object leave = std::move(phase->exit);
                return pyglue::exit_with_error(leave, thrown);
            },
        .traverse =
            [phase](visitproc visit, void* arg) {
                return pyglue::visit_objects(visit, arg, phase->self, phase->exit);
            },
    });
}

// Fixture wrapper: start_fixture before the yield, stop_fixture after it,
// each only while the module's stepecho is not None; no try/finally.
py::object fixture_wrapper(py::handle /*self*/, py::object fixturedef, py::handle /*request*/) {
    auto held = std::make_shared<py::object>(std::move(fixturedef));
    return pyglue::one_yield({
        .before =
            [held] {
                py::object echo = stepecho();
                if (!echo.is_none()) {
                    py::object start = echo.attr(PYGLUE_NAME("start_fixture"));
                    pyglue::call1(start, held->attr(PYGLUE_NAME("argname")));
                }
                return py::none();
            },
        .after =
            [](py::handle) {
                py::object echo = stepecho();
                if (!echo.is_none()) pyglue::call_method(echo, PYGLUE_NAME("stop_fixture"));
            },
        // An exception thrown in at the yield, or close(), ends it without
        // stop_fixture.
        .on_thrown = {},
        .traverse = [held](visitproc visit,
                           void* arg) { return pyglue::visit_objects(visit, arg, *held); },
    });
}

// ---------------------------------------------------------------------------
// Members of AllurePytestLoggerListener

void listener_init(py::handle self) {
    self.attr(name_catchlogs()) = g_module.global(PYGLUE_NAME("AllureCatchLogs"))();
}

void hook_start_step(py::handle /*self*/, py::handle /*uuid*/, py::handle title,
                     py::handle params) {
    pyglue::call2(stepecho().attr(PYGLUE_NAME("start_step")), title, params);
}

void hook_stop_step(py::handle /*self*/, py::handle /*uuid*/, py::handle /*exc_type*/,
                    py::handle /*exc_val*/, py::handle /*exc_tb*/) {
    pyglue::call_method(stepecho(), PYGLUE_NAME("stop_step"));
}

void hook_attach_data(py::handle /*self*/, py::handle /*body*/, py::handle name,
                      py::handle /*attachment_type*/, py::handle /*extension*/) {
    py::object log = stepecho().attr(PYGLUE_NAME("log"));
    py::object line =
        pyglue::call1(PYGLUE_NAME("[Attachment] {}").attr(PYGLUE_NAME("format")), name);
    pyglue::call1(log, line);
}

py::object make_listener_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = kListenerDoc;
    py::object cls = pyglue::make_class(
        py::type::of(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
        "AllurePytestLoggerListener",
        py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), m, ns);

    pyglue::def_method(cls,
                       Declaration{.name = "__init__",
                                   .parameters = {"self"},
                                   .doc = "Make the log-capture context catchlogs "
                                          "(AllureCatchLogs())."},
                       &listener_init);

    // The class body's decorators, fetched from the module namespace.
    py::object allure_hookimpl = g_module.global("allure_commons").attr("hookimpl");
    py::object pytest_hookimpl = g_module.global("pytest").attr("hookimpl");

    pyglue::def_method(
        cls,
        Declaration{.name = "start_step",
                    .parameters = {"self", "uuid", "title", "params"},
                    .doc = "Echo the step's title and parameters (stepecho.start_step).",
                    .marker = allure_hookimpl},
        &hook_start_step);
    pyglue::def_method(
        cls,
        Declaration{.name = "stop_step",
                    .parameters = {"self", "uuid", "exc_type", "exc_val", "exc_tb"},
                    .doc = "End the echoed step (stepecho.stop_step), whether it passed or failed.",
                    .marker = allure_hookimpl},
        &hook_stop_step);
    pyglue::def_method(
        cls,
        Declaration{.name = "attach_data",
                    .parameters = {"self", "body", "name", "attachment_type", "extension"},
                    .doc = "Echo the line \"[Attachment] {name}\" (stepecho.log).",
                    .marker = allure_hookimpl},
        &hook_attach_data);

    py::object phase_marker =
        pytest_hookimpl(py::arg("hookwrapper") = true, py::arg("trylast") = true);
    for (const char* phase :
         {"pytest_runtest_setup", "pytest_runtest_call", "pytest_runtest_teardown"}) {
        pyglue::def_method(
            cls,
            Declaration{.name = phase,
                        .parameters = {"self"},
                        .doc = "Hook wrapper: run the test phase inside self.catchlogs.",
                        .marker = phase_marker,
                        .wrapper = true},
            &phase_wrapper);
    }
    pyglue::def_method(cls,
                       Declaration{.name = "pytest_fixture_setup",
                                   .parameters = {"self", "fixturedef", "request"},
                                   .doc = "Hook wrapper: echo \"[Fixture] {argname}\" one "
                                          "level above the fixture's set-up.",
                                   .marker = pytest_hookimpl(py::arg("hookwrapper") = true),
                                   .wrapper = true},
                       &fixture_wrapper);
    return cls;
}

}  // namespace

PYBIND11_MODULE(listener, m) {
    py::options options;
    options.disable_function_signatures();
    g_module = m;

    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    pyglue::import_module(m, "pytest");
    pyglue::import_module(m, "allure_commons");
    from_import(m, "korvane.allure_commons", {"AllureCatchLogs", "stepecho"});

    m.attr("AllurePytestLoggerListener") = make_listener_class(m);
}
