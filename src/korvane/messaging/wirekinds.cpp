// korvane.messaging.wirekinds: the vocabulary of message types. A message type
// is the path of words from the root "_#krv" to its most specific word, joined
// by MSG_SEP ("_#krv.test_ide.run").
#include <pybind11/pybind11.h>

#include <array>
#include <map>
#include <string>

#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

constexpr const char* kBuildMsgTypeDoc = R"(Builds a new message type.

Args:
    parent_msg_type (str): parent message
    msg_type_name (str): message type name

Returns:
    new message type
)";

// One row of the table from which the MsgType members are made. The row holds only the last word
// of a message type; the full path is computed at import from the parent's value.
struct MemberSpec {
    // Both the Python member name and the key by which later rows refer to this one, so it must be
    // unique in the table.
    const char* name;
    const char* parent;  // nullptr for the root
    // Chosen independently of the member name (MSG_COMP has "compiler"). It may repeat under
    // different parents: "error" gives "_#krv.general.error" and "_#krv.compiler.error".
    const char* word;
};

// In definition order; each parent is defined before its children.
constexpr std::array<MemberSpec, 46> kMembers{{
    {"MSG_KORVANE", nullptr, "_#krv"},
    {"MSG_GENERAL", "MSG_KORVANE", "general"},
    {"MSG_INFO", "MSG_GENERAL", "info"},
    {"MSG_WARNING", "MSG_GENERAL", "warning"},
    {"MSG_ERROR", "MSG_GENERAL", "error"},
    {"MSG_COMP", "MSG_KORVANE", "compiler"},
    {"MSG_COMP_STARTED", "MSG_COMP", "started"},
    {"MSG_COMP_FINISHED", "MSG_COMP", "finished"},
    {"MSG_COMP_FINISHED_SUCCESS", "MSG_COMP_FINISHED", "successfully"},
    {"MSG_COMP_FINISHED_INTERRUPTED", "MSG_COMP_FINISHED", "interrupted"},
    {"MSG_COMP_FINISHED_ERROR", "MSG_COMP_FINISHED", "error"},
    {"MSG_COMP_INFO", "MSG_COMP", "info"},
    {"MSG_COMP_INFO_2", "MSG_COMP", "info_2"},
    {"MSG_COMP_WARNING", "MSG_COMP", "warning"},
    {"MSG_COMP_WARNING_2", "MSG_COMP", "warning_2"},
    {"MSG_COMP_ERROR", "MSG_COMP", "error"},
    {"MSG_TEST_IDE", "MSG_KORVANE", "test_ide"},
    {"MSG_TEST_IDE_COLLECTION", "MSG_TEST_IDE", "collection_finish"},
    {"MSG_TEST_IDE_SELECTED", "MSG_TEST_IDE", "selected_tests"},
    {"MSG_TEST_IDE_DESELECTED", "MSG_TEST_IDE", "deselected_tests"},
    {"MSG_TEST_IDE_RUN_REPORT", "MSG_TEST_IDE", "run_report"},
    {"MSG_TEST_IDE_RUN", "MSG_TEST_IDE", "run"},
    {"MSG_TEST_IDE_TEARDOWN_FAILED", "MSG_TEST_IDE", "teardown_failed"},
    {"MSG_TEST_IDE_CAPLOG", "MSG_TEST_IDE", "cap_log"},
    {"MSG_EMUX", "MSG_KORVANE", "emux"},
    {"MSG_EMUX_STARTED", "MSG_EMUX", "started"},
    {"MSG_EMUX_CAPTURE_STARTED", "MSG_EMUX", "capture_started"},
    {"MSG_EMUX_CAPTURE_FINISHED", "MSG_EMUX", "capture_stopped"},
    {"MSG_EMUX_ANNOUNCEMENT", "MSG_EMUX", "announcement"},
    {"MSG_EMUX_ANNOUNCEMENT_PORTS", "MSG_EMUX_ANNOUNCEMENT", "ports"},
    {"MSG_LOG", "MSG_KORVANE", "logging"},
    {"MSG_LOG_OS_DATA", "MSG_LOG", "os_data"},
    {"MSG_LOG_SW_VERSION", "MSG_LOG", "sw_version"},
    {"MSG_LOG_SIM", "MSG_LOG", "simulation"},
    {"MSG_LOG_SIM_START", "MSG_LOG_SIM", "start"},
    {"MSG_LOG_SIM_STOP", "MSG_LOG_SIM", "stop"},
    {"MSG_LOG_SIM_FLAGS", "MSG_LOG_SIM", "flags"},
    {"MSG_LOG_SIM_DEVICE_INFO", "MSG_LOG_SIM", "device_info"},
    {"MSG_LOG_COMP", "MSG_LOG", "compilation"},
    {"MSG_LOG_COMP_START", "MSG_LOG_COMP", "start"},
    {"MSG_LOG_COMP_STOP", "MSG_LOG_COMP", "stop"},
    {"MSG_LOG_COMP_ERRORS", "MSG_LOG_COMP", "errors"},
    {"MSG_LOG_COMP_WARNINGS", "MSG_LOG_COMP", "warnings"},
    {"MSG_LOG_USAGE", "MSG_LOG", "usage"},
    {"MSG_LOG_USAGE_START", "MSG_LOG_USAGE", "start"},
    {"MSG_LOG_USAGE_STOP", "MSG_LOG_USAGE", "stop"},
}};

