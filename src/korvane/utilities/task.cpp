// korvane.utilities.task: the base class of named, identified units of work.
#include <pybind11/pybind11.h>

#include "pyglue/argtypes.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

// Builds a Python class at import time from two imported bases, a constructor that hands its one
// argument to the next initializer up the chain, and a method that does nothing but raise. The
// handle below is filled once the class exists and before the methods are attached, because the
// constructor needs the class itself to start its super lookup.
py::handle g_task;

void task_init(py::handle self, py::handle name) {
    pyglue::require_str_or_none("name", name);
    // The lookup starts after this class, not after type(self), so an instance of a subclass does
    // not find this same function again and recurse.
    py::object init = pyglue::super_attribute(g_task, self, PYGLUE_NAME("__init__"));
    // The name travels by keyword, so the initializer found above must accept a parameter called
    // name.
    py::dict kwargs;
    kwargs[PYGLUE_NAME("name")] = name;
    pyglue::call_with(init, py::tuple(), kwargs);
}

void task_execute(py::handle /*self*/) {
    // The Python error must be set first, since error_already_set takes over whatever error is
    // pending.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

constexpr const char* kTaskDoc = " Models a task. ";

constexpr const char* kInitDoc = R"(Initializes task object.

Args:
    name (str): Task name.
)";

constexpr const char* kExecuteDoc = R"(Defines what task does. Subclasses override it.

Returns:
    None
)";

}  // namespace

PYBIND11_MODULE(task, m) {
    m.doc() = "Task base class.";
    py::object nameable = pyglue::import_from(m, "korvane.utilities.abstract", "Nameable");
    py::object identifiable = pyglue::import_from(m, "korvane.utilities.abstract", "Identifiable");

    py::dict ns;
    ns["__doc__"] = kTaskDoc;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object task =
        pyglue::make_class(type, "Task", py::make_tuple(nameable, identifiable), m, ns);
    g_task = pyglue::keep_forever(task);
    pyglue::def_method(task,
                       Declaration{.name = "__init__",
                                   .parameters = {"self", "name"},
                                   .doc = kInitDoc,
                                   .annotations = {nullptr, "str"},
                                   .returns = "None"},
                       &task_init);
    pyglue::def_method(
        task,
        Declaration{
            .name = "execute", .parameters = {"self"}, .doc = kExecuteDoc, .returns = "None"},
        &task_execute);
    m.attr("Task") = task;
}
