// Module functions and class members written in C++, each declared once.
//
// One Declaration per callable gives everything Python sees of it:
//   - the call: arguments are bound as the interpreter binds a Python
//     function's (positional or keyword, defaults, keyword-only parameters,
//     optional *args and **kwargs), with the interpreter's kind of TypeError
//     for a wrong call, and handed to the C++ body as objects;
//   - the exceptions: whatever the body throws goes through the one mapping of
//     pyglue/errors.hpp (set_python_error);
//   - the C stack: a call that finds too little of it left raises
//     RecursionError before the body runs (pyglue/stack.hpp);
//   - the introspection: __name__, __qualname__, __module__, __doc__ (exactly
//     the declared text), __text_signature__ ("(a, b=None, *, c=1)"),
//     __signature__ (so inspect.signature and help() work), and
//     __annotations__ (the declared annotation texts, which the stub
//     generator writes into the .pyi files);
//   - for a pytest or pluggy hook implementation or a fixture, which those
//     tools inspect as Python functions: a one-line Python function that
//     forwards to the body, passed through the hook's marker (pyglue/hooks.hpp).
//
// The number of parameters is the length of the declared list, known at
// compile time: a body that cannot be called with that many objects does not
// compile.
//
//     pyglue::def_function(m, pyglue::Declaration{
//         .name = "around", .parameters = {"val", "tol"}, .defaults = {py::none()},
//         .doc = kAroundDoc, .annotations = {"float", "float | None"}, .returns = "tuple"},
//         [](py::handle val, py::handle tol) { ... });
//
// The function objects are called through vectorcall, as fast as the
// interpreter's own builtins; members stored on a class bind to the instance
// like functions of a class body (and the interpreter calls them without
// making a bound method first).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/stack.hpp"

