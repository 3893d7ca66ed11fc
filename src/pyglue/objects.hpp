// Everyday chores on Python objects from C++: owned results of the C API,
// attribute lookups, truth values, comparisons, calls, texts.
//
// Every helper raises (py::error_already_set) when the interpreter reports an
// error, so callers never test for a null result themselves.
//
// The helpers that may run Python code of the user's (calls, texts,
// comparisons, hashes, truth values, numbers) are the one way compiled code
// calls back into Python: each checks the room left on the C stack first
// (pyglue/stack.hpp), so that a user's recursion through compiled code ends in
// RecursionError instead of a crash, also under a raised recursion limit.
// tests/test_stack_room.py fails when a module calls the C API's or
// pybind11's own forms of them.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pyglue/module_init.hpp"
#include "pyglue/stack.hpp"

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

// ---------------------------------------------------------------------------
// Calls back into Python

// callable(args...) through vectorcall; the arguments are Python objects.
template <typename... Args>
py::object call(py::handle callable, const Args&... args) {
    check_stack_room();
    if constexpr (sizeof...(Args) == 0) {
        return steal(PyObject_CallNoArgs(callable.ptr()));
    } else {
        // Slot 0 is free for the callee to use (PY_VECTORCALL_ARGUMENTS_OFFSET).
        PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
        return steal(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                         sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
    }
}

// callable(*args, **kwargs) for a tuple and a dict (or none).
inline py::object call_with(py::handle callable, py::handle args, py::handle kwargs = {}) {
    check_stack_room();
    return steal(PyObject_Call(callable.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

// callable(*args, **kwargs) as the C API gives it, for a caller that sorts
// the errors itself: a new reference, or null with the error set. (Too little
// stack left raises at once instead.)
inline PyObject* call_with_result_or_null(py::handle callable, py::handle args,
                                          py::handle kwargs = {}) {
    check_stack_room();
    return PyObject_Call(callable.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr);
}

// callable(*args, **kwargs) for vectorcall arguments: `args` holds the
// positional values followed by the values of the keywords that `kwnames`
// (a tuple of str, or none) names.
inline py::object call_vector(py::handle callable, PyObject* const* args, std::size_t positional,
                              py::handle kwnames = {}) {
    check_stack_room();
    return steal(PyObject_Vectorcall(callable.ptr(), args, positional,
                                     kwnames ? kwnames.ptr() : nullptr));
}

// callable(a) and callable(a, b).
inline py::object call1(py::handle callable, py::handle a) { return call(callable, a); }

inline py::object call2(py::handle callable, py::handle a, py::handle b) {
    return call(callable, a, b);
}

// obj.name(args...), the method looked up as the interpreter looks it up.
template <typename... Args>
py::object call_method(py::handle obj, py::handle name, const Args&... args) {
    check_stack_room();
    PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(
        name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `callable(arg)`; an exception matching one of `declined` is cleared
// and reported as an empty result, everything else propagates.
inline py::object call_or_decline(py::handle callable, py::handle arg,
                                  std::initializer_list<PyObject*> declined) {
    check_stack_room();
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

// ---------------------------------------------------------------------------
// Protocols that may run a user's code

// Truth value as Python's `if` sees it.
inline bool truthy(py::handle obj) {
    PyObject* o = obj.ptr();
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    check_stack_room();
    const int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// Python comparison `a <op> b` as a bool (errors propagate).
inline bool compare(py::handle a, py::handle b, int op) {
    check_stack_room();
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `a == b` as a bool.
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// Python comparison `a <op> b`, its result as the operands give it.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    check_stack_room();
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// hash(obj).
inline Py_hash_t hash(py::handle obj) {
    check_stack_room();
    const Py_hash_t result = PyObject_Hash(obj.ptr());
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// repr(obj), str(obj) and format(obj, spec) (spec: a str, or none for "").
inline py::str repr(py::handle obj) {
    check_stack_room();
    return py::reinterpret_steal<py::str>(steal(PyObject_Repr(obj.ptr())).release());
}

inline py::str str(py::handle obj) {
    check_stack_room();
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(obj.ptr())).release());
}

inline py::object format(py::handle obj, py::handle spec = {}) {
    check_stack_room();
    return steal(PyObject_Format(obj.ptr(), spec ? spec.ptr() : nullptr));
}

// float(obj) as a double (__float__, or __index__ as float() takes it).
inline double to_double(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    check_stack_room();
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// float(obj) as a double; beyond the float range, where float() raises
// OverflowError (a large int or Fraction), the infinity of obj's sign.
inline double to_double_or_infinity(py::handle obj) {
    try {
        return to_double(obj);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OverflowError)) throw;
        return compare(obj, py::int_(0), Py_LT) ? -HUGE_VAL : HUGE_VAL;
    }
}

// An int as the nearest double; beyond the float range, the infinity of its
// sign (to_double_or_infinity without float()'s detour, for ints).
inline double int_as_double(py::handle x) {
    const double d = PyLong_AsDouble(x.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return compare(x, py::int_(0), Py_LT) ? -HUGE_VAL : HUGE_VAL;
    }
    return d;
}

// An int (not a bool) beyond the float range as the float infinity of its
// sign, which is what it means beside floats; anything else as it is.
inline py::object int_within_float_range(py::handle x) {
    if (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) {
        const double d = int_as_double(x);
        if (d == HUGE_VAL || d == -HUGE_VAL) return py::float_(d);
    }
    return py::reinterpret_borrow<py::object>(x);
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
        py::object bound = call_or_decline(getter, name, {PyExc_AttributeError});
        if (bound) return bound;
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