// Set at the start of module initialisation; build_msg_type reads MSG_SEP through it, so it must
// be assigned before the first call.
pyglue::ModuleRef g_module;

// MSG_SEP.join((parent_msg_type, msg_type_name)), the separator read now.
py::object build_msg_type(py::handle parent_msg_type, py::handle msg_type_name) {
    py::object separator = g_module.global(PYGLUE_NAME("MSG_SEP"));
    py::tuple pair = py::make_tuple(parent_msg_type, msg_type_name);
    // str.join raises TypeError if either part is not a str. Neither part is checked for being
    // empty or for containing the separator itself.
    return separator.attr("join")(pair);
}

}  // namespace

PYBIND11_MODULE(wirekinds, m) {
    m.doc() = "Message types of the messaging system: dotted paths of words under \"_#krv\".";
    g_module = m;

    py::object Enum = pyglue::import_from(m, "enum", "Enum");
    py::object unique = pyglue::import_from(m, "enum", "unique");
    // Must be set before the member loop below, which already joins its paths with it. Rebinding
    // it later changes what build_msg_type returns but not the MsgType values, which are fixed by
    // then.
    m.attr("MSG_SEP") = py::str(".");

    pyglue::def_function(
        m,
        Declaration{.name = "build_msg_type",
                    .parameters = {"parent_msg_type", "msg_type_name"},
                    .doc = kBuildMsgTypeDoc},
        [](py::handle parent, py::handle word) { return build_msg_type(parent, word); });

    // The class body: each value is computed from its parent's plain text
    // while the body runs; the members exist once the class is made.
    py::object metaclass = py::type::of(Enum);
    py::tuple bases = py::make_tuple(Enum);
    // Enum's metaclass needs its own namespace object, not a plain dict: it records member names
    // in the order they are assigned and refuses a name assigned twice.
    py::object ns = metaclass.attr("__prepare__")("MsgType", bases);
    // Set by hand because no Python class statement runs here to supply it; pickling and repr
    // tools find the class through this name.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str("MsgType");
    ns["__doc__"] = py::str(" Common types of messages. ");
    // Finished paths by member name, so that a child extends its parent's whole path and not just
    // its word.
    std::map<std::string, py::object> values;
    for (const MemberSpec& member : kMembers) {
        // The root's word is taken as it stands. For MSG_TEST_IDE_RUN the parent's value
        // "_#krv.test_ide" and the word "run" give "_#krv.test_ide.run". A parent that is misspelt
        // or placed after its child makes values.at throw, and the import fails.
        py::object value = member.parent == nullptr
                               ? py::object(py::str(member.word))
                               : build_msg_type(values.at(member.parent), py::str(member.word));
        values[member.name] = value;
        ns[member.name] = value;
    }
    py::object cls = metaclass(py::str("MsgType"), bases, ns);
    // Enum would silently turn a second name with an equal value into an alias of the first;
    // unique raises ValueError instead, so a duplicated path stops the import.
    m.attr("MsgType") = unique(cls);
}
