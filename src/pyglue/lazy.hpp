// Module-level names that a module binds at load but imports on first read.
//
// The pytest plugin loads in every pytest run of its environment, and with it
// the modules it imports; plotting, data frames and messaging would make every
// such run pay for them. A module declares those names here instead of
// importing them. Its `__getattr__` (which the interpreter consults only for a
// name missing from the module's namespace) imports a declared name on its
// first read and stores it in the namespace, so every later read, from Python
// or through pyglue::module_global, finds the very same object there at the
// cost of a plain lookup. A value assigned to the name before its first read
// takes its place as it would for any module attribute. A declared module
// that cannot be found still fails the load.
//
// dir() lists the names still to be read beside the others, except on a
// module that pytest loads as a plugin: pytest reads every name that dir()
// of a plugin module lists (looking for fixtures), which would import them
// all at once. There a name is listed from its first read on.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "pyglue/objects.hpp"

namespace pyglue {

namespace py = pybind11;

enum class DirListing { AllNames, BoundNames };

struct LazyImport {
    const char* name;       // the module-level name
    const char* module;     // the module that `import` loads
    const char* attribute;  // the name taken from it, or nullptr for the module itself
};

namespace detail {

// `import module` or `from module import attribute` (which also loads a
// submodule of that name).
inline py::object lazy_import(const std::string& module, py::handle attribute) {
    py::object source = py::module_::import(module.c_str());
    if (attribute.is_none()) return source;
    py::object value = getattr_or_null(source, attribute);
    if (value) return value;
    py::module_::import((module + "." + py::cast<std::string>(attribute)).c_str());
    return source.attr(attribute);
}

// The namespaces a read of a declared name may have come from. The
// interpreter calls a module's __getattr__ with the name only, and an
// extension module imported again after it left sys.modules is a new module
// whose namespace is a copy of the first one's, __getattr__ included: the
// module read is the one now in sys.modules or the first one, whichever still
// lacks the name. Both are bound when both lack it, as each would be on its
// own first read.
inline std::vector<py::dict> reading_namespaces(const py::dict& first, py::handle module_name,
                                                py::handle name) {
    static const py::handle name_getattr = PyUnicode_InternFromString("__getattr__");
    std::vector<py::dict> namespaces;
    py::object modules = py::module_::import("sys").attr("modules");
    py::object current = modules.attr("get")(module_name);
    if (!current.is_none() && PyModule_Check(current.ptr())) {
        py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(current.ptr()));
        PyObject* own = PyDict_GetItemWithError(ns.ptr(), name_getattr.ptr());
        if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
        PyObject* declared = PyDict_GetItemWithError(first.ptr(), name_getattr.ptr());
        if (declared == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (!ns.is(first) && own != nullptr && own == declared && !ns.contains(name)) {
            namespaces.push_back(ns);
        }
    }
    if (!first.contains(name)) namespaces.push_back(first);
    return namespaces;
}

}  // namespace detail

// Declares the names of `module` that are imported on first read; call once
// per module, in its init, where the names would otherwise be imported.
inline void bind_on_first_read(py::module_& module, std::initializer_list<LazyImport> names,
                               DirListing listing = DirListing::AllNames) {
    // name -> (module, attribute or None)
    py::dict declared;
    for (const LazyImport& entry : names) {
        declared[py::str(entry.name)] =
            py::make_tuple(py::str(entry.module),
                           entry.attribute ? py::object(py::str(entry.attribute)) : py::none());
    }
    // A module that cannot be found fails the load as importing it would;
    // only its top-level package is looked for, which loads nothing.
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    for (const LazyImport& entry : names) {
        const std::string top = std::string(entry.module).substr(0, std::string(entry.module).find('.'));
        if (!find_spec(top).is_none()) continue;
        py::str message = py::str("No module named '{}'").format(top);
        PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.ptr(), py::str(top).ptr(),
                                     nullptr);
        throw py::error_already_set();
    }
    // The namespace (not the module) is held: a module re-created from the
    // interpreter's copy of an extension's namespace still reads the names.
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    py::str module_name = module.attr("__name__");

    module.attr("__getattr__") = py::cpp_function(
        [declared, ns, module_name](py::str name) -> py::object {
            check_stack_room();
            PyObject* entry = PyDict_GetItemWithError(declared.ptr(), name.ptr());
            if (entry == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'",
                             module_name.ptr(), name.ptr());
                throw py::error_already_set();
            }
            py::tuple source = py::reinterpret_borrow<py::tuple>(entry);
            // A failing import leaves the name unbound: the next read raises again.
            py::object value = detail::lazy_import(py::cast<std::string>(source[0]), source[1]);
            py::object result = value;
            bool first = true;
            for (const py::dict& target : detail::reading_namespaces(ns, module_name, name)) {
                // The import may have bound the name meanwhile; what the
                // namespace holds then stays.
                PyObject* bound = PyDict_SetDefault(target.ptr(), name.ptr(), value.ptr());
                if (bound == nullptr) throw py::error_already_set();
                if (first) result = py::reinterpret_borrow<py::object>(bound);
                first = false;
            }
            return result;
        },
        py::name("__getattr__"));
    if (listing == DirListing::BoundNames) return;
    module.attr("__dir__") = py::cpp_function(
        [declared, ns]() {
            py::list names = steal(PyDict_Keys(ns.ptr()));
            for (auto item : declared) {
                if (!ns.contains(item.first)) names.append(item.first);
            }
            return names;
        },
        py::name("__dir__"));
}

}  // namespace pyglue
