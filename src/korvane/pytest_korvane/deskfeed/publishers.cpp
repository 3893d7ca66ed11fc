// The publishers the IDE reporting plugin sends its messages through:
// MyPublisher, the companion's publisher connected through the proxy file,
// and DummyPublisher, which drops every message (DefaultPublisher is the
// interface it offers).
#include <pybind11/pybind11.h>

#include "deskfeed.hpp"
#include "pyglue/classes.hpp"

namespace korvane::deskfeed {

namespace {

using pyglue::Declaration;

constexpr const char* kMyPublisherDoc =
    "\n    custom publisher for sending messages between process\n    ";
constexpr const char* kDefaultPublisherDoc = "\n    Interface which dummy publisher expect\n    ";
constexpr const char* kDummyPublisherDoc =
    "\n    Msg publisher which does nothing if msg proxy file was not found.\n    ";
constexpr const char* kMyPublisherInitDoc =
    "Connects to the message proxy that `proxy_info` describes (the proxy file's settings),\n"
    "as CommonMsgPublisher does.";
constexpr const char* kPublishMsgDoc =
    "Publishes nothing: takes `msg_type` (a MsgType member), `msg` (a JSON text) and any\n"
    "keyword options, and returns None.";
constexpr const char* kDummyInitDoc = "A publisher that drops every message; takes no arguments.";

// The classes made here, for super().
py::handle g_my_publisher;
// Both handles are empty until register_publishers fills them; the __init__ bodies read them at
// call time. They name the defining class because type(self) would be the subclass for a derived
// instance, and super would then find the same __init__ again and recurse without end.
py::handle g_dummy_publisher;

// Reads none of its arguments, so an unknown message type or malformed JSON passes unnoticed.
void publish_nothing(py::handle, py::handle, py::handle, pyglue::ExtraArguments&) {}

}  // namespace

// Builds each class, adds its methods and only then sets it on `m`. `common_publisher` must itself
// be a class, since it serves as a base.
void register_publishers(py::module_& m, py::handle common_publisher) {
    // The one publish_msg of both classes that have one.
    const Declaration publish_msg{.name = "publish_msg",
                                  .parameters = {"self", "msg_type", "msg"},
                                  .var_kwargs = true,
                                  .doc = kPublishMsgDoc};
    // The metaclass is taken from the base: Python refuses a class whose metaclass does not derive
    // from those of its bases, so plain `type` would fail for a base with a custom one.
    py::object my_publisher =
        pyglue::make_class(py::type::of(common_publisher), "MyPublisher",
                           py::make_tuple(common_publisher), m, class_namespace(kMyPublisherDoc));
    g_my_publisher = pyglue::keep_forever(my_publisher);
    pyglue::def_method(
        my_publisher,
        Declaration{
            .name = "__init__", .parameters = {"self", "proxy_info"}, .doc = kMyPublisherInitDoc},
        [](py::handle self, py::handle proxy_info) {
            // Super gets both arguments because its zero-argument form needs the frame of a Python
            // method, which a C++ lambda does not have.
            py::object base = py::module_::import("builtins").attr("super")(g_my_publisher, self);
            // Passed by keyword, so the base's __init__ has to keep accepting the name
            // `proxy_info`.
            base.attr("__init__")(py::arg("proxy_info") = proxy_info);
        });
    m.attr("MyPublisher") = my_publisher;

    // Borrowing adds a reference of its own; stealing would later release one this code never
    // owned.
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object type_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object default_publisher =
        pyglue::make_class(type_type, "DefaultPublisher", py::make_tuple(object_type), m,
                           class_namespace(kDefaultPublisherDoc));
    pyglue::def_method(default_publisher, publish_msg, &publish_nothing);
    m.attr("DefaultPublisher") = default_publisher;

    py::object dummy_publisher =
        pyglue::make_class(type_type, "DummyPublisher", py::make_tuple(default_publisher), m,
                           class_namespace(kDummyPublisherDoc));
    g_dummy_publisher = pyglue::keep_forever(dummy_publisher);
    pyglue::def_method(
        dummy_publisher,
        Declaration{.name = "__init__", .parameters = {"self"}, .doc = kDummyInitDoc},
        [](py::handle self) {
            // DefaultPublisher is given no __init__ here, so for a plain DummyPublisher this call
            // ends at object's, which takes no further arguments.
            py::module_::import("builtins")
                .attr("super")(g_dummy_publisher, self)
                .attr("__init__")();
        });
    // Defined again on the subclass, so a change to DefaultPublisher's method alone does not reach
    // DummyPublisher.
    pyglue::def_method(dummy_publisher, publish_msg, &publish_nothing);
    m.attr("DummyPublisher") = dummy_publisher;
}

}  // namespace korvane::deskfeed
