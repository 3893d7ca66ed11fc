// Building plain Python classes from C++.
//
// The value types must be real subclasses of float, tuple, complex or
// pandas.Timedelta with an instance __dict__, which a pybind11 class_ cannot
// be (its instance layout conflicts with those bases). So classes are made by
// calling their metaclass, exactly as a class statement would, and members
// are attached afterwards, in definition order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "pyglue/objects.hpp"

namespace pyglue {

namespace py = pybind11;

// metaclass(name, bases, namespace) with __module__ and __qualname__ set as a
// class statement in `module` would set them. `ns` may hold class attributes
// that must exist before members are attached (a docstring, a logger).
inline py::object make_class(py::handle metaclass, const char* name, py::tuple bases,
                             const py::module_& module, py::dict ns = py::dict()) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    return metaclass(py::str(name), std::move(bases), std::move(ns));
}

// make_class for a class whose call signature comes from no member of its
// own (a metaclass without a constructor of its own): `signature` ("(a, b, /)")
// is given to the interpreter the way builtin types carry theirs, ahead of
// the docstring in the type's internal doc, while __doc__ keeps exactly the
// docstring in ns (or None).
inline py::object make_class_with_signature(py::handle metaclass, const char* name, py::tuple bases,
                                            const py::module_& module, const char* signature,
                                            py::dict ns = py::dict()) {
    py::object doc = ns.contains("__doc__") ? py::object(ns["__doc__"]) : py::object(py::none());
    const std::string text = doc.is_none() ? std::string() : py::cast<std::string>(doc);
    ns["__doc__"] = py::str(std::string(name) + signature + "\n--\n\n" + text);
    py::object cls = make_class(metaclass, name, std::move(bases), module, std::move(ns));
    cls.attr("__doc__") = doc;
    return cls;
}

// base.__new__(cls, value) for a value type `cls` that extends the builtin type
// `base` (float, complex): any argument the builtin's constructor accepts. Any
// other `cls` goes to base.__new__ itself, which words the error.
inline py::object new_builtin_instance(PyTypeObject& base, py::handle cls, py::handle value) {
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &base)) {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&base))
            .attr("__new__")(cls, value);
    }
    py::tuple args = py::make_tuple(value);
    return steal(base.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), args.ptr(), nullptr));
}

// Binds `name` in `module` to `value` (keeps module-level load order readable).
inline void bind(py::module_& module, const char* name, py::handle value) {
    module.attr(name) = value;
}

// `from <package> import <name>` bound under the same name in `module`; like
// the statement, it loads a submodule of that name when needed.
inline py::object import_from(py::module_& module, const char* package, const char* name) {
    py::module_ source = py::module_::import(package);
    if (!py::hasattr(source, name))
        py::module_::import((std::string(package) + "." + name).c_str());
    py::object value = source.attr(name);
    module.attr(name) = value;
    return value;
}

// `import <package>` bound under its own name in `module`.
inline py::object import_module(py::module_& module, const char* package) {
    py::object value = py::module_::import(package);
    module.attr(package) = value;
    return value;
}

}  // namespace pyglue
