// korvane.utilities.environment: the operating system and host of the
// process, a pass-through exception hook, and temporary changes of the
// process environment.
//
// Module names (os, platform, socket, sys, psutil) are looked up at every
// call, so a replacement assigned on the module or on those modules takes
// effect at once.
#include <pybind11/pybind11.h>

#include <memory>

#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/one_yield.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

// Set once when the module is initialised, and read by the functions below to reach the Python
// modules they use. None of them can work before that assignment.
pyglue::ModuleRef g_module;

// Calls a function that takes no arguments on one of the modules known to g_module. Errors from
// the lookup or from the call pass to the caller as py::error_already_set.
py::object call(const char* module, const char* function) {
    return pyglue::call_method(g_module.global(module), interned(function));
}

// ---------------------------------------------------------------------------
// get_os

py::tuple get_os() {
    py::object system = call("platform", "system");
    py::object machine = call("platform", "machine");
    // 32 is also the answer for pairs not named below: Linux on aarch64 or Darwin on arm64 gives
    // 32. The names are compared exactly, so "amd64" on Windows would not count as "AMD64".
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
    // The bare throw rethrows the exception being handled at that moment, so this function may
    // only be called from inside a catch block; elsewhere it would end the process. A normal
    // return means the caller goes on with its fallback.
    if (!error.matches(PyExc_Exception)) throw;
}

py::dict get_host_data() {
    // Both objects start as null handles, and a handle that is still null after the try blocks
    // marks a lookup that failed.
    py::object host_name;
    py::object dotquad;
    try {
        host_name = call("socket", "gethostname");
    } catch (py::error_already_set& error) {
        absorb_exception(error);
    }
    // The address needs a real host name, so it is not looked up without one. The fallback texts
    // are filled in only afterwards; set earlier, the error text itself would be resolved as a
    // host name.
    if (host_name) {
        try {
            dotquad = g_module.global("socket").attr("gethostbyname")(host_name);
        } catch (py::error_already_set& error) {
            absorb_exception(error);
        }
    }
    if (!host_name) host_name = py::str("Unable to get the hostname!");
    if (!dotquad) dotquad = py::str("Unable to get the IP address!");

    py::object cores;
    try {
        // The module lookup is inside the try as well, so a failure to reach psutil or its
        // function also ends in 0 cores rather than an error.
        cores = g_module.global("psutil").attr("cpu_count")(py::arg("logical") = false);
    } catch (py::error_already_set& error) {
        absorb_exception(error);
        cores = py::int_(0);
    }

    py::dict os_part;
    // From here on no try surrounds the calls: an error from platform or from virtual_memory
    // reaches the caller, and no dictionary is returned.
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
    // sys.__excepthook__ is the interpreter's own hook, not the one currently installed. Going
    // through sys.excepthook would recurse without end once this function had been installed
    // there.
    g_module.global("sys").attr("__excepthook__")(cls, exception, traceback);
}

// ---------------------------------------------------------------------------
// modify_env
//
// The generator that contextlib.contextmanager drives: the first step takes
// a snapshot of the environment, applies the changes and yields None; the
// second step (or an exception thrown in, or closing it) puts the whole
// environment back from the snapshot.

// The changes applied to os.environ; returns the snapshot taken before them.
py::dict apply_environment_changes(const py::dict& update) {
    static py::handle name_environ = interned("environ");
    static py::handle name_strip = interned("strip");
    static py::handle name_get = interned("get");
    py::object environ = g_module.global("os").attr(name_environ);
    // os.environ is a mapping but not a dict, so the conversion builds a new dict that later
    // changes to the environment do not reach. It has to come before the loop, or the snapshot
    // would already hold the changes.
    py::dict snapshot(environ);
    for (auto [name, value] : update) {
        // The stripped text only decides between setting and removing; the value is stored with
        // its spaces. For example " a " is stored as " a ", while "  " strips to an empty string
        // and takes the removal branch.
        if (pyglue::truthy(pyglue::call_method(value, name_strip))) {
            if (PyObject_SetItem(environ.ptr(), name.ptr(), value.ptr()) < 0)
                throw py::error_already_set();
        } else if (!environ.attr(name_get)(name).is_none()) {
            // Reached only when get() found the variable, since deleting a missing name would
            // raise KeyError. Asking to remove a variable that is not set therefore does nothing.
            if (PyObject_DelItem(environ.ptr(), name.ptr()) < 0) throw py::error_already_set();
        }
    }
    return snapshot;
}

