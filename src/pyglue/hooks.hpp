// Hook implementations, fixtures and other callables that Python tools
// inspect as Python functions: the form a Declaration with `.hook`, `.marker`
// or `.wrapper` takes (pyglue/functions.hpp).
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

#include <span>
#include <string>
#include <utility>

#include "pyglue/shim.hpp"

namespace pyglue {

namespace py = pybind11;

// A Python function that forwards its arguments to `impl`, with __module__
// set to `module_name` and its code in the module's file (line 1). For a
// generator function, `impl` returns an iterator (a Python generator or any
// object with __next__, send, throw and close).
inline py::object forwarding_function(const char* name, std::span<const char* const> parameters,
                                      bool generator, const char* doc, py::object impl,
                                      py::handle module_name, py::handle qualname) {
    std::string list;
    for (const char* parameter : parameters) {
        if (!list.empty()) list += ", ";
        list += parameter;
    }
    const std::string call = "_impl(" + list + ")";
    const std::string source = std::string("def ") + name + "(" + list + "): return " +
                               (generator ? "(yield from " + call + ")" : call) + "\n";
    py::dict scope;
    scope["_impl"] = std::move(impl);
    py::object function = run_shim(source, module_name, scope)[name];
    function.attr("__module__") = module_name;
    function.attr("__qualname__") = qualname ? py::reinterpret_borrow<py::object>(qualname)
                                             : py::object(py::str(name));
    function.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return function;
}

}  // namespace pyglue