namespace pyglue {

namespace py = pybind11;

// The declaration of a callable. Designated initializers name the fields in
// this order; all but `name` may be left out. The number of parameters N is
// deduced from `parameters`.
template <std::size_t N = 0>
struct Declaration {
    const char* name;  // __name__, and the name in argument errors
    // Named parameters in order ("self" first for methods, "cls" for __new__).
    const char* parameters[N];
    std::vector<py::object> defaults = {};  // defaults of the last parameters
    bool var_args = false;                  // takes *args (after the positional parameters)
    bool var_kwargs = false;                // takes **kwargs
    const char* doc = nullptr;              // __doc__, exactly; nullptr for none
    // The last `keyword_only` named parameters can be given by keyword only
    // (they follow *args, or a bare * in the signature).
    std::size_t keyword_only = 0;
    // Annotation texts for the stub, one per named parameter in order (nullptr
    // or "" for none; the list may be shorter), then optionally one for *args
    // and one for **kwargs.
    std::initializer_list<const char*> annotations = {};
    const char* returns = nullptr;  // return annotation text for the stub
    // A pytest or pluggy hook implementation, or a fixture: made a Python
    // function (see the top of this file). `marker` (pytest.hookimpl(...),
    // pytest.fixture, a plugin's own marker) and `wrapper` imply it.
    bool hook = false;
    py::object marker = {};  // decorator the Python function is passed through
    // A hook wrapper: the body returns an iterator (a Python generator or a
    // pyglue::one_yield), and the Python function is `yield from` it.
    bool wrapper = false;
};

// A callable without named parameters (the same fields).
template <>
struct Declaration<0> {
    const char* name;
    std::vector<py::object> defaults = {};
    bool var_args = false;
    bool var_kwargs = false;
    const char* doc = nullptr;
    std::size_t keyword_only = 0;
    std::initializer_list<const char*> annotations = {};
    const char* returns = nullptr;
    bool hook = false;
    py::object marker = {};
    bool wrapper = false;
};

template <std::size_t N>
std::span<const char* const> parameters_of(const Declaration<N>& declaration) {
    if constexpr (N == 0) {
        return {};
    } else {
        return declaration.parameters;
    }
}

// What the body receives besides the named parameters.
struct ExtraArguments {
    py::tuple args;   // surplus positional arguments (with var_args)
    py::dict kwargs;  // unknown keywords (with var_kwargs)
};

namespace detail {

constexpr std::size_t kMaxParameters = 8;

struct FastRecord {
    std::string name;
    std::string label;  // the qualified name, as argument errors show it
    std::string doc;
    bool has_doc = false;
    std::vector<py::object> names;     // interned parameter names
    std::vector<py::object> defaults;  // for the last parameters
    std::size_t positional_count = 0;  // named parameters that may be given by position
    bool var_args = false;
    bool var_kwargs = false;
    std::vector<std::string> annotations;  // per named parameter ("" for none)
    std::string var_args_annotation;
    std::string var_kwargs_annotation;
    std::string returns;
    std::function<py::object(PyObject* const*, ExtraArguments&)> body;
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    FastRecord* record;
    PyObject* module;    // __module__
    PyObject* qualname;  // __qualname__
    PyObject* dict;      // further attributes, as a Python function has
    PyObject* weakrefs;  // weak references to the function
};

inline std::string quoted(PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) throw py::error_already_set();
    return "'" + std::string(text, static_cast<std::size_t>(size)) + "'";
}

inline std::string positional_count_text(std::size_t count, const char* noun) {
    return std::to_string(count) + " positional " + noun + (count == 1 ? "" : "s");
}

// Binds vectorcall arguments to the record's parameters, as the interpreter
// binds those of a Python function.
inline void bind_arguments(const FastRecord& record, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, std::array<PyObject*, kMaxParameters>& slots,
                           ExtraArguments& extra) {
    const std::size_t count = record.names.size();
    const std::size_t positional = record.positional_count;
    const std::size_t given = static_cast<std::size_t>(nargs);
    if (given > positional && !record.var_args) {
        pyglue::raise(PyExc_TypeError, record.label + "() takes " +
                                           positional_count_text(positional, "argument") + " but " +
                                           std::to_string(given) + (given == 1 ? " was" : " were") +
                                           " given");
    }
    const std::size_t bound = given < positional ? given : positional;
    for (std::size_t i = 0; i < bound; ++i) slots[i] = args[i];
    if (record.var_args) {
        extra.args = py::tuple(given > positional ? given - positional : 0);
        for (std::size_t i = positional; i < given; ++i) {
            extra.args[i - positional] = py::reinterpret_borrow<py::object>(args[i]);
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
                    pyglue::raise(
                        PyExc_TypeError,
                        record.label + "() got multiple values for argument " + quoted(key));
                }
                slots[index] = value;
            } else if (record.var_kwargs) {
                if (!extra.kwargs) extra.kwargs = py::dict();
                extra.kwargs[key] = py::reinterpret_borrow<py::object>(value);
            } else {
                pyglue::raise(
                    PyExc_TypeError,
                    record.label + "() got an unexpected keyword argument " + quoted(key));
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
            pyglue::raise(PyExc_TypeError,
                          record.label + "() missing required " +
                              (i < positional ? "argument " : "keyword-only argument ") +
                              quoted(record.names[i].ptr()));
        }
    }
}

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    FastRecord& record = *reinterpret_cast<FunctionObject*>(callable)->record;
    try {
        // Every compiled function and method is entered here: a recursion
        // through compiled code, however it calls back, meets this check once
        // per round.
        check_stack_room();
        std::array<PyObject*, kMaxParameters> slots{};
        ExtraArguments extra;
        bind_arguments(record, args, PyVectorcall_NARGS(nargsf), kwnames, slots, extra);
        return record.body(slots.data(), extra).release().ptr();
    } catch (...) {
        set_python_error(record.label.c_str());
    }
    return nullptr;
}

// The text of a default in a signature: its repr when that reads back as
// the same literal, else "..." (as stubs write defaults).
inline std::string default_text(py::handle value) {
    PyObject* v = value.ptr();
    const bool literal = v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) ||
                         PyUnicode_CheckExact(v) ||
                         (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v)));
    if (!literal) return "...";
    py::object text = steal(PyObject_Repr(v));
    return py::cast<std::string>(text);
}

// "(a, b=None, *, c=1)": the parameter list as `def` would show it.
inline std::string text_signature(const FastRecord& record) {
    std::string text = "(";
    const std::size_t count = record.names.size();
    const std::size_t first_default = count - record.defaults.size();
    auto add = [&text](const std::string& item) {
        if (text.size() > 1) text += ", ";
        text += item;
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (i == record.positional_count) add(record.var_args ? "*args" : "*");
        std::string item = py::cast<std::string>(record.names[i]);
        if (i >= first_default) {
            item += '=';
            item += default_text(record.defaults[i - first_default]);
        }
        add(item);
    }
    if (record.var_args && record.positional_count == count) add("*args");
    if (record.var_kwargs) add("**kwargs");
    return text + ")";
}