void restore_environment(const py::dict& snapshot) {
    static py::handle name_environ = interned("environ");
    static py::handle name_clear = interned("clear");
    static py::handle name_update = interned("update");
    // The environment is looked up again instead of being kept from the first step, so the
    // snapshot goes into whatever os.environ is now.
    py::object environ = g_module.global("os").attr(name_environ);
    // Clearing comes first because update() alone would leave variables that were added since the
    // snapshot.
    pyglue::call_method(environ, name_clear);
    environ.attr(name_update)(snapshot);
}

// try: yield / finally: restore, around the changes.
py::object make_environment_change(pyglue::ExtraArguments& extra) {
    // State shared by the callbacks below: update holds the keywords of the call, and snapshot is
    // filled by the first step and read by whichever restore runs.
    struct Change {
        py::dict update;
        py::dict snapshot;
    };
    // The callbacks each hold a shared pointer to the same Change, so the snapshot written in one
    // is seen by the others. It starts empty, and restoring from it before the first step has run
    // would wipe the environment.
    auto change = std::make_shared<Change>(Change{extra.kwargs, py::dict()});
    return pyglue::one_yield({
        .before =
            [change] {
                // The changes are made here, not when modify_env is called, so creating the
                // context manager without entering it leaves the environment alone.
                change->snapshot = apply_environment_changes(change->update);
                return py::none();
            },
        .after = [change](py::handle) { restore_environment(change->snapshot); },
        .on_thrown =
            [change](const py::error_already_set&) {
                // An exception from the block takes this path instead of the normal one, and needs
                // the same restore.
                restore_environment(change->snapshot);
                return false;
            },
        .traverse =
            [change](visitproc visit, void* arg) {
                // Shows the garbage collector the two dictionaries, which it cannot find by itself
                // inside a C++ object. A Python object added to Change must be listed here too, or
                // reference cycles through it could not be found.
                return pyglue::visit_objects(visit, arg, change->update, change->snapshot);
            },
    });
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
    // Comes before the functions are registered, as they all go through g_module when called.
    g_module = m;
    py::object contextlib = pyglue::import_module(m, "contextlib");
    // The results of this and the next four imports are not kept here; the functions ask g_module
    // for the modules by name. contextlib is needed only during this initialisation.
    pyglue::import_module(m, "os");
    pyglue::import_module(m, "platform");
    pyglue::import_module(m, "socket");
    pyglue::import_module(m, "sys");
    pyglue::import_module(m, "psutil");

    pyglue::def_function(m, Declaration{.name = "get_os", .doc = kGetOsDoc}, &get_os);
    pyglue::def_function(m, Declaration{.name = "get_host_data", .doc = kGetHostDataDoc, .returns = "dict"},
                         &get_host_data);
    pyglue::def_function(m,
                         Declaration{.name = "except_hook",
                                     .parameters = {"cls", "exception", "traceback"},
                                     .doc = kExceptHookDoc},
                         &except_hook);
    // The bare generator function is built without being registered under its name, because
    // callers should get the wrapped one. var_kwargs lets it take any keywords, which arrive as
    // extra.kwargs.
    py::object generator_function =
        pyglue::function(Declaration{.name = "modify_env", .var_kwargs = true, .doc = kModifyEnvDoc},
                         &make_environment_change, m.attr("__name__"));
    // contextmanager turns the generator function into one usable in a with statement. Each call
    // runs make_environment_change anew, so nested blocks have separate snapshots and undo their
    // changes from the innermost outwards.
    m.attr("modify_env") = contextlib.attr("contextmanager")(generator_function);
}
