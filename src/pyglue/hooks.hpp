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
// the argument names, the generator flag and the markers.
#pragma once

#include <pybind11/eval.h>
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

// A Python function that forwards its arguments to `impl`, with __module__
// set to `module_name`. For a generator function, `impl` returns an iterator
// (a Python generator or any object with __next__, send, throw and close).
inline py::object forwarding_function(const ForwardSpec& spec, py::object impl,
                                      py::handle module_name) {
    std::string params;
    for (const char* param : spec.params) {
        if (!params.empty()) params += ", ";
        params += param;
    }
    const std::string call = std::string("_impl(") + params + ")";
    const std::string source = std::string("def ") + spec.name + "(" + params + "):\n    return " +
                               (spec.generator ? "(yield from " + call + ")" : call) + "\n";
    py::dict scope;
    scope["_impl"] = std::move(impl);
    scope["__name__"] = module_name;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(py::str(source), scope);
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