inline py::object signature_of(const FastRecord& record) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    const std::size_t count = record.names.size();
    const std::size_t first_default = count - record.defaults.size();
    auto add = [&](std::size_t i, const char* kind) {
        if (i >= first_default) {
            parameters.append(parameter(record.names[i], parameter.attr(kind),
                                        py::arg("default") = record.defaults[i - first_default]));
        } else {
            parameters.append(parameter(record.names[i], parameter.attr(kind)));
        }
    };
    for (std::size_t i = 0; i < record.positional_count; ++i) add(i, "POSITIONAL_OR_KEYWORD");
    if (record.var_args) parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
    for (std::size_t i = record.positional_count; i < count; ++i) add(i, "KEYWORD_ONLY");
    if (record.var_kwargs) parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    return inspect.attr("Signature")(parameters);
}

inline py::dict annotations_of(const FastRecord& record) {
    py::dict annotations;
    for (std::size_t i = 0; i < record.annotations.size() && i < record.names.size(); ++i) {
        if (!record.annotations[i].empty())
            annotations[record.names[i]] = py::str(record.annotations[i]);
    }
    if (!record.var_args_annotation.empty())
        annotations["args"] = py::str(record.var_args_annotation);
    if (!record.var_kwargs_annotation.empty())
        annotations["kwargs"] = py::str(record.var_kwargs_annotation);
    if (!record.returns.empty()) annotations["return"] = py::str(record.returns);
    return annotations;
}

// ---------------------------------------------------------------------------
// The function type (two of them: one that binds to instances when stored on
// a class, as a Python function does, and one that does not, as a builtin)

inline FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

inline void function_dealloc(PyObject* self) {
    FunctionObject* function = as_function(self);
    if (function->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    delete function->record;
    Py_XDECREF(function->module);
    Py_XDECREF(function->qualname);
    Py_XDECREF(function->dict);
    Py_TYPE(self)->tp_free(self);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<built-in function %U>", as_function(self)->qualname);
}

inline PyObject* get_doc(PyObject* self, void*) {
    const FastRecord& record = *as_function(self)->record;
    if (!record.has_doc) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(record.doc.data(),
                                       static_cast<Py_ssize_t>(record.doc.size()));
}

inline PyObject* get_name(PyObject* self, void*) {
    const std::string& name = as_function(self)->record->name;
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

inline int set_text_slot(PyObject*& slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(slot, value);
    return 0;
}

inline PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}
inline int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_slot(as_function(self)->qualname, value, "__qualname__");
}

inline PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
inline int set_module(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(as_function(self)->module, value);
    return 0;
}

inline PyObject* get_text_signature(PyObject* self, void*) {
    return guarded(
        [&] { return py::str(text_signature(*as_function(self)->record)).release().ptr(); });
}

inline PyObject* get_signature(PyObject* self, void*) {
    return guarded([&] { return signature_of(*as_function(self)->record).release().ptr(); });
}

inline PyObject* get_annotations(PyObject* self, void*) {
    return guarded([&] { return annotations_of(*as_function(self)->record).release().ptr(); });
}

// Pickled by reference, as the interpreter pickles a builtin function.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

