// Python source text run to make a shim: the few objects that must be real
// Python code because a tool inspects them (pluggy reads a hook's code, pytest
// a fixture's) or because only a `def` has the behaviour wanted.
//
// The source is compiled under the extension module's own file name, so a
// traceback line or a log record made inside the shim names the korvane
// module, not "<string>", and it runs with the module's name as __name__.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "pyglue/objects.hpp"

namespace pyglue {

namespace py = pybind11;

// The file of the module `module_name`: its __file__ once imported, else
// where the import system finds it (an extension module gets its __file__
// only after its initialisation, which is when shims are made).
// "<module_name>" when neither is known. Kept per module name.
inline py::object module_file(py::handle module_name) {
    static PyObject* known = nullptr;  // module name -> file, for the life of the process
    if (known == nullptr) {
        known = PyDict_New();
        if (known == nullptr) throw py::error_already_set();
    }
    PyObject* cached = PyDict_GetItemWithError(known, module_name.ptr());
    if (cached != nullptr) return py::reinterpret_borrow<py::object>(cached);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object file = py::none();
    try {
        py::object module = py::module_::import("sys").attr("modules").attr("get")(module_name);
        if (!module.is_none()) file = py::getattr(module, "__file__", py::none());
        if (file.is_none()) {
            py::object spec =
                py::module_::import("importlib.util").attr("find_spec")(module_name);
            if (!spec.is_none()) file = spec.attr("origin");
        }
    } catch (py::error_already_set&) {
        // A name the import system cannot resolve keeps the placeholder below.
    }
    if (!py::isinstance<py::str>(file)) {
        file = py::str("<{}>").format(module_name);
    }
    if (PyDict_SetItem(known, module_name.ptr(), file.ptr()) < 0) throw py::error_already_set();
    return file;
}

// Runs `source` in `scope` (the names the shim uses) as module `module_name`
// would run it, and returns the scope with what the source defined.
inline py::dict run_shim(const std::string& source, py::handle module_name,
                         py::dict scope = py::dict()) {
    py::object builtins = py::module_::import("builtins");
    scope["__name__"] = module_name;
    if (!scope.contains("__builtins__")) scope["__builtins__"] = builtins;
    py::object code =
        builtins.attr("compile")(py::str(source), module_file(module_name), py::str("exec"));
    builtins.attr("exec")(code, scope);
    return scope;
}

}  // namespace pyglue
