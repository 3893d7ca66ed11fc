// korvane.utilities.environment: the operating system and host of the
// process, a pass-through exception hook, and temporary changes of the
// process environment.
//
// Module names (os, platform, socket, sys, psutil) are looked up at every
// call, so a replacement assigned on the module or on those modules takes
// effect at once.
#include <pybind11/pybind11.h>

#include "pyglue/annotated.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::interned;

namespace {

py::handle g_module;

py::object global(const char* name) { return pyglue::module_global(g_module, interned(name)); }

py::object call(const char* module, const char* function) {
    return pyglue::call_method(global(module), interned(function));
}

// ---------------------------------------------------------------------------
// get_os

py::tuple get_os() {
    py::object system = call("platform", "system");
    py::object machine = call("platform", "machine");
    int arch = 32;
    if (pyglue::compare(system, py::str("Windows"), Py_EQ)) {
        arch = pyglue::compare(machine, py::str("AMD64"), Py_EQ) ? 64 : 32;
    } else if (pyglue::compare(system, py::str("Linux"), Py_EQ)) {
        arch = pyglue::compare(machine, py::str("x86_64"), Py_EQ) ? 64 : 32;
    }
    return py::make_tuple(system, py::int_(arch));
}

// ---------------------------------------------------------------------------
// get_host_data

// Clears a pending error of the Exception family and says so; anything else
// (KeyboardInterrupt, SystemExit) goes on.
void absorb_exception(py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
}

py::dict get_host_data() {
    py::object host_name;
    py::object dotquad;
    try {
        host_name = call("socket", "gethostname");
    } catch (py::error_already_set& error) {
        absorb_exception(error);
    }
    if (host_name) {
        try {
            dotquad = global("socket").attr("gethostbyname")(host_name);
        } catch (py::error_already_set& error) {
            absorb_exception(error);
        }
    }
    if (!host_name) host_name = py::str("Unable to get the hostname!");
    if (!dotquad) dotquad = py::str("Unable to get the IP address!");

    py::object cores;
    try {
        cores = global("psutil").attr("cpu_count")(py::arg("logical") = false);
    } catch (py::error_already_set& error) {
        absorb_exception(error);
        cores = py::int_(0);
    }

    py::dict os_part;
    os_part["os_family"] = call("platform", "system");
    os_part["os_distro"] = py::str("Unknown");
    os_part["os_version"] = call("platform", "version");
    os_part["architecture"] = call("platform", "machine");

    py::dict hardware;
    hardware["cores"] = cores;
    hardware["memory"] = call("psutil", "virtual_memory").attr("total");
    hardware["dotquad"] = dotquad;
    hardware["host_name"] = host_name;

    py::dict record;
    record["os"] = os_part;
    record["hardware"] = hardware;
    return record;
}

// ---------------------------------------------------------------------------
// except_hook

void except_hook(py::handle cls, py::handle exception, py::handle traceback) {
    global("sys").attr("__excepthook__")(cls, exception, traceback);
}

// ---------------------------------------------------------------------------
// modify_env
//
// The generator that contextlib.contextmanager drives: the first step takes
// a snapshot of the environment, applies the changes and yields None; the
// second step (or an exception thrown in, or closing it) puts the whole
// environment back from the snapshot.

class EnvironmentChange {
public:
    explicit EnvironmentChange(py::dict update) : update_(std::move(update)) {}

    py::object next() {
        if (state_ == State::Created) {
            enter();
            return py::none();
        }
        if (state_ == State::Entered) restore();
        state_ = State::Done;
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }

    py::object send(py::handle value) {
        if (state_ == State::Created && !value.is_none()) {
            pyglue::raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        }
        return next();
    }

    // The exception raised in the body of the `with` block: the environment
    // is restored, then the very exception goes on.
    py::object throw_in(py::handle type, py::handle value, py::handle traceback) {
        const bool was_entered = state_ == State::Entered;
        state_ = State::Done;
        PyObject* exception = value.is_none() ? nullptr : value.ptr();
        if (exception == nullptr || !PyExceptionInstance_Check(exception)) {
            // throw(type) or throw(type, argument): let the type build it.
            PyErr_SetObject(type.ptr(), exception);
            PyObject* t;
            PyObject* v;
            PyObject* tb;
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            Py_XDECREF(t);
            Py_XDECREF(tb);
            if (v == nullptr) throw py::error_already_set();
            held_ = py::reinterpret_steal<py::object>(v);
            exception = held_.ptr();
        }
        py::object thrown = py::reinterpret_borrow<py::object>(exception);
        if (!traceback.is_none()) PyException_SetTraceback(thrown.ptr(), traceback.ptr());
        if (was_entered) {
            try {
                restore();
            } catch (py::error_already_set& error) {
                // As a `finally` clause would: the restore's error goes on,
                // with the body's exception as its context.
                error.restore();
                PyObject* t;
                PyObject* v;
                PyObject* tb;
                PyErr_Fetch(&t, &v, &tb);
                PyErr_NormalizeException(&t, &v, &tb);
                if (v != nullptr) PyException_SetContext(v, thrown.inc_ref().ptr());
                PyErr_Restore(t, v, tb);
                throw py::error_already_set();
            }
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown.ptr())), thrown.ptr());
        throw py::error_already_set();
    }

    void close() {
        if (state_ == State::Entered) restore();
        state_ = State::Done;
    }

