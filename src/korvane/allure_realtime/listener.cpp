// korvane.allure_realtime.listener: a plugin object for two plugin managers
// at once. Allure's manager hands it step starts, step stops and data
// attachments; pytest's hands it every test phase and fixture set-up. Steps,
// attachments and fixtures are passed on to the step echo module; each test
// phase runs inside the companion log-capture context.
//
// Both managers inspect hook implementations as Python functions, so every
// hook is a one-line forwarding function (see pyglue/hooks.hpp) whose body
// is one of the C++ functions below. The hook wrappers' bodies return small
// C++ iterators that behave as the generator of a one-yield wrapper would.
#include <pybind11/pybind11.h>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/withblock.hpp"

namespace py = pybind11;
using pyglue::interned;
using pyglue::module_global;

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

py::handle g_module;

py::handle name_stepecho() {
    static py::handle name = interned("stepecho");
    return name;
}
py::handle name_catchlogs() {
    static py::handle name = interned("catchlogs");
    return name;
}

py::object stepecho() { return module_global(g_module, name_stepecho()); }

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
// The generator of a one-yield hook wrapper, made explicit: not started,
// suspended at its yield, or finished.

enum class WrapperState { fresh, suspended, finished };

[[noreturn]] void stop_iteration() {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
}

void refuse_value_at_start(py::handle value) {
    if (!value.is_none()) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        throw py::error_already_set();
    }
}

// Phase wrapper: `with self.catchlogs: yield`.
struct PhaseWrapper {
    py::object listener;
    py::object exit;  // the context's bound __exit__ while suspended
    WrapperState state = WrapperState::fresh;

    py::object send(py::handle value) {
        if (state == WrapperState::fresh) {
            refuse_value_at_start(value);
            state = WrapperState::finished;  // until the entry has succeeded
            py::object context = listener.attr(name_catchlogs());
            pyglue::ContextMethods methods = pyglue::context_methods(context);
            methods.enter();
            exit = std::move(methods.exit);
            state = WrapperState::suspended;
            return py::none();
        }
        if (state == WrapperState::suspended) {
            state = WrapperState::finished;
            py::object leave = std::move(exit);
            pyglue::exit_cleanly(leave);
        }
        stop_iteration();
    }

    py::object throw_in(py::handle typ, py::handle val, py::handle tb) {
        if (state != WrapperState::suspended) {
            state = WrapperState::finished;
            pyglue::raise_thrown(typ, val, tb);
        }
        state = WrapperState::finished;
        py::object leave = std::move(exit);
        try {
            pyglue::raise_thrown(typ, val, tb);
        } catch (py::error_already_set& error) {
            if (pyglue::exit_with_error(leave, error)) stop_iteration();
            throw;
        }
    }

    void close() {
        if (state != WrapperState::suspended) {
            state = WrapperState::finished;
            return;
        }
        // GeneratorExit arrives at the yield and passes through the with block.
        try {
            throw_in(py::handle(PyExc_GeneratorExit), py::none(), py::none());
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_GeneratorExit) || error.matches(PyExc_StopIteration)) return;
            throw;
        }
    }
};

// Fixture wrapper: start_fixture before the yield, stop_fixture after it,
// each only while the module's stepecho is not None; no try/finally.
struct FixtureWrapper {
    py::object fixturedef;
    py::object request;
    WrapperState state = WrapperState::fresh;

    py::object send(py::handle value) {
        static py::handle name_start = interned("start_fixture");
        static py::handle name_stop = interned("stop_fixture");
        static py::handle name_argname = interned("argname");
        if (state == WrapperState::fresh) {
            refuse_value_at_start(value);
            state = WrapperState::finished;
            py::object echo = stepecho();
            if (!echo.is_none()) {
                py::object start = echo.attr(name_start);
                pyglue::call1(start, fixturedef.attr(name_argname));
            }
            state = WrapperState::suspended;
            return py::none();
        }
        if (state == WrapperState::suspended) {
            state = WrapperState::finished;
            py::object echo = stepecho();
            if (!echo.is_none()) pyglue::call_method(echo, name_stop);
        }
        stop_iteration();
    }

    py::object throw_in(py::handle typ, py::handle val, py::handle tb) {
        state = WrapperState::finished;
        pyglue::raise_thrown(typ, val, tb);
    }

    void close() { state = WrapperState::finished; }
};

template <typename Wrapper>
void register_wrapper_type(py::module_& m, const char* name) {
    py::class_<Wrapper> cls(m, name, py::module_local());
    cls.def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Wrapper& self) { return self.send(py::none()); })
        .def(
            "send", [](Wrapper& self, py::object value) { return self.send(value); },
            py::arg("value"))
        .def(
            "throw",
            [](Wrapper& self, py::object typ, py::object val, py::object tb) {
                return self.throw_in(typ, val, tb);
            },
            py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
        .def("close", [](Wrapper& self) { self.close(); });
    // The type lives for the process; it is no name of the module.
    pyglue::keep_forever(cls);
    py::delattr(m, name);
}

