// Functions for the hot members of value types, called through CPython's
// vectorcall protocol.
//
// A pybind11 cpp_function goes through a general dispatcher (overload loop,
// argument casters, a kwargs dict) that costs several times a plain Python
// call, which shows in members called for every value (construction, text,
// arithmetic). These functions bind their arguments the way the interpreter
// binds a Python function's (positional or keyword, defaults, optional *args
// and **kwargs) and hand them to the C++ body as handles.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyglue {

namespace py = pybind11;

// What the body receives besides the named parameters.
struct ExtraArguments {
    py::tuple args;    // surplus positional arguments (with var_args)
    py::dict kwargs;   // unknown keywords (with var_kwargs)
};

namespace detail {

constexpr std::size_t kMaxParameters = 8;

struct FastRecord {
    std::string name;
    std::string doc;
    std::vector<py::object> names;      // interned parameter names
    std::vector<py::object> defaults;   // for the last parameters
    bool var_args = false;
    bool var_kwargs = false;
    std::function<py::object(PyObject* const*, ExtraArguments&)> body;
    PyMethodDef def{};
};

[[noreturn]] inline void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

inline std::string quoted(PyObject* name) {
    return "'" + py::reinterpret_borrow<py::str>(name).cast<std::string>() + "'";
}

// Binds vectorcall arguments to the record's parameters, as the interpreter
// binds those of a Python function.
inline void bind_arguments(const FastRecord& record, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, std::array<PyObject*, kMaxParameters>& slots,
                           ExtraArguments& extra) {
    const std::size_t count = record.names.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    if (given > count && !record.var_args) {
        raise_type_error(record.name + "() takes " + std::to_string(count) +
                         " positional arguments but " + std::to_string(given) + " were given");
    }
    const std::size_t positional = given < count ? given : count;
    for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];
    if (record.var_args) {
        extra.args = py::tuple(given > count ? given - count : 0);
        for (std::size_t i = count; i < given; ++i) {
            extra.args[i - count] = py::reinterpret_borrow<py::object>(args[i]);
        }
    }
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            std::size_t index = count;
            for (std::size_t i = 0; i < count && index == count; ++i) {
                if (record.names[i].ptr() == key) index = i;
            }
            for (std::size_t i = 0; i < count && index == count; ++i) {
                const int equal = PyObject_RichCompareBool(record.names[i].ptr(), key, Py_EQ);
                if (equal < 0) throw py::error_already_set();
                if (equal) index = i;
            }
            if (index < count) {
                if (slots[index] != nullptr) {
                    raise_type_error(record.name + "() got multiple values for argument " + quoted(key));
                }
                slots[index] = value;
            } else if (record.var_kwargs) {
                if (!extra.kwargs) extra.kwargs = py::dict();
                extra.kwargs[key] = py::reinterpret_borrow<py::object>(value);
            } else {
                raise_type_error(record.name + "() got an unexpected keyword argument " + quoted(key));
            }
        }
    }
    if (record.var_kwargs && !extra.kwargs) extra.kwargs = py::dict();
    const std::size_t first_default = count - record.defaults.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i] != nullptr) continue;
        if (i >= first_default) {
            slots[i] = record.defaults[i - first_default].ptr();
        } else {
            raise_type_error(record.name + "() missing required argument " +
                             quoted(record.names[i].ptr()));
        }
    }
}

