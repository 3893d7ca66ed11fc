// Hook implementations, fixtures and other callables that Python tools
// inspect as Python functions.
//
// pluggy accepts a hook implementation only when `inspect.isroutine` accepts
// it, reads its argument names from its signature, its markers from the
// attribute `pytest_impl` (or the project's own marker name), and requires a
// generator function for wrappers; pytest's fixture machinery reads the code
// object. A C++ callable satisfies none of this, so each is exposed through a
// one-line Python function compiled at import that forwards to the C++ body:
//
//     def pytest_configure(config): return _impl(config)
//     def pytest_runtestloop(session): return (yield from _impl(session))
//
// All logic stays in C++; the forwarding function only carries the name,
// the argument names, the generator flag and the markers. Its code names the
// extension module's file, so that a log record made inside a hook (the first
// Python frame logging finds is the forwarding function) or a traceback line
// through it points at the korvane module, not at "<string>".
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace pyglue {

namespace py = pybind11;

struct ForwardSpec {
    const char* name;  // __name__ of the function
    std::initializer_list<const char*>
        params;              // argument names, in order ("self" first for methods)
    bool generator = false;  // `yield from` the body's iterator (hook wrappers)
    const char* doc = nullptr;
    const char* qualname = nullptr;  // defaults to name ("Class.name" for methods)
};

// The file of the module `module_name`: its __file__ once imported, else
// where the import system finds it (an extension module gets its __file__
// only after its initialisation, which is when the forwarding functions are
// made). "<module_name>" when neither is known. Kept per module name.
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

// A Python function that forwards its arguments to `impl`, with __module__
// set to `module_name` and its code in the module's file (line 1). For a
// generator function, `impl` returns an iterator (a Python generator or any
// object with __next__, send, throw and close).
inline py::object forwarding_function(const ForwardSpec& spec, py::object impl,
                                      py::handle module_name) {
    std::string params;
    for (const char* param : spec.params) {
        if (!params.empty()) params += ", ";
        params += param;
    }
    const std::string call = std::string("_impl(") + params + ")";
    const std::string source = std::string("def ") + spec.name + "(" + params + "): return " +
                               (spec.generator ? "(yield from " + call + ")" : call) + "\n";
    py::dict scope;
    scope["_impl"] = std::move(impl);
    scope["__name__"] = module_name;
    scope["__builtins__"] = py::module_::import("builtins");
    py::object builtins = py::module_::import("builtins");
    py::object code =
        builtins.attr("compile")(py::str(source), module_file(module_name), py::str("exec"));
    builtins.attr("exec")(code, scope);
    py::object function = scope[spec.name];
    function.attr("__module__") = module_name;
    function.attr("__qualname__") = py::str(spec.qualname ? spec.qualname : spec.name);
    function.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    return function;
}

// The forwarding function bound as `spec.name` in `module`, optionally passed
// through a decorator first (`pytest.hookimpl(trylast=True)`, `pytest.fixture`).
inline py::object def_forwarding(py::module_& module, const ForwardSpec& spec, py::object impl,
                                 py::object decorator = py::none()) {
    py::object function = forwarding_function(spec, std::move(impl), module.attr("__name__"));
    if (!decorator.is_none()) function = decorator(function);
    module.attr(spec.name) = function;
    return function;
}

// The same as a method of `cls` (its parameters start with "self").
inline py::object def_forwarding_method(py::handle cls, const ForwardSpec& spec, py::object impl,
                                        py::object decorator = py::none()) {
    if (spec.params.size() == 0)
        throw std::logic_error(std::string("method without self: ") + spec.name);
    const std::string qualname = py::cast<std::string>(cls.attr("__qualname__")) + "." + spec.name;
    ForwardSpec with_qualname = spec;
    with_qualname.qualname = qualname.c_str();
    py::object function =
        forwarding_function(with_qualname, std::move(impl), cls.attr("__module__"));
    if (!decorator.is_none()) function = decorator(function);
    py::setattr(cls, spec.name, function);
    return function;
}

}  // namespace pyglue
