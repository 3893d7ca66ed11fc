// Shared by the sources of the compiled module korvane.pytest_korvane.deskfeed,
// which reports a pytest run to the test IDE: the module, small object
// helpers, and what each source offers the others.
//
// The sources:
//   module.cpp      the module table: imports, then each source's register_*
//                   function in order of definition, and pytest_configure
//   plugin.cpp      KorvaneTestPlugin: its hooks publish one message each
//   proxy_file.cpp  the message proxy file the plugin connects through
//   publishers.cpp  MyPublisher, DefaultPublisher, DummyPublisher
//   json_text.cpp   the JSON texts: the two encoder classes and the fast path
//                   that writes their texts directly
//   json_members.cpp  what the texts hold of a report and of a collection node
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace korvane::deskfeed {

namespace py = pybind11;

extern pyglue::ModuleRef g_module;

inline py::object attr_of(py::handle obj, py::handle name) {
    return pyglue::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

inline py::object invoke(py::handle callable, std::initializer_list<py::handle> args) {
    PyObject* argv[4];
    std::size_t n = 0;
    for (py::handle arg : args) argv[n++] = arg.ptr();
    return pyglue::call_vector(callable, argv, n);
}

// What a class resolves `name` to along its method resolution order.
inline PyObject* type_lookup(py::handle cls, py::handle name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
}

inline py::dict class_namespace(const char* doc) {
    py::dict ns;
    ns["__doc__"] = py::str(doc);
    return ns;
}

// ---------------------------------------------------------------------------
// json_members.cpp: the members of a report and of a collection node, as the
// encoders' `default` gives them.

// obj.__class__.__name__
py::object class_name(py::handle obj);

// pytest's report properties as the report class defines them, kept at load.
void capture_report_properties(py::handle test_report);

constexpr std::size_t kReportMembers = 12;
constexpr std::array<const char*, kReportMembers> kReportKeys{
    "__class__", "nodeid",  "fspath", "duration",  "failed",    "report_text",
    "passed",    "skipped", "caplog", "capstdout", "capstderr", "when"};

// The members of a report object, in order; the class name is given.
std::array<py::object, kReportMembers> report_members(py::handle o, py::object class_name);

enum class NodeKind { Root, Node, Instance, Other };

NodeKind node_kind(py::handle o);

constexpr std::size_t kNodeMembers = 5;
constexpr std::array<const char*, kNodeMembers> kNodeKeys{"__class__", "nodeid", "fspath", "name",
                                                          "parent"};

std::array<py::object, kNodeMembers> node_members(py::handle o, NodeKind kind,
                                                  py::object class_name);

// ---------------------------------------------------------------------------
// json_text.cpp: the texts as `json.dumps` makes them.

// json.dumps(value)
py::object plain_text(py::handle value);
// json.dumps(report, cls=JsonPyTestReport)
py::object report_text(py::handle report);
// json.dumps(items, cls=JsonPyTestCollection)
py::object collection_text(py::handle items);

// Keeps the json module and its dumps as they are at load.
void remember_json(py::handle json);
void register_encoders(py::module_& m, py::handle json_encoder);

// ---------------------------------------------------------------------------
// proxy_file.cpp

// A proxy path that names something other than a regular file or a directory
// (a FIFO blocks the reader forever, a device never ends, opening a serial
// port resets what hangs on it), or a file beyond the size bound: what was
// refused, for the one warning the user gets.
struct ProxyFileRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The proxy information read from the file that the option
// "--msg_proxy_path" of `config` names, parsed as JSON.
py::object read_proxy_info(py::handle config);

// ---------------------------------------------------------------------------
// The classes.

void register_plugin(py::module_& m);
void register_publishers(py::module_& m, py::handle common_publisher);

}  // namespace korvane::deskfeed
