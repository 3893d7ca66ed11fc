// Argument type tests of parameters declared with a type, worded as the
// system words them everywhere:
//   Argument 'name' has incorrect type (expected str, got int)
#pragma once

#include <pybind11/pybind11.h>

namespace pyglue {

namespace py = pybind11;

[[noreturn]] inline void raise_argument_type(const char* parameter, const char* expected,
                                             py::handle given) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 expected, _PyType_Name(Py_TYPE(given.ptr())));
    throw py::error_already_set();
}

// A text parameter: None or exactly a str (a subclass is refused).
inline void require_str_or_none(const char* parameter, py::handle given) {
    if (given.is_none() || PyUnicode_CheckExact(given.ptr())) return;
    raise_argument_type(parameter, "str", given);
}

}  // namespace pyglue
