// Raising Python exceptions with the system's own texts from C++.
//
// The texts live with the module that owns them; these helpers only set the
// exception so that pybind11 hands it to the interpreter unchanged (class,
// single text argument), as `raise ValueError(text)` would.
#pragma once

#include <pybind11/pybind11.h>

namespace pyglue {

namespace py = pybind11;

[[noreturn]] inline void raise(PyObject* type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise(PyObject* type, const char* text) {
    raise(type, py::str(text));
}

}  // namespace pyglue
