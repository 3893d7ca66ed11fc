// korvane.utilities.abstract: the singleton metaclass, the identifier type
// and the cooperative identity, parent and name mixins.
//
// Each mixin takes its own argument, hands every other argument on along the
// method resolution order, and sets its attribute only after the rest of the
// chain has returned.
#include <pybind11/pybind11.h>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

pyglue::ModuleRef g_module;
// These four handles own nothing themselves; keep_forever, called during module setup, keeps the
// classes alive. They mark where each super lookup starts, so they must be set before any instance
// is created.
py::handle g_singleton;
py::handle g_identifiable;
py::handle g_parentable;
py::handle g_nameable;

// super(start, self).__init__(*args, **kwargs)
void init_rest_of_chain(py::handle start, py::handle self, const pyglue::ExtraArguments& extra) {
    // The search begins after start in the method resolution order of self's type. start has to be
    // the mixin itself: passing the type of self would make a subclass find the same __init__
    // again without end.
    py::object init = pyglue::super_attribute(start, self, PYGLUE_NAME("__init__"));
    // An empty keyword dictionary is passed as a null handle, meaning no keywords. If
    // object.__init__ comes next, arguments that no class has claimed reach it and raise
    // TypeError.
    pyglue::call_with(
        init, extra.args,
        PyDict_GET_SIZE(extra.kwargs.ptr()) ? py::handle(extra.kwargs) : py::handle());
}

// ---------------------------------------------------------------------------
// Singleton

py::object singleton_call(py::handle cls, pyglue::ExtraArguments& extra) {
    static py::handle name_instances = pyglue::interned("_instances");
    static py::handle name_call = pyglue::interned("__call__");
    // Ordinary attribute lookup on the class finds the dictionary on the metaclass, so classes
    // share it unless one defines its own _instances. The key is the class itself, so a subclass
    // gets an instance separate from its parent's.
    py::object instances = cls.attr(name_instances);
    const int known = PySequence_Contains(instances.ptr(), cls.ptr());
    // A negative result means the lookup failed, for instance in a custom __hash__, and must not
    // be read as "not present".
    if (known < 0) throw py::error_already_set();
    if (!known) {
        // super(Singleton, cls).__call__ leads to type's own call, which runs __new__ and
        // __init__. Calling cls directly would come back into this function.
        py::object create = py::reinterpret_borrow<py::object>(
                                reinterpret_cast<PyObject*>(&PySuper_Type))(g_singleton, cls)
                                .attr(name_call);
        py::object instance = pyglue::call_with(
            create, extra.args,
            PyDict_GET_SIZE(extra.kwargs.ptr()) ? py::handle(extra.kwargs) : py::handle());
        // The instance is stored only once construction has succeeded. A constructor that raises
        // leaves no entry, and the next call tries again with its own arguments.
        if (PyObject_SetItem(instances.ptr(), cls.ptr(), instance.ptr()) < 0)
            throw py::error_already_set();
    }
    // First and later calls both return what the dictionary holds. Its strong reference keeps the
    // instance alive after callers drop theirs.
    return pyglue::steal(PyObject_GetItem(instances.ptr(), cls.ptr()));
}

constexpr const char* kSingletonDoc =
    R"(Marks an arbitrary class to be a singleton, that is, only one instance of
the marked class will be possible.

The first call of the class creates the instance; every later call returns it
and ignores its arguments.
)";

py::object make_singleton(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = kSingletonDoc;
    // One dictionary made with the metaclass, not one for each class that uses it.
    ns["_instances"] = py::dict();
    // type serves as both metaclass and base here; deriving from type is what makes Singleton
    // usable as a metaclass.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // A metaclass is called as type is, with a class's name, bases and body.
    py::object cls = pyglue::make_class_with_signature(type, "Singleton", py::make_tuple(type), m,
                                                       "(name, bases, dict, /, **kwds)", ns);
    // The first parameter is called cls because an instance of a metaclass is itself a class. The
    // remaining arguments are accepted freely and go to the constructor on the first call.
    pyglue::def_method(
        cls,
        Declaration{.name = "__call__",
                    .parameters = {"cls"},
                    .var_args = true,
                    .var_kwargs = true,
                    .doc = "Redefines type's __call__ to intercept class instantiation."},
        &singleton_call);
    return cls;
}

