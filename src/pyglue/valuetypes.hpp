// Small Python-object chores shared by the value-type modules (time span,
// phasors, range helpers): instance tests, module globals read at call time,
// method-binding wrappers, warnings and assertions as Python code has them.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "pyglue/classes.hpp"

namespace pyglue {

namespace py = pybind11;

// isinstance(obj, cls); errors propagate.
inline bool is_instance(py::handle obj, py::handle cls) {
    const int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// A module-level name looked up when the code runs, as a function body
// written in that module would look it up (NameError when it is gone).
inline py::object module_global(py::handle module, py::handle name) {
    PyObject* dict = PyModule_GetDict(module.ptr());
    PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// A builtin function that binds like a function of a class body once it is
// stored on a class, and is still callable with `self` given explicitly.
inline py::object instance_method(const py::cpp_function& fn) {
    PyObject* wrapped = PyInstanceMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

// Python's `assert` is compiled away under -O; the same switch decides here.
inline bool assertions_enabled() {
    py::object flags = py::module_::import("sys").attr("flags");
    return flags.attr("optimize").cast<long>() == 0;
}

// `assert condition` without a message.
inline void python_assert(bool condition) {
    if (!condition && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// Calls `callable(arg)`; an exception matching one of `declined` is cleared
// and reported as an empty result, everything else propagates.
inline py::object call_or_decline(py::handle callable, py::handle arg,
                                  std::initializer_list<PyObject*> declined) {
    PyObject* result = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    if (result != nullptr) return py::reinterpret_steal<py::object>(result);
    for (PyObject* kind : declined) {
        if (PyErr_ExceptionMatches(kind)) {
            PyErr_Clear();
            return py::object();
        }
    }
    throw py::error_already_set();
}

// callable(a, b) through vectorcall.
inline py::object call2(py::handle callable, py::handle a, py::handle b) {
    PyObject* args[] = {a.ptr(), b.ptr()};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), args, 2, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

inline py::object call1(py::handle callable, py::handle a) {
    PyObject* result = PyObject_CallOneArg(callable.ptr(), a.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// super(start, self).<name> for an instance `self`, resolved as the built-in
// super resolves it: the first class after `start` in type(self)'s method
// order whose namespace holds `name`, bound to `self`. Anything unusual (self
// not an instance of start, name not found) goes to the real super, which
// words the error.
inline py::object super_attribute(py::handle start, py::handle self, py::handle name) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    PyObject* mro = type->tp_mro;
    if (mro != nullptr && PyTuple_Check(mro)) {
        const Py_ssize_t count = PyTuple_GET_SIZE(mro);
        Py_ssize_t i = 0;
        while (i < count && PyTuple_GET_ITEM(mro, i) != start.ptr()) ++i;
        for (++i; i < count; ++i) {
            PyObject* namespace_dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (namespace_dict == nullptr) continue;
            PyObject* found = PyDict_GetItemWithError(namespace_dict, name.ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
            if (bind == nullptr) return py::reinterpret_borrow<py::object>(found);
            PyObject* bound = bind(found, self.ptr(), reinterpret_cast<PyObject*>(type));
            if (bound == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(bound);
        }
    }
    py::object super_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(start, self).attr(name);
}

// Raw time values (a numpy timedelta64 scalar or array) in nanoseconds, the
// unit in which korvane counts every time position (tick values, spans,
// markers). Values of a coarser time index (milliseconds, say) would
// otherwise be counted in that index's own unit, and float() refuses such a
// scalar outright. Anything else is returned as it is.
inline py::object time_values_in_ns(py::object raw) {
    static py::handle name_dtype = interned("dtype");
    static py::handle name_kind = interned("kind");
    static py::handle name_astype = interned("astype");
    py::object dtype = getattr_or_null(raw, name_dtype);
    if (!dtype || !compare(dtype.attr(name_kind), py::str("m"), Py_EQ)) return raw;
    static py::handle nanoseconds = keep_forever(py::module_::import("numpy").attr("dtype")("m8[ns]"));
    if (compare(dtype, nanoseconds, Py_EQ)) return raw;
    return raw.attr(name_astype)(nanoseconds);
}

}  // namespace pyglue