inline PyObject* bind_to_instance(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* stay_unbound(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

inline PyTypeObject* make_function_type(bool binds) {
    static PyGetSetDef getset[] = {
        {"__doc__", &get_doc, nullptr, nullptr, nullptr},
        {"__name__", &get_name, nullptr, nullptr, nullptr},
        {"__qualname__", &get_qualname, &set_qualname, nullptr, nullptr},
        {"__module__", &get_module, &set_module, nullptr, nullptr},
        {"__text_signature__", &get_text_signature, nullptr, nullptr, nullptr},
        {"__signature__", &get_signature, nullptr, nullptr, nullptr},
        {"__annotations__", &get_annotations, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMethodDef methods[] = {
        {"__reduce__", &function_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    auto* type = new PyTypeObject{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(type), 1);
    type->tp_name = binds ? "compiled_method" : "compiled_function";
    type->tp_basicsize = sizeof(FunctionObject);
    type->tp_dealloc = &function_dealloc;
    type->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type->tp_repr = &function_repr;
    type->tp_call = &PyVectorcall_Call;
    type->tp_getattro = PyObject_GenericGetAttr;
    type->tp_setattro = PyObject_GenericSetAttr;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                     (binds ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
    type->tp_doc = binds
                       ? "A function written in C++ that binds to instances like a Python function."
                       : "A function written in C++.";
    type->tp_methods = methods;
    type->tp_getset = getset;
    type->tp_descr_get = binds ? &bind_to_instance : &stay_unbound;
    type->tp_dictoffset = offsetof(FunctionObject, dict);
    type->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    if (PyType_Ready(type) < 0) throw py::error_already_set();
    return type;
}

// One pair of types per extension module (this header's functions are not
// shared between modules), made on first use and kept for the process.
inline PyTypeObject* function_type(bool binds) {
    static PyTypeObject* const plain = make_function_type(false);
    static PyTypeObject* const binding = make_function_type(true);
    return binds ? binding : plain;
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
        using Result =
            std::invoke_result_t<F&, decltype((void)I, py::object())..., ExtraArguments&>;
        if constexpr (std::is_void_v<Result>) {
            body(py::reinterpret_borrow<py::object>(slots[I])..., extra);
            return py::none();
        } else {
            return as_object(body(py::reinterpret_borrow<py::object>(slots[I])..., extra));
        }
    }
}

template <typename F, std::size_t... I>
constexpr bool takes_declared_arguments(std::index_sequence<I...>) {
    return std::is_invocable_v<F&, decltype((void)I, py::object())...> ||
           std::is_invocable_v<F&, decltype((void)I, py::object())..., ExtraArguments&>;
}

template <std::size_t N, typename F>
py::object make_function(const Declaration<N>& declaration, F&& body, bool binds,
                         py::handle module_name, py::handle qualname) {
    static_assert(N <= kMaxParameters, "more named parameters than a declaration can bind");
    static_assert(takes_declared_arguments<std::remove_reference_t<F>>(
                      std::make_index_sequence<N>()),
                  "the body takes one object per declared parameter (then ExtraArguments& "
                  "for *args or **kwargs)");
    if (declaration.defaults.size() > N || declaration.keyword_only > N) {
        throw std::logic_error(std::string("more defaults or keyword-only parameters than "
                                           "parameters for ") +
                               declaration.name);
    }
    install_exception_mapping();
    auto record = std::make_unique<FastRecord>();
    record->name = declaration.name;
    record->label = qualname ? py::cast<std::string>(qualname) : record->name;
    record->has_doc = declaration.doc != nullptr;
    record->doc = declaration.doc ? declaration.doc : "";
    for (const char* parameter : parameters_of(declaration)) {
        record->names.push_back(py::reinterpret_borrow<py::object>(interned(parameter)));
    }
    record->defaults = declaration.defaults;
    record->positional_count = N - declaration.keyword_only;
    record->var_args = declaration.var_args;
    record->var_kwargs = declaration.var_kwargs;
    std::size_t i = 0;
    for (const char* annotation : declaration.annotations) {
        const std::string text = annotation ? annotation : "";
        if (i < N) {
            record->annotations.push_back(text);
        } else if (i == N && declaration.var_args) {
            record->var_args_annotation = text;
        } else if (declaration.var_kwargs) {
            record->var_kwargs_annotation = text;
        }
        ++i;
    }
    record->returns = declaration.returns ? declaration.returns : "";
    record->body = [body = std::forward<F>(body)](PyObject* const* slots,
                                                  ExtraArguments& extra) mutable {
        return call_with_slots<N>(body, slots, extra, std::make_index_sequence<N>());
    };

    PyTypeObject* type = function_type(binds);
    auto* function = PyObject_New(FunctionObject, type);
    if (function == nullptr) throw py::error_already_set();
    function->vectorcall = &function_vectorcall;
    function->record = record.release();
    function->module = Py_NewRef(module_name ? module_name.ptr() : Py_None);
    function->qualname = nullptr;
    function->dict = nullptr;
    function->weakrefs = nullptr;
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
    function->qualname =
        qualname ? Py_NewRef(qualname.ptr()) : PyUnicode_FromString(declaration.name);
    if (function->qualname == nullptr) throw py::error_already_set();
    return owned;
}

inline py::str member_qualname(py::handle cls, const char* name) {
    return py::str(py::cast<std::string>(cls.attr("__qualname__")) + "." + name);
}

template <std::size_t N>
bool is_hook(const Declaration<N>& declaration) {
    return declaration.hook || declaration.wrapper || declaration.marker;
}

// The Python function pluggy and pytest inspect, forwarding to `body` (a
// function that does not bind), with the declared annotations and passed
// through the marker.
template <std::size_t N>
py::object hook_function(const Declaration<N>& declaration, py::object body,
                         py::handle module_name, py::handle qualname) {
    if (declaration.var_args || declaration.var_kwargs || declaration.keyword_only != 0 ||
        !declaration.defaults.empty()) {
        throw std::logic_error(std::string("a hook takes plain positional parameters: ") +
                               declaration.name);
    }
    py::dict annotations = annotations_of(*as_function(body.ptr())->record);
    py::object function = forwarding_function(declaration.name, parameters_of(declaration),
                                              declaration.wrapper, declaration.doc,
                                              std::move(body), module_name, qualname);
    if (!annotations.empty()) function.attr("__annotations__") = annotations;
    if (declaration.marker) function = declaration.marker(function);
    return function;
}

template <std::size_t N, typename F>
py::object declared_function(const Declaration<N>& declaration, F&& body, bool binds,
                             py::handle module_name, py::handle qualname) {
    if (!is_hook(declaration)) {
        return make_function<N>(declaration, std::forward<F>(body), binds, module_name,
                                qualname);
    }
    py::object plain =
        make_function<N>(declaration, std::forward<F>(body), false, module_name, qualname);
    return hook_function(declaration, std::move(plain), module_name,
                         qualname ? qualname : py::handle(py::str(declaration.name)));
}

}  // namespace detail

// A function that binds its arguments as a Python function would and does
// not bind to instances when stored on a class (as a builtin function).
template <std::size_t N, typename F>
py::object function(const Declaration<N>& declaration, F&& body,
                    py::handle module_name = py::handle()) {
    return detail::declared_function(declaration, std::forward<F>(body), false, module_name,
                                     py::handle());
}

// A module-level function, its __module__ the module's name.
template <std::size_t N, typename F>
py::object def_function(py::module_& module, const Declaration<N>& declaration, F&& body) {
    py::object made = function(declaration, std::forward<F>(body), module.attr("__name__"));
    module.attr(declaration.name) = made;
    return made;
}

// A function that binds like a function of a class body once stored on a
// class (and is still callable with the instance given explicitly), for a
// class namespace built before the class.
template <std::size_t N, typename F>
py::object method(const Declaration<N>& declaration, F&& body,
                  py::handle module_name = py::handle()) {
    return detail::declared_function(declaration, std::forward<F>(body), true, module_name,
                                     py::handle());
}

// Instance method of `cls` (the parameters start with "self").
template <std::size_t N, typename F>
py::object def_method(py::handle cls, const Declaration<N>& declaration, F&& body) {
    py::object made =
        detail::declared_function(declaration, std::forward<F>(body), true, cls.attr("__module__"),
                                  detail::member_qualname(cls, declaration.name));
    py::setattr(cls, declaration.name, made);
    return made;
}

// Static member of `cls`; also the form of __new__, which takes the class
// first (the parameters start with "cls").
template <std::size_t N, typename F>
void def_static(py::handle cls, const Declaration<N>& declaration, F&& body) {
    py::object made =
        detail::declared_function(declaration, std::forward<F>(body), false,
                                  cls.attr("__module__"),
                                  detail::member_qualname(cls, declaration.name));
    py::setattr(cls, declaration.name, py::module_::import("builtins").attr("staticmethod")(made));
}

// builtins.property over a getter (and setter) written in C++; `returns` is
// the property's annotation text for the stub.
template <typename Getter>
void def_property_readonly(py::handle cls, const char* name, Getter&& getter,
                           const char* doc = nullptr, const char* returns = nullptr) {
    py::object fget = detail::make_function<1>(
        Declaration{.name = name, .parameters = {"self"}, .returns = returns},
        std::forward<Getter>(getter), true, cls.attr("__module__"),
        detail::member_qualname(cls, name));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, doc ? property(fget, py::none(), py::none(), doc) : property(fget));
}

template <typename Getter, typename Setter>
void def_property(py::handle cls, const char* name, Getter&& getter, Setter&& setter,
                  const char* doc = nullptr, const char* returns = nullptr) {
    py::object fget = detail::make_function<1>(
        Declaration{.name = name, .parameters = {"self"}, .returns = returns},
        std::forward<Getter>(getter), true, cls.attr("__module__"),
        detail::member_qualname(cls, name));
    py::object fset = detail::make_function<2>(
        Declaration{.name = name,
                    .parameters = {"self", "value"},
                    .annotations = {nullptr, returns},
                    .returns = "None"},
        std::forward<Setter>(setter), true, cls.attr("__module__"),
        detail::member_qualname(cls, name));
    py::object property = py::module_::import("builtins").attr("property");
    py::setattr(cls, name, doc ? property(fget, fset, py::none(), doc) : property(fget, fset));
}

}  // namespace pyglue