// ---------------------------------------------------------------------------
// Mixins

py::object make_mixin(py::module_& m, const char* name, const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    py::object object =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Built on plain object with the ordinary metaclass, so a mixin adds no metaclass demands of
    // its own when combined with other classes.
    return pyglue::make_class(type, name, py::make_tuple(object), m, ns);
}

void identifiable_init(py::handle self, pyglue::ExtraArguments& extra) {
    static py::handle name_uuid = pyglue::interned("uuid");
    static py::handle name_uuid1 = pyglue::interned("uuid1");
    static py::handle name_id = pyglue::interned("_id");
    // The id does not exist yet while the rest of the chain runs, so an __init__ further along
    // cannot use get_id. An _id set there is overwritten afterwards.
    init_rest_of_chain(g_identifiable, self, extra);
    // uuid1 is built from the host identifier and the time, so each initialisation gives a new id.
    // It is stored as text, which is what get_id returns.
    py::object uuid = g_module.global(name_uuid).attr(name_uuid1)();
    py::setattr(self, name_id, py::str(uuid));
}

py::object get_id(py::handle self) {
    static py::handle name_id = pyglue::interned("_id");
    // Raises AttributeError if __init__ has not finished.
    return self.attr(name_id);
}

// For a class with bases (Parentable, Nameable), the call C(p, "x") takes p here and hands "x" on
// to Nameable. The attributes are set on the way back, name first and then parent.
void parentable_init(py::handle self, py::handle parent, pyglue::ExtraArguments& extra) {
    static py::handle name_parent = pyglue::interned("parent");
    init_rest_of_chain(g_parentable, self, extra);
    py::setattr(self, name_parent, parent);
}

void nameable_init(py::handle self, py::handle name, pyglue::ExtraArguments& extra) {
    static py::handle name_name = pyglue::interned("name");
    // name is not passed on, so a later class that also wants a name argument would not receive
    // it.
    init_rest_of_chain(g_nameable, self, extra);
    py::setattr(self, name_name, name);
}

constexpr const char* kInitDoc = " Initialize an object. ";

}  // namespace

PYBIND11_MODULE(abstract, m) {
    m.doc() = "Building blocks for domain classes: a singleton metaclass and cooperative mixins.";
    g_module = m;
    // identifiable_init looks up uuid among this module's names, so the import has to place it
    // there.
    pyglue::import_module(m, "uuid");

    g_singleton = pyglue::keep_forever(make_singleton(m));
    m.attr("Singleton") = g_singleton;
    // An alias for str itself, not a new type: any string is an instance of it.
    m.attr("CoreIdType") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));

    py::object identifiable = make_mixin(m, "Identifiable", " Objects which have id. ");
    // The handle is filled in before the class is published on the module, so identifiable_init
    // can rely on it. The two mixins below follow the same order.
    g_identifiable = pyglue::keep_forever(identifiable);
    pyglue::def_method(identifiable,
                       Declaration{.name = "__init__",
                                   .parameters = {"self"},
                                   .var_args = true,
                                   .var_kwargs = true,
                                   .doc = kInitDoc,
                                   .returns = "None"},
                       &identifiable_init);
    pyglue::def_method(identifiable,
                       Declaration{.name = "get_id",
                                   .parameters = {"self"},
                                   .doc = " Returns id for object as string. ",
                                   .returns = "CoreIdType"},
                       &get_id);
    m.attr("Identifiable") = identifiable;

    py::object parentable = make_mixin(m, "Parentable", " Models entities which have parent. ");
    g_parentable = pyglue::keep_forever(parentable);
    pyglue::def_method(parentable,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "parent"},
                                   .var_args = true,
                                   .var_kwargs = true,
                                   .doc = kInitDoc,
                                   .returns = "None"},
                       &parentable_init);
    m.attr("Parentable") = parentable;

    py::object nameable = make_mixin(m, "Nameable", " Models entities which have name. ");
    g_nameable = pyglue::keep_forever(nameable);
    pyglue::def_method(nameable,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "name"},
                                   .var_args = true,
                                   .var_kwargs = true,
                                   .doc = kInitDoc,
                                   .returns = "None"},
                       &nameable_init);
    m.attr("Nameable") = nameable;
}
