// Forwarding functions with annotations: the older way to give a function
// annotations, kept for the functions still declared with it.
//
// New code declares the annotations with the function itself: a FastSpec
// function (pyglue/functions.hpp) carries them in its `annotations` and
// `returns` fields and shows them as __annotations__. What is here is the
// forwarding function of hooks.hpp over the C++ body with annotation texts set
// on it (stored as a module written with postponed evaluation of annotations
// would store them). Its parameter list is written once and used for both the
// definition and the call, so "*args" and "**kwargs" may appear in it.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "pyglue/hooks.hpp"

namespace pyglue {

namespace py = pybind11;

using Annotations = std::initializer_list<std::pair<const char*, const char*>>;

inline py::object set_annotations(py::object function, Annotations annotations) {
    py::dict texts;
    for (const auto& [name, text] : annotations) texts[py::str(name)] = py::str(text);
    function.attr("__annotations__") = texts;
    return function;
}

// Module-level function `spec.name` of `module`.
inline py::object def_annotated(py::module_& module, const ForwardSpec& spec, py::object impl,
                                Annotations annotations) {
    py::object function = set_annotations(
        forwarding_function(spec, std::move(impl), module.attr("__name__")), annotations);
    module.attr(spec.name) = function;
    return function;
}

// Method `spec.name` of `cls` (params start with "self").
inline py::object def_annotated_method(py::handle cls, const ForwardSpec& spec, py::object impl,
                                       Annotations annotations) {
    return set_annotations(def_forwarding_method(cls, spec, std::move(impl)), annotations);
}

}  // namespace pyglue
