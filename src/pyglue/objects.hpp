// Everyday chores on Python objects from C++: owned results of the C API,
// attribute lookups, truth values, comparisons, calls, texts.
//
// Every helper raises (py::error_already_set) when the interpreter reports an
// error, so callers never test for a null result themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace pyglue {

namespace py = pybind11;

// The new reference a C API call returned, owned; a null result (the call
// failed and set an exception) raises it.
inline py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// An interned str that lives for the whole process: safe to keep in a
// function-local static (no destructor runs after the interpreter is gone).
inline py::handle interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;
}

// The interned str `text` (a string literal), made once per use site: for
// attribute and global names read on every call.
#define PYGLUE_NAME(text)                                     \
    ([]() -> pybind11::handle {                               \
        static pybind11::handle s = ::pyglue::interned(text); \
        return s;                                             \
    }())

// A reference kept for the whole process (a class created at module load).
inline py::handle keep_forever(const py::object& obj) { return obj.inc_ref(); }

// Attribute lookup that yields an empty object (and no pending error) when
// the attribute is missing; any other error propagates. Avoids building an
// AttributeError for the common "not set" case.
inline py::object getattr_or_null(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// obj.name() with no arguments.
inline py::object call_method(py::handle obj, py::handle name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

// callable(a) and callable(a, b) through vectorcall.
inline py::object call1(py::handle callable, py::handle a) {
    return steal(PyObject_CallOneArg(callable.ptr(), a.ptr()));
}

inline py::object call2(py::handle callable, py::handle a, py::handle b) {
    PyObject* args[] = {a.ptr(), b.ptr()};
    return steal(PyObject_Vectorcall(callable.ptr(), args, 2, nullptr));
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

// Truth value as Python's `if` sees it.
inline bool truthy(py::handle obj) {
    const int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// Python comparison `a <op> b` as a bool (errors propagate).
inline bool compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// isinstance(obj, cls); errors propagate.
inline bool is_instance(py::handle obj, py::handle cls) {
    const int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The UTF-8 bytes of a str, for the C++ core. A text that has none (a lone
// surrogate such as "\ud800") raises the interpreter's UnicodeEncodeError, a
// ValueError, where pybind11's conversion would fail with a RuntimeError. The
// view lives as long as the str.
inline std::string_view utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// A module-level name looked up when the code runs, as a function body
// written in that module would look it up (NameError when it is gone). A
// name that the module imports on its first read (pyglue/lazy.hpp) is not in
// the namespace until then: the module's __getattr__ binds it.
inline py::object module_global(py::handle module, py::handle name) {
    PyObject* dict = PyModule_GetDict(module.ptr());
    PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    static const py::handle getattr_name = interned("__getattr__");
    PyObject* getter = PyDict_GetItemWithError(dict, getattr_name.ptr());
    if (getter != nullptr) {
        py::object hold = py::reinterpret_borrow<py::object>(getter);
        PyObject* bound = PyObject_CallOneArg(getter, name.ptr());
        if (bound != nullptr) return py::reinterpret_steal<py::object>(bound);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
}

// The extension module a binding source belongs to, kept by its init function
// for the life of the process (`g_module = m;`), and its globals read as the
// module's own code would read them (module_global).
class ModuleRef : public py::handle {
  public:
    ModuleRef() = default;
    ModuleRef& operator=(py::handle module) {
        py::handle::operator=(module.inc_ref());
        return *this;
    }
    // PYGLUE_NAME("name") for names read on every call.
    py::object global(py::handle name) const { return module_global(*this, name); }
    py::object global(const char* name) const { return module_global(*this, py::str(name)); }
};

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
            PyObject* namespace_dict =
                reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (namespace_dict == nullptr) continue;
            PyObject* found = PyDict_GetItemWithError(namespace_dict, name.ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
            if (bind == nullptr) return py::reinterpret_borrow<py::object>(found);
            return steal(bind(found, self.ptr(), reinterpret_cast<PyObject*>(type)));
        }
    }
    py::object super_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(start, self).attr(name);
}

}  // namespace pyglue