private:
    enum class State { Created, Entered, Done };

    void enter() {
        static py::handle name_environ = interned("environ");
        static py::handle name_strip = interned("strip");
        static py::handle name_get = interned("get");
        state_ = State::Done;  // a failure below leaves it not entered, for good
        py::object environ = global("os").attr(name_environ);
        snapshot_ = py::dict(environ);
        for (auto [name, value] : update_) {
            if (pyglue::truthy(pyglue::call_method(value, name_strip))) {
                if (PyObject_SetItem(environ.ptr(), name.ptr(), value.ptr()) < 0)
                    throw py::error_already_set();
            } else if (!environ.attr(name_get)(name).is_none()) {
                if (PyObject_DelItem(environ.ptr(), name.ptr()) < 0) throw py::error_already_set();
            }
        }
        state_ = State::Entered;
    }

    void restore() {
        static py::handle name_environ = interned("environ");
        static py::handle name_clear = interned("clear");
        static py::handle name_update = interned("update");
        state_ = State::Done;
        py::object environ = global("os").attr(name_environ);
        pyglue::call_method(environ, name_clear);
        environ.attr(name_update)(snapshot_);
    }

    py::dict update_;
    py::object snapshot_;
    py::object held_;
    State state_ = State::Created;
};

py::object make_environment_change(pyglue::ExtraArguments& extra) {
    return py::cast(EnvironmentChange(extra.kwargs));
}

constexpr const char* kGetOsDoc = R"(Returns information about the current operating system.

Returns:
    tuple: (OS name, arch), the name as platform.system() gives it and arch
    the number 64 (Windows on AMD64, Linux on x86_64) or 32 (anything else)
)";

constexpr const char* kGetHostDataDoc = R"(Creates a dictionary with all system information.

Returns:
    dict: {
        "os": {"os_family", "os_distro", "os_version", "architecture"},
        "hardware": {"cores", "memory", "dotquad", "host_name"},
    }
    "cores" is the number of physical cores (0 when it cannot be read),
    "memory" the total memory in bytes, "dotquad" the IPv4 address of the
    host name; the host name and the address read "Unable to get the
    hostname!" and "Unable to get the IP address!" when they cannot be had.
)";

constexpr const char* kExceptHookDoc = R"(Custom exception hook

Args:

)";

constexpr const char* kModifyEnvDoc =
    R"(Changes process environment variables for the length of a `with` block.

Each keyword names a variable: a value with a non-blank character is set as
it is, an empty or blank value removes the variable. On leaving the block,
normally or by an exception, the whole environment is put back as it was on
entering: changes made meanwhile by any code of the process are undone too.
The environment is shared by every thread, so blocks that overlap in time in
different threads undo each other's changes.
)";

}  // namespace

PYBIND11_MODULE(environment, m) {
    m.doc() =
        "Operating-system and host data, an exception hook and temporary environment changes.";
    g_module = m.inc_ref();
    py::object contextlib = pyglue::import_module(m, "contextlib");
    pyglue::import_module(m, "os");
    pyglue::import_module(m, "platform");
    pyglue::import_module(m, "socket");
    pyglue::import_module(m, "sys");
    pyglue::import_module(m, "psutil");

    // The generator type is kept for the life of the process but not
    // offered as a module name.
    py::class_<EnvironmentChange> change_type(m, "_EnvironmentChange", py::module_local());
    pyglue::keep_forever(change_type);
    change_type.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &EnvironmentChange::next)
        .def("send", &EnvironmentChange::send)
        .def("throw", &EnvironmentChange::throw_in, py::arg("type"), py::arg("value") = py::none(),
             py::arg("traceback") = py::none())
        .def("close", &EnvironmentChange::close);
    py::delattr(m, "_EnvironmentChange");

    pyglue::def_fast_function<0>(m, {"get_os", {}, {}, false, false, kGetOsDoc}, &get_os);
    pyglue::def_annotated(m, {"get_host_data", {}, false, kGetHostDataDoc},
                          pyglue::fast_function<0>({"get_host_data", {}}, &get_host_data),
                          {{"return", "dict"}});
    pyglue::def_fast_function<3>(
        m, {"except_hook", {"cls", "exception", "traceback"}, {}, false, false, kExceptHookDoc},
        &except_hook);
    py::object generator_function =
        pyglue::fast_function<0>({"modify_env", {}, {}, false, true, kModifyEnvDoc},
                                 &make_environment_change, m.attr("__name__"));
    m.attr("modify_env") = contextlib.attr("contextmanager")(generator_function);
}
