// korvane.utilities.singleton: a class decorator that hands out one instance
// per class, and the registry of those instances, in which tests may put
// mock-up instances of their own.
#include <pybind11/pybind11.h>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/shim.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

pyglue::ModuleRef g_module;
py::handle g_getinstance_factory;  // makes the per-class function (its name and closure)

py::object registry() { return g_module.global(PYGLUE_NAME("instances")); }

void register_instance(py::handle inst) {
    py::object instances = registry();
    py::object cls = inst.attr(PYGLUE_NAME("__class__"));
    if (PyObject_SetItem(instances.ptr(), cls.ptr(), inst.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void unregister_instance(py::handle inst) {
    py::object instances = registry();
    if (PyObject_DelItem(instances.ptr(), inst.attr(PYGLUE_NAME("__class__")).ptr()) < 0)
        throw py::error_already_set();
}

// The body of getinstance(*args, **kwargs) for the decorated class `cls`.
py::object get_instance(py::handle cls, py::handle args, py::handle kwargs) {
    py::object instances = registry();
    const int known = PySequence_Contains(instances.ptr(), cls.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        py::object instance = pyglue::call_with(
            cls, args, PyDict_GET_SIZE(kwargs.ptr()) ? py::handle(kwargs) : py::handle());
        if (PyObject_SetItem(instances.ptr(), cls.ptr(), instance.ptr()) < 0)
            throw py::error_already_set();
    }
    return pyglue::steal(PyObject_GetItem(instances.ptr(), cls.ptr()));
}

py::object singleton(py::handle cls) {
    py::object getinstance = pyglue::call1(g_getinstance_factory, cls);
    getinstance.attr("new_instance") = cls;
    return getinstance;
}

// The function that the decorator returns must be a Python function: it
// carries the attribute `new_instance`, and its name and qualified name are
// those of a function defined inside `singleton`. This template only makes
// that function; its body forwards to get_instance.
constexpr const char* kFactorySource = R"(def singleton(cls):
    def getinstance(*args, **kwargs):
        return _get_instance(cls, args, kwargs)
    return getinstance
)";

py::object make_factory(py::module_& m) {
    py::dict scope;
    scope["_get_instance"] = pyglue::function(
        Declaration{.name = "get_instance", .parameters = {"cls", "args", "kwargs"}},
        &get_instance);
    return pyglue::run_shim(kFactorySource, m.attr("__name__"), scope)["singleton"];
}

constexpr const char* kRegisterInstanceDoc = R"(Registers singleton instance.

Tests use it to register mock-up instances as needed: the decorated name then
hands out the registered instance instead of building the real object.

Args:
    inst: instance of a singleton class (build it with the decorated name's
        `new_instance`)
)";

constexpr const char* kSingletonDoc = R"(Class decorator for Singleton pattern implementation.

The decorated name becomes a function that builds the instance on its first
call and returns that same instance on every later call. Its attribute
`new_instance` is the undecorated class.

Args:
    cls: class to decorate

Returns:
    function: the instance getter
)";

}  // namespace

PYBIND11_MODULE(singleton, m) {
    m.doc() = "Singleton class decorator and the registry of singleton instances.";
    g_module = m;
    g_getinstance_factory = pyglue::keep_forever(make_factory(m));
    m.attr("instances") = py::dict();
    pyglue::def_function(
        m,
        Declaration{
            .name = "register_instance", .parameters = {"inst"}, .doc = kRegisterInstanceDoc},
        &register_instance);
    pyglue::def_function(m, Declaration{.name = "unregister_instance", .parameters = {"inst"}},
                         &unregister_instance);
    pyglue::def_function(
        m, Declaration{.name = "singleton", .parameters = {"cls"}, .doc = kSingletonDoc},
        &singleton);
}