// ---------------------------------------------------------------------------
// Members of AllurePytestLoggerListener

void listener_init(py::handle self) {
    static py::handle name_catch = interned("AllureCatchLogs");
    self.attr(name_catchlogs()) = module_global(g_module, name_catch)();
}

void hook_start_step(py::handle /*self*/, py::handle /*uuid*/, py::handle title,
                     py::handle params) {
    static py::handle name_start = interned("start_step");
    pyglue::call2(stepecho().attr(name_start), title, params);
}

void hook_stop_step(py::handle /*self*/, py::handle /*uuid*/, py::handle /*exc_type*/,
                    py::handle /*exc_val*/, py::handle /*exc_tb*/) {
    static py::handle name_stop = interned("stop_step");
    pyglue::call_method(stepecho(), name_stop);
}

void hook_attach_data(py::handle /*self*/, py::handle /*body*/, py::handle name,
                      py::handle /*attachment_type*/, py::handle /*extension*/) {
    static py::handle name_log = interned("log");
    static py::handle line_format = interned("[Attachment] {}");
    static py::handle name_format = interned("format");
    py::object log = stepecho().attr(name_log);
    py::object line = pyglue::call1(line_format.attr(name_format), name);
    pyglue::call1(log, line);
}

py::object make_listener_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = kListenerDoc;
    py::object cls = pyglue::make_class(
        py::type::of(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
        "AllurePytestLoggerListener",
        py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), m, ns);
    py::handle module_name = m.attr("__name__");

    pyglue::def_fast_method<1>(cls,
                               {"__init__",
                                {"self"},
                                {},
                                false,
                                false,
                                "Make the log-capture context catchlogs (AllureCatchLogs())."},
                               &listener_init);

    // The class body's decorators, fetched from the module namespace.
    py::object allure_hookimpl = module_global(m, py::str("allure_commons")).attr("hookimpl");
    py::object pytest_hookimpl = module_global(m, py::str("pytest")).attr("hookimpl");
    py::object phase_marker =
        pytest_hookimpl(py::arg("hookwrapper") = true, py::arg("trylast") = true);
    py::object fixture_marker = pytest_hookimpl(py::arg("hookwrapper") = true);

    pyglue::def_forwarding_method(
        cls,
        {"start_step",
         {"self", "uuid", "title", "params"},
         false,
         "Echo the step's title and parameters (stepecho.start_step)."},
        pyglue::fast_function<4>({"start_step", {"self", "uuid", "title", "params"}},
                                 &hook_start_step, module_name),
        allure_hookimpl);
    pyglue::def_forwarding_method(
        cls,
        {"stop_step",
         {"self", "uuid", "exc_type", "exc_val", "exc_tb"},
         false,
         "End the echoed step (stepecho.stop_step), whether it passed or failed."},
        pyglue::fast_function<5>({"stop_step", {"self", "uuid", "exc_type", "exc_val", "exc_tb"}},
                                 &hook_stop_step, module_name),
        allure_hookimpl);
    pyglue::def_forwarding_method(
        cls,
        {"attach_data",
         {"self", "body", "name", "attachment_type", "extension"},
         false,
         "Echo the line \"[Attachment] {name}\" (stepecho.log)."},
        pyglue::fast_function<5>(
            {"attach_data", {"self", "body", "name", "attachment_type", "extension"}},
            &hook_attach_data, module_name),
        allure_hookimpl);

    for (const char* phase :
         {"pytest_runtest_setup", "pytest_runtest_call", "pytest_runtest_teardown"}) {
        py::object body = pyglue::fast_function<1>(
            {phase, {"self"}},
            [](py::object self) {
                return py::cast(PhaseWrapper{std::move(self), py::object()});
            },
            module_name);
        pyglue::def_forwarding_method(
            cls, {phase, {"self"}, true, "Hook wrapper: run the test phase inside self.catchlogs."},
            body, phase_marker);
    }
    pyglue::def_forwarding_method(
        cls,
        {"pytest_fixture_setup",
         {"self", "fixturedef", "request"},
         true,
         "Hook wrapper: echo \"[Fixture] {argname}\" one level above the fixture's set-up."},
        pyglue::fast_function<3>(
            {"pytest_fixture_setup", {"self", "fixturedef", "request"}},
            [](py::object /*self*/, py::object fixturedef, py::object request) {
                return py::cast(FixtureWrapper{std::move(fixturedef), std::move(request)});
            },
            module_name),
        fixture_marker);
    return cls;
}

}  // namespace

PYBIND11_MODULE(listener, m) {
    py::options options;
    options.disable_function_signatures();
    g_module = m.inc_ref();

    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    pyglue::import_module(m, "pytest");
    pyglue::import_module(m, "allure_commons");
    from_import(m, "korvane.allure_commons", {"AllureCatchLogs", "stepecho"});

    register_wrapper_type<PhaseWrapper>(m, "_PhaseWrapper");
    register_wrapper_type<FixtureWrapper>(m, "_FixtureWrapper");

    m.attr("AllurePytestLoggerListener") = make_listener_class(m);
}