// METH_FASTCALL | METH_KEYWORDS: the interpreter passes the positional count
// (without the vectorcall offset flag) and the keyword names.
inline PyObject* fast_trampoline(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    auto* record = static_cast<FastRecord*>(PyCapsule_GetPointer(capsule, nullptr));
    if (record == nullptr) return nullptr;
    try {
        std::array<PyObject*, kMaxParameters> slots{};
        ExtraArguments extra;
        bind_arguments(*record, args, nargs, kwnames, slots, extra);
        return record->body(slots.data(), extra).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

template <typename Result>
py::object as_object(Result&& result) {
    return py::object(std::forward<Result>(result));
}

template <std::size_t N, typename F, std::size_t... I>
py::object call_with_slots(F& body, PyObject* const* slots, ExtraArguments& extra,
                           std::index_sequence<I...>) {
    // Arguments arrive as borrowed objects, so a body may take them as
    // py::handle or as py::object.
    if constexpr (std::is_invocable_v<F&, decltype((void)I, py::object())...>) {
        (void)extra;
        using Result = std::invoke_result_t<F&, decltype((void)I, py::object())...>;
        if constexpr (std::is_void_v<Result>) {
            body(py::reinterpret_borrow<py::object>(slots[I])...);
            return py::none();
        } else {
            return as_object(body(py::reinterpret_borrow<py::object>(slots[I])...));
        }
    } else {
        using Result = std::invoke_result_t<F&, decltype((void)I, py::object())..., ExtraArguments&>;
        if constexpr (std::is_void_v<Result>) {
            body(py::reinterpret_borrow<py::object>(slots[I])..., extra);
            return py::none();
        } else {
            return as_object(body(py::reinterpret_borrow<py::object>(slots[I])..., extra));
        }
    }
}

}  // namespace detail

// Declares a fast function: its name (as __name__ and in argument errors), its
// parameter names in order, the defaults of its last parameters, and whether
// it takes *args and **kwargs. The body takes one handle per parameter and,
// with *args or **kwargs, an ExtraArguments& last.
struct FastSpec {
    const char* name;
    std::initializer_list<const char*> parameters;
    std::vector<py::object> defaults = {};
    bool var_args = false;
    bool var_kwargs = false;
    const char* doc = nullptr;
};

template <std::size_t N, typename F>
py::object fast_function(const FastSpec& spec, F&& body, py::handle module_name = py::handle()) {
    static_assert(N <= detail::kMaxParameters);
    if (spec.parameters.size() != N || spec.defaults.size() > N) {
        throw std::logic_error(std::string("bad parameter list for ") + spec.name);
    }
    auto* record = new detail::FastRecord();
    py::capsule owner(record, [](void* pointer) { delete static_cast<detail::FastRecord*>(pointer); });
    record->name = spec.name;
    record->doc = spec.doc ? spec.doc : "";
    for (const char* parameter : spec.parameters) {
        PyObject* name = PyUnicode_InternFromString(parameter);
        if (name == nullptr) throw py::error_already_set();
        record->names.push_back(py::reinterpret_steal<py::object>(name));
    }
    record->defaults = spec.defaults;
    record->var_args = spec.var_args;
    record->var_kwargs = spec.var_kwargs;
    record->body = [body = std::forward<F>(body)](PyObject* const* slots,
                                                  ExtraArguments& extra) mutable {
        return detail::call_with_slots<N>(body, slots, extra, std::make_index_sequence<N>());
    };
    record->def.ml_name = record->name.c_str();
    record->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fast_trampoline));
    record->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    record->def.ml_doc = spec.doc ? record->doc.c_str() : nullptr;
    PyObject* function = PyCFunction_NewEx(&record->def, owner.ptr(), module_name.ptr());
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

// A module-level function that binds its arguments as a Python function
// would, so a wrong call gets the interpreter's kind of TypeError.
template <std::size_t N, typename F>
void def_fast_function(py::module_& module, const FastSpec& spec, F&& body) {
    module.attr(spec.name) = fast_function<N>(spec, std::forward<F>(body), module.attr("__name__"));
}

// A fast function that binds like a function of a class body once stored on a
// class (and is still callable with the instance given explicitly).
template <std::size_t N, typename F>
py::object fast_method(const FastSpec& spec, F&& body) {
    py::object function = fast_function<N>(spec, std::forward<F>(body));
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (method == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

template <std::size_t N, typename F>
void def_fast_method(py::handle cls, const FastSpec& spec, F&& body) {
    py::setattr(cls, spec.name, fast_method<N>(spec, std::forward<F>(body)));
}

// Static member (the form of __new__, which takes the class first).
template <std::size_t N, typename F>
void def_fast_static(py::handle cls, const FastSpec& spec, F&& body) {
    py::object function = fast_function<N>(spec, std::forward<F>(body));
    py::setattr(cls, spec.name, py::module_::import("builtins").attr("staticmethod")(function));
}

// builtins.property over a fast getter (and optional setter).
template <typename Getter>
void def_fast_property_readonly(py::handle cls, const char* name, Getter&& getter,
                                const char* doc = nullptr) {
    py::object fget = fast_function<1>(FastSpec{name, {"self"}}, std::forward<Getter>(getter));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, doc ? property(fget, py::none(), py::none(), doc) : property(fget));
}

template <typename Getter, typename Setter>
void def_fast_property(py::handle cls, const char* name, Getter&& getter, Setter&& setter) {
    py::object fget = fast_function<1>(FastSpec{name, {"self"}}, std::forward<Getter>(getter));
    py::object fset = fast_function<2>(FastSpec{name, {"self", "value"}}, std::forward<Setter>(setter));
    py::setattr(cls, name, py::module_::import("builtins").attr("property")(fget, fset));
}

}  // namespace pyglue
