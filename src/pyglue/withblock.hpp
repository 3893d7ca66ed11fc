// The with statement and the generator protocol, written out in C++.
//
// Modules whose Python form uses `with` blocks or hook-wrapper generators get
// the interpreter's exact behaviour from these helpers: special-method lookup
// on the type, the exception information handed to __exit__, suppression by a
// true result, and the chaining of an error that __exit__ itself raises.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"

namespace pyglue {

namespace py = pybind11;

// type(obj).<name> bound to obj, as the interpreter looks up special methods
// (the instance dictionary is not consulted). Empty when the type lacks it.
inline py::object lookup_special(py::handle obj, py::handle name) {
    PyObject* attribute = _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr());
    if (attribute == nullptr) return py::object();
    descrgetfunc get = Py_TYPE(attribute)->tp_descr_get;
    if (get == nullptr) return py::reinterpret_borrow<py::object>(attribute);
    return steal(get(attribute, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}

// The bound __enter__ and __exit__ of a context manager.
struct ContextMethods {
    py::object enter;
    py::object exit;
};

inline ContextMethods context_methods(py::handle mgr) {
    static const py::handle enter_name = PyUnicode_InternFromString("__enter__");
    static const py::handle exit_name = PyUnicode_InternFromString("__exit__");
    ContextMethods methods;
    methods.enter = lookup_special(mgr, enter_name);
    if (!methods.enter) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(mgr.ptr())->tp_name);
        throw py::error_already_set();
    }
    methods.exit = lookup_special(mgr, exit_name);
    if (!methods.exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol "
                     "(missed __exit__ method)",
                     Py_TYPE(mgr.ptr())->tp_name);
        throw py::error_already_set();
    }
    return methods;
}

// While alive, `error` counts as the exception being handled, as inside an
// except clause: an error raised meanwhile carries it as __context__.
class ExceptionScope {
public:
    explicit ExceptionScope(const py::error_already_set& error)
        : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(error.value().ptr());
    }
    ~ExceptionScope() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    ExceptionScope(const ExceptionScope&) = delete;
    ExceptionScope& operator=(const ExceptionScope&) = delete;

private:
    PyObject* previous_;
};

// __exit__(type, value, traceback) for an exception in flight, called while
// that exception counts as the one being handled (so an error raised by
// __exit__ carries it as __context__). True when __exit__ suppresses it.
// The two __exit__ calls are the only calls back into Python that do not
// check the C stack: a clean-up must run, and it runs at the depth where
// __enter__ was called, which was checked.
inline bool exit_with_error(const py::object& exit, const py::error_already_set& error) {
    PyObject* result = nullptr;
    {
        ExceptionScope handling(error);
        result =
            PyObject_CallFunctionObjArgs(exit.ptr(), error.type().ptr(), error.value().ptr(),
                                         error.trace() ? error.trace().ptr() : Py_None, nullptr);
    }
    return truthy(steal(result));
}

// __exit__(None, None, None); its result is discarded.
inline void exit_cleanly(const py::object& exit) {
    steal(PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr));
}

// `with mgr: body()`. Returns true when __exit__ suppressed an exception of
// the body (the body did not finish), false when the body finished.
template <typename Body>
bool with_statement(py::handle mgr, Body&& body) {
    ContextMethods methods = context_methods(mgr);
    call(methods.enter);
    try {
        std::forward<Body>(body)();
    } catch (py::error_already_set& error) {
        if (exit_with_error(methods.exit, error)) return true;
        throw;
    }
    exit_cleanly(methods.exit);
    return false;
}

// Raises the TypeError of generator.throw(typ, val, tb) for arguments it
// cannot raise (which leave the generator as it was); returns otherwise.
inline void refuse_unthrowable(py::handle typ, py::handle val, py::handle tb) {
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr())) {
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    }
    if (PyExceptionClass_Check(typ.ptr())) return;
    if (!PyExceptionInstance_Check(typ.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (!val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
}

// Raises what generator.throw(typ, val, tb) raises at the point of a yield:
// an exception class is instantiated (with `val` as its argument unless `val`
// is already an instance of it), an instance is raised as it is.
[[noreturn]] inline void raise_thrown(py::handle typ, py::handle val, py::handle tb) {
    refuse_unthrowable(typ, val, tb);
    PyObject* exc_type = typ.ptr();
    if (PyExceptionClass_Check(exc_type)) {
        PyObject* exc_value = val.inc_ref().ptr();
        PyObject* exc_tb = tb.is_none() ? nullptr : tb.inc_ref().ptr();
        Py_INCREF(exc_type);
        PyErr_NormalizeException(&exc_type, &exc_value, &exc_tb);
        if (exc_tb != nullptr) PyException_SetTraceback(exc_value, exc_tb);
        PyErr_Restore(exc_type, exc_value, exc_tb);
        throw py::error_already_set();
    }
    if (!tb.is_none()) PyException_SetTraceback(exc_type, tb.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc_type)), exc_type);
    throw py::error_already_set();
}

}  // namespace pyglue
