// korvane.pytest_korvane.deskfeed: reports a pytest run to the test IDE as it
// runs. The plugin object publishes one message per finished collection,
// deselection, test start and phase report: a MsgType member and a JSON text.
//
// The texts are those of `json.dumps` with the two encoder classes of this
// module. While `json.dumps` and the encoder classes are the ones this module
// made, the text is written here directly (korvane_glue::JsonWriter) instead of
// going through the interpreter's encoder; a replaced name or member on the
// module or a class sends the call through `json.dumps` again.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_glue/json_writer.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/lazy.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::getattr_or_null;
using pyglue::interned;
using pyglue::module_global;

namespace {

constexpr const char* kModuleDoc =
    "IDE reporting plugin for pytest: collection, deselection, test starts and phase "
    "reports published as JSON texts under message types. PYTEST_DONT_REWRITE";

constexpr const char* kPluginDoc =
    "\n    plugin for pytest\n"
    "    this plugin sending info about test collecting, running and report of test\n"
    "    as json objects\n    ";
constexpr const char* kMyPublisherDoc =
    "\n    custom publisher for sending messages between process\n    ";
constexpr const char* kDefaultPublisherDoc = "\n    Interface which dummy publisher expect\n    ";
constexpr const char* kDummyPublisherDoc =
    "\n    Msg publisher which does nothing if msg proxy file was not found.\n    ";
constexpr const char* kCollectionDoc =
    "\n    custom json encoder for encoding pytes obects\n    to json objects\n    ";
constexpr const char* kReportDoc =
    "\n    custom json encoder for encoding pytest report object\n    to json objects\n    ";
constexpr const char* kTypeNameDoc = " Return type (class) name for provided object. ";
constexpr const char* kPluginInitDoc =
    "Chooses the publisher from the option \"--msg_proxy_path\" of `config` (a pytest Config):\n"
    "a MyPublisher connected through the proxy file it names when that file exists,\n"
    "else a DummyPublisher; it is kept as the attribute `publisher`.";
constexpr const char* kLogstartDoc =
    "pytest hook: publishes MSG_TEST_IDE_RUN with `nodeid` (the test's node id) as a JSON text.\n"
    "`location` (file, line, test name) is not used. Returns None.";
constexpr const char* kLogreportDoc =
    "pytest hook: publishes the phase report `report` (a pytest TestReport) as JSON, made by\n"
    "JsonPyTestReport, under MSG_TEST_IDE_RUN_REPORT. Returns None.";
constexpr const char* kCollectionFinishDoc =
    "pytest hook: publishes the collected items of `session` (a pytest Session) as a JSON list,\n"
    "made by JsonPyTestCollection, under MSG_TEST_IDE_COLLECTION. Returns None.";
constexpr const char* kDeselectedDoc =
    "pytest hook: publishes the deselected `items` (pytest Items) as a JSON list, made by\n"
    "JsonPyTestCollection, under MSG_TEST_IDE_DESELECTED. Returns None.";
constexpr const char* kSessionfinishDoc =
    "pytest hook: in a pytest-xdist worker, hands the publisher's counts of unsent and published\n"
    "messages to the controller through `session.config.workeroutput`. Returns None.";
constexpr const char* kTestnodedownDoc =
    "pytest-xdist hook: on the controller, adds the counts of unsent and published messages that\n"
    "the worker `node` handed over. Returns None.";
constexpr const char* kTerminalSummaryDoc =
    "pytest hook: writes one line to `terminalreporter` when IDE messages of the session could\n"
    "not be sent. Returns None.";
constexpr const char* kMyPublisherInitDoc =
    "Connects to the message proxy that `proxy_info` describes (the proxy file's settings),\n"
    "as CommonMsgPublisher does.";
constexpr const char* kPublishMsgDoc =
    "Publishes nothing: takes `msg_type` (a MsgType member), `msg` (a JSON text) and any\n"
    "keyword options, and returns None.";
constexpr const char* kDummyInitDoc = "A publisher that drops every message; takes no arguments.";
constexpr const char* kDefaultDoc =
    "json.JSONEncoder hook: returns the JSON-ready form (a dict or list) of a pytest object `o`;\n"
    "any other object goes to json.JSONEncoder.default, which raises TypeError.";
constexpr const char* kConfigureDoc =
    "\n    configure pytest plugin\n    Args:\n        config: config of pytest\n\n    "
    "Returns:\n\n    ";

// ---------------------------------------------------------------------------
// Module state made at load (the module lives as long as the process).

py::handle g_module;
py::handle g_json;          // the json module imported at load
py::handle g_json_dumps;    // json.dumps as it was at load
py::handle g_my_publisher;  // classes made here, for super()
py::handle g_dummy_publisher;
py::handle g_collection_cls;
py::handle g_report_cls;

// What the encoder classes resolve these names to when nothing was replaced.
struct EncoderMembers {
    py::handle init, encode, iterencode, default_, type_name;
};
EncoderMembers g_collection_members;
EncoderMembers g_report_members;

// pytest's report properties as the report class defines them; while a report
// resolves a name to these, its value is computed here the same way.
struct ReportMembers {
    py::handle longreprtext, caplog, capstdout, capstderr, passed, failed, skipped;
    py::handle toterminal, get_sections;
};
ReportMembers g_report_props;

#define KORVANE_NAME(fn, text)                \
    py::handle fn() {                         \
        static py::handle s = interned(text); \
        return s;                             \
    }
KORVANE_NAME(n_json, "json")
KORVANE_NAME(n_dumps, "dumps")
KORVANE_NAME(n_loads, "loads")
KORVANE_NAME(n_io, "io")
KORVANE_NAME(n_open, "open")
KORVANE_NAME(n_pytest, "pytest")
KORVANE_NAME(n_msgtype, "MsgType")
KORVANE_NAME(n_my_publisher, "MyPublisher")
KORVANE_NAME(n_dummy_publisher, "DummyPublisher")
KORVANE_NAME(n_report_encoder, "JsonPyTestReport")
KORVANE_NAME(n_collection_encoder, "JsonPyTestCollection")
KORVANE_NAME(n_plugin_cls, "KorvaneTestPlugin")
KORVANE_NAME(n_publisher, "publisher")
KORVANE_NAME(n_publish_msg, "publish_msg")
KORVANE_NAME(n_init, "__init__")
KORVANE_NAME(n_encode, "encode")
KORVANE_NAME(n_iterencode, "iterencode")
KORVANE_NAME(n_default, "default")
KORVANE_NAME(n_get_type_name, "_get_type_name")
KORVANE_NAME(n_class, "__class__")
KORVANE_NAME(n_name_dunder, "__name__")
KORVANE_NAME(n_nodeid, "nodeid")
KORVANE_NAME(n_fspath, "fspath")
KORVANE_NAME(n_strpath, "strpath")
KORVANE_NAME(n_fget, "fget")
KORVANE_NAME(n_path, "path")
KORVANE_NAME(n_name, "name")
KORVANE_NAME(n_parent, "parent")
KORVANE_NAME(n_duration, "duration")
KORVANE_NAME(n_failed, "failed")
KORVANE_NAME(n_longreprtext, "longreprtext")
KORVANE_NAME(n_passed, "passed")
KORVANE_NAME(n_skipped, "skipped")
KORVANE_NAME(n_caplog, "caplog")
KORVANE_NAME(n_capstdout, "capstdout")
KORVANE_NAME(n_capstderr, "capstderr")
KORVANE_NAME(n_when, "when")
KORVANE_NAME(n_outcome, "outcome")
KORVANE_NAME(n_longrepr, "longrepr")
KORVANE_NAME(n_node, "node")
KORVANE_NAME(n_sections, "sections")
KORVANE_NAME(n_toterminal, "toterminal")
KORVANE_NAME(n_get_sections, "get_sections")
KORVANE_NAME(n_Session, "Session")
KORVANE_NAME(n_Function, "Function")
KORVANE_NAME(n_Class, "Class")
KORVANE_NAME(n_Instance, "Instance")
KORVANE_NAME(n_Module, "Module")
KORVANE_NAME(n_Package, "Package")
KORVANE_NAME(n_Dir, "Dir")
KORVANE_NAME(n_worker_id, "_worker_id")
KORVANE_NAME(n_workers_unsent, "_workers_unsent")
KORVANE_NAME(n_unsent, "unsent")
KORVANE_NAME(n_published, "published")
KORVANE_NAME(s_root, "Root")
KORVANE_NAME(s_passed, "passed")
KORVANE_NAME(s_failed, "failed")
KORVANE_NAME(s_skipped, "skipped")
KORVANE_NAME(s_captured_log, "Captured log")
KORVANE_NAME(s_captured_stdout, "Captured stdout")
KORVANE_NAME(s_captured_stderr, "Captured stderr")
KORVANE_NAME(s_newline, "\n")
KORVANE_NAME(s_empty, "")
#undef KORVANE_NAME

py::object attr_of(py::handle obj, py::handle name) {
    return pyglue::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

py::object invoke(py::handle callable, std::initializer_list<py::handle> args) {
    PyObject* argv[4];
    std::size_t n = 0;
    for (py::handle arg : args) argv[n++] = arg.ptr();
    return pyglue::steal(PyObject_Vectorcall(callable.ptr(), argv, n, nullptr));
}

// What a class resolves `name` to along its method resolution order.
PyObject* type_lookup(py::handle cls, py::handle name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
}

// `obj.name` is the function `original` bound to `obj` (no instance override).
bool bound_to_original(py::handle obj, py::handle name, py::handle original) {
    py::object bound = attr_of(obj, name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == obj.ptr();
}

bool is_instance(py::handle obj, py::handle cls) { return pyglue::is_instance(obj, cls); }

// ---------------------------------------------------------------------------
// Reading a report's members.

// `"<sep>".join(content for prefix, content in report.get_sections(prefix))`,
// computed from `report.sections` while `get_sections` is pytest's own and
// the sections are a plain list of (str, str) pairs; empty when that is not so.
py::object joined_sections(py::handle report, py::handle prefix, py::handle separator) {
    if (!bound_to_original(report, n_get_sections(), g_report_props.get_sections))
        return py::object();
    py::object sections = attr_of(report, n_sections());
    if (!PyList_CheckExact(sections.ptr())) return py::object();
    py::list contents;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sections.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(sections.ptr(), i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return py::object();
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        PyObject* content = PyTuple_GET_ITEM(pair, 1);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_Check(content)) return py::object();
        const Py_ssize_t match = PyUnicode_Tailmatch(name, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (match < 0) throw py::error_already_set();
        if (match) contents.append(py::reinterpret_borrow<py::object>(content));
    }
    return pyglue::steal(PyUnicode_Join(separator.ptr(), contents.ptr()));
}

// self.outcome == word
py::object outcome_is(py::handle report, py::handle word) {
    py::object outcome = attr_of(report, n_outcome());
    return pyglue::steal(PyObject_RichCompare(outcome.ptr(), word.ptr(), Py_EQ));
}

// The text of longrepr as the report writes it to a terminal, computed here
// when there is none to write (no longrepr, no worker node); else empty.
py::object empty_longreprtext(py::handle report) {
    if (bound_to_original(report, n_toterminal(), g_report_props.toterminal) &&
        !getattr_or_null(report, n_node()) && attr_of(report, n_longrepr()).is_none()) {
        return py::reinterpret_borrow<py::object>(s_empty());
    }
    return py::object();
}

// report.<name> for one of pytest's report properties: computed here while the
// report's class resolves the name to pytest's own property, else read.
py::object report_property(py::handle report, py::handle name, py::handle original) {
    if (type_lookup(py::type::handle_of(report), name) == original.ptr()) {
        const PyObject* n = name.ptr();
        py::object value;
        if (n == n_passed().ptr()) return outcome_is(report, s_passed());
        if (n == n_failed().ptr()) return outcome_is(report, s_failed());
        if (n == n_skipped().ptr()) return outcome_is(report, s_skipped());
        if (n == n_longreprtext().ptr()) value = empty_longreprtext(report);
        if (n == n_caplog().ptr()) value = joined_sections(report, s_captured_log(), s_newline());
        if (n == n_capstdout().ptr())
            value = joined_sections(report, s_captured_stdout(), s_empty());
        if (n == n_capstderr().ptr())
            value = joined_sections(report, s_captured_stderr(), s_empty());
        if (value) return value;
    }
    return attr_of(report, name);
}

constexpr std::size_t kReportMembers = 12;
constexpr std::array<const char*, kReportMembers> kReportKeys{
    "__class__", "nodeid",  "fspath", "duration",  "failed",    "report_text",
    "passed",    "skipped", "caplog", "capstdout", "capstderr", "when"};

// The members of a report object, in order; the class name is given.
std::array<py::object, kReportMembers> report_members(py::handle o, py::object class_name) {
    return {std::move(class_name),
            attr_of(o, n_nodeid()),
            attr_of(o, n_fspath()),
            attr_of(o, n_duration()),
            report_property(o, n_failed(), g_report_props.failed),
            report_property(o, n_longreprtext(), g_report_props.longreprtext),
            report_property(o, n_passed(), g_report_props.passed),
            report_property(o, n_skipped(), g_report_props.skipped),
            report_property(o, n_caplog(), g_report_props.caplog),
            report_property(o, n_capstdout(), g_report_props.capstdout),
            report_property(o, n_capstderr(), g_report_props.capstderr),
            attr_of(o, n_when())};
}

// obj.__class__.__name__
py::object class_name(py::handle obj) { return attr_of(attr_of(obj, n_class()), n_name_dunder()); }

// ---------------------------------------------------------------------------
// Reading a collection node.

enum class NodeKind { Root, Node, Instance, Other };

// The node-class tests in their order, each class looked up on the pytest
// module when its test is reached. pytest no longer has an Instance node (a
// test method's parent is its Class); its test is made only where it exists.
// Directories are Dir nodes: matched by exact class, as modules and packages.
// pytest.<name>, or an empty object when pytest has no such name. A plain
// module without a module-level __getattr__ is read from its dictionary,
// which spares building the AttributeError of a missing name.
py::object pytest_class(py::handle pytest, py::handle name) {
    if (PyModule_CheckExact(pytest.ptr())) {
        PyObject* dict = PyModule_GetDict(pytest.ptr());
        PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        static py::handle module_getattr = interned("__getattr__");
        if (PyDict_GetItemWithError(dict, module_getattr.ptr()) == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
    }
    return getattr_or_null(pytest, name);
}

py::object required_pytest_class(py::handle pytest, py::handle name) {
    py::object cls = pytest_class(pytest, name);
    if (!cls) return attr_of(pytest, name);  // raises pytest's AttributeError
    return cls;
}

NodeKind node_kind(py::handle o) {
    py::object pytest = module_global(g_module, n_pytest());
    if (is_instance(o, required_pytest_class(pytest, n_Session()))) return NodeKind::Root;
    if (is_instance(o, required_pytest_class(pytest, n_Function()))) return NodeKind::Node;
    if (is_instance(o, required_pytest_class(pytest, n_Class()))) return NodeKind::Node;
    if (py::object instance = pytest_class(pytest, n_Instance())) {
        if (is_instance(o, instance)) return NodeKind::Instance;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
    if (type == required_pytest_class(pytest, n_Module()).ptr()) return NodeKind::Node;
    if (type == required_pytest_class(pytest, n_Package()).ptr()) return NodeKind::Node;
    if (py::object dir = pytest_class(pytest, n_Dir())) {
        if (type == dir.ptr()) return NodeKind::Node;
    }
    return NodeKind::Other;
}

constexpr std::size_t kNodeMembers = 5;
constexpr std::array<const char*, kNodeMembers> kNodeKeys{"__class__", "nodeid", "fspath", "name",
                                                          "parent"};

// pytest's legacy file-path attribute of nodes: a property that makes a
// legacy path object from `node.path`, whose `strpath` is the absolute,
// normalised text of that path. What it is made of, as found at first use.
struct LegacyFspath {
    bool usable = false;
    py::handle node_fspath;                   // the property's getter
    py::handle legacypath_dict, legacy_path;  // its module and the wrapper it calls
    py::handle compat_dict, local_path;       // the wrapper's module and the class it makes
    py::handle local_path_init, path_dict, abspath;
};

LegacyFspath& legacy_fspath() {
    static LegacyFspath parts = [] {
        LegacyFspath p;
        try {
            py::module_ legacypath = py::module_::import("_pytest.legacypath");
            py::module_ compat = py::module_::import("_pytest.compat");
            py::module_ path = py::module_::import("_pytest._py.path");
            p.node_fspath = pyglue::keep_forever(legacypath.attr("Node_fspath"));
            p.legacypath_dict = pyglue::keep_forever(legacypath.attr("__dict__"));
            p.legacy_path = pyglue::keep_forever(compat.attr("legacy_path"));
            p.compat_dict = pyglue::keep_forever(compat.attr("__dict__"));
            p.local_path = pyglue::keep_forever(path.attr("LocalPath"));
            p.local_path_init = type_lookup(p.local_path, n_init());
            p.path_dict = pyglue::keep_forever(path.attr("__dict__"));
            p.abspath = pyglue::keep_forever(py::module_::import("os.path").attr("abspath"));
            p.usable = p.local_path_init &&
                       compat.attr("LEGACY_PATH").ptr() == p.local_path.ptr() &&
                       path.attr("abspath").ptr() == p.abspath.ptr();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        return p;
    }();
    return parts;
}

bool dict_holds(py::handle dict, const char* name, py::handle value) {
    PyObject* found = PyDict_GetItemString(dict.ptr(), name);
    return found == value.ptr();
}

// A text that the path normalisation leaves as it is: absolute, one leading
// slash, no empty, "." or ".." component, no trailing slash.
bool is_normal_absolute_path(std::string_view path) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path.back() == '/')
        return path == "/";
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// node.fspath.strpath: computed from node.path while every piece of pytest's
// legacy path attribute is the one found at first use, else read.
py::object fspath_text(py::handle node) {
    const LegacyFspath& p = legacy_fspath();
    if (p.usable) {
        PyObject* resolved = type_lookup(py::type::handle_of(node), n_fspath());
        if (resolved != nullptr && Py_IS_TYPE(resolved, &PyProperty_Type) &&
            attr_of(resolved, n_fget()).ptr() == p.node_fspath.ptr() &&
            dict_holds(p.legacypath_dict, "legacy_path", p.legacy_path) &&
            dict_holds(p.compat_dict, "LEGACY_PATH", p.local_path) &&
            dict_holds(p.path_dict, "abspath", p.abspath) &&
            type_lookup(p.local_path, n_init()) == p.local_path_init.ptr() &&
            type_lookup(p.local_path, n_strpath()) == nullptr) {
            py::object path = attr_of(node, n_path());
            py::object fs_text = pyglue::steal(PyOS_FSPath(path.ptr()));
            if (PyUnicode_Check(fs_text.ptr())) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(fs_text.ptr(), &size);
                if (utf8 == nullptr) {
                    PyErr_Clear();
                } else if (is_normal_absolute_path(
                               std::string_view(utf8, static_cast<std::size_t>(size)))) {
                    return fs_text;
                }
            }
        }
    }
    return attr_of(attr_of(node, n_fspath()), n_strpath());
}

std::array<py::object, kNodeMembers> node_members(py::handle o, NodeKind kind,
                                                  py::object class_name) {
    py::object nodeid = attr_of(o, n_nodeid());
    py::object fspath = fspath_text(o);
    py::object name = attr_of(o, n_name());
    py::object parent = attr_of(o, n_parent());
    if (kind == NodeKind::Instance) parent = attr_of(parent, n_parent());
    return {std::move(class_name), std::move(nodeid), std::move(fspath), std::move(name),
            std::move(parent)};
}

template <std::size_t N>
py::dict as_dict(const std::array<const char*, N>& keys, std::array<py::object, N>& values) {
    py::dict d;
    for (std::size_t i = 0; i < N; ++i) d[keys[i]] = std::move(values[i]);
    return d;
}

template <std::size_t N>
void write_object(korvane_glue::JsonWriter& writer, const std::array<const char*, N>& keys,
                  const std::array<py::object, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        writer.raw(i == 0 ? "{\"" : ", \"");
        writer.raw(keys[i]);
        writer.raw("\": ");
        writer.write(values[i]);
    }
    writer.raw("}");
}

// ---------------------------------------------------------------------------
// The encoders' `default`, in Python form (returning the value to write) and
// in writer form (writing it).

py::object report_default(py::handle self, py::handle o) {
    py::object name = invoke(attr_of(self, n_get_type_name()), {o});
    auto members = report_members(o, std::move(name));
    return as_dict(kReportKeys, members);
}

py::object collection_default(py::handle self, py::handle o) {
    const NodeKind kind = node_kind(o);
    if (kind == NodeKind::Root) return py::reinterpret_borrow<py::object>(s_root());
    if (kind == NodeKind::Other) return py::none();
    py::object name = invoke(attr_of(self, n_get_type_name()), {o});
    auto members = node_members(o, kind, std::move(name));
    return as_dict(kNodeKeys, members);
}

struct ReportWriterDefault final : korvane_glue::JsonDefault {
    void write_default(korvane_glue::JsonWriter& writer, py::handle o) override {
        write_object(writer, kReportKeys, report_members(o, class_name(o)));
    }
};

struct CollectionWriterDefault final : korvane_glue::JsonDefault {
    void write_default(korvane_glue::JsonWriter& writer, py::handle o) override {
        const NodeKind kind = node_kind(o);
        if (kind == NodeKind::Root) {
            writer.raw("\"Root\"");
        } else if (kind == NodeKind::Other) {
            writer.raw("null");
        } else {
            write_object(writer, kNodeKeys, node_members(o, kind, class_name(o)));
        }
    }
};

// The standard encoder's default: nothing but JSON values can be written.
struct PlainWriterDefault final : korvane_glue::JsonDefault {
    void write_default(korvane_glue::JsonWriter&, py::handle o) override {
        PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable",
                     class_name(o).ptr());
        throw py::error_already_set();
    }
};

// ---------------------------------------------------------------------------
// Building the texts: json.dumps(value[, cls=<encoder>]).

// The module's `json` is the json module and its `dumps` the one of load time.
py::object current_json(bool& standard) {
    py::object json = module_global(g_module, n_json());
    standard = json.ptr() == g_json.ptr() && attr_of(json, n_dumps()).ptr() == g_json_dumps.ptr();
    return json;
}

bool unchanged_encoder(py::handle cls, py::handle original, const EncoderMembers& members) {
    return cls.ptr() == original.ptr() && type_lookup(cls, n_default()) == members.default_.ptr() &&
           type_lookup(cls, n_get_type_name()) == members.type_name.ptr() &&
           type_lookup(cls, n_encode()) == members.encode.ptr() &&
           type_lookup(cls, n_iterencode()) == members.iterencode.ptr() &&
           type_lookup(cls, n_init()) == members.init.ptr();
}

py::object dumps_plain(py::handle value) {
    bool standard = false;
    py::object json = current_json(standard);
    if (standard && PyUnicode_Check(value.ptr())) {
        PlainWriterDefault fallback;
        korvane_glue::JsonWriter writer(fallback);
        writer.write(value);
        return writer.text();
    }
    return invoke(attr_of(json, n_dumps()), {value});
}

py::object dumps_with(py::handle value, py::handle encoder_name, py::handle original,
                      const EncoderMembers& members, korvane_glue::JsonDefault& fallback) {
    bool standard = false;
    py::object json = current_json(standard);
    py::object cls = module_global(g_module, encoder_name);
    if (standard && unchanged_encoder(cls, original, members)) {
        korvane_glue::JsonWriter writer(fallback);
        writer.write(value);
        return writer.text();
    }
    py::dict kwargs;
    kwargs["cls"] = cls;
    return attr_of(json, n_dumps())(value, **kwargs);
}

// ---------------------------------------------------------------------------
// The plugin object.

// publisher.publish_msg(MsgType.<member>, text), the text built in between.
template <typename MakeText>
void publish(py::handle self, const char* member, MakeText&& make_text) {
    py::object publish_msg = attr_of(attr_of(self, n_publisher()), n_publish_msg());
    py::object msg_type = attr_of(module_global(g_module, n_msgtype()), py::str(member));
    py::object text = make_text();
    invoke(publish_msg, {msg_type, text});
}

// A proxy file is one small JSON object; more than this is no proxy file.
constexpr Py_ssize_t kProxyFileMaxBytes = 64 * 1024;

// A proxy path that names something other than a regular file or a directory
// (a FIFO blocks the reader forever, a device never ends, opening a serial
// port resets what hangs on it), or a file beyond the size bound: what was
// refused, for the one warning the user gets.
struct ProxyFileRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string refusal_text(py::handle path, const char* why) {
    py::object shown = pyglue::steal(PyObject_Repr(path.ptr()));
    return std::string("The message proxy file ") + std::string(pyglue::utf8(shown)) + " " + why +
           ": IDE messages are not published.";
}

const char* not_regular(mode_t mode) {
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

// The file-system form of `path`; empty when it has none (an embedded NUL).
std::string fs_path(py::handle path) {
    py::object encoded = pyglue::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    const std::string bytes(PyBytes_AS_STRING(encoded.ptr()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return bytes.find('\0') == std::string::npos ? bytes : std::string();
}

// io.open's opener: opens without waiting for a FIFO's writer and refuses,
// after the fact, anything that is not a regular file (the path may have been
// replaced since it was looked at).
py::object guarded_opener(std::shared_ptr<std::string> refusal, py::handle shown) {
    py::object shown_path = py::reinterpret_borrow<py::object>(shown);
    return py::cpp_function([refusal, shown_path](py::object file, int flags) {
        const std::string path = fs_path(file);
        if (path.empty()) throw py::value_error("embedded null byte");
        const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
            throw py::error_already_set();
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            *refusal = refusal_text(shown_path, not_regular(info.st_mode));
            PyErr_SetString(PyExc_OSError, refusal->c_str());
            throw py::error_already_set();
        }
        return fd;
    });
}

// The proxy information read from the file that the option names ("?" stands
// for each blank), parsed as JSON; the file is closed before it is returned.
// Only a regular file of at most kProxyFileMaxBytes is read: ProxyFileRefused
// for anything else but a directory or a missing file.
py::object read_proxy_info(py::handle config) {
    py::object path = attr_of(config, py::str("getoption"))(py::str("--msg_proxy_path"));
    path = path.attr("replace")(py::str("?"), py::str(" "));
    if (!PyUnicode_Check(path.ptr())) throw std::runtime_error("proxy path is no text");
    const std::string fs = fs_path(path);
    struct stat info {};
    if (fs.empty() || ::stat(fs.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        throw std::runtime_error("no proxy file");
    }
    if (!S_ISREG(info.st_mode)) {
        throw ProxyFileRefused(refusal_text(path, not_regular(info.st_mode)));
    }
    const std::string more_than =
        "holds more than " + std::to_string(kProxyFileMaxBytes) + " bytes";
    const std::string too_large = refusal_text(path, more_than.c_str());
    if (info.st_size > kProxyFileMaxBytes) throw ProxyFileRefused(too_large);

    auto refusal = std::make_shared<std::string>();
    py::object io = module_global(g_module, n_io());
    py::dict open_kwargs;
    open_kwargs["file"] = path;
    open_kwargs["mode"] = py::str("r");
    open_kwargs["encoding"] = py::str("utf-8");
    open_kwargs["opener"] = guarded_opener(refusal, path);
    py::object file;
    try {
        file = attr_of(io, n_open())(**open_kwargs);
    } catch (py::error_already_set&) {
        if (!refusal->empty()) throw ProxyFileRefused(*refusal);
        throw;
    }
    py::object file_type = py::type::of(file);
    py::object exit = file_type.attr("__exit__");
    py::object handle = file_type.attr("__enter__")(file);
    py::object proxy_info;
    try {
        // A file that reports a small size may still hold more (it grew, or
        // it is a kernel file whose size says nothing): read one beyond.
        py::object text = handle.attr("read")(kProxyFileMaxBytes + 1);
        if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > kProxyFileMaxBytes)
            throw ProxyFileRefused(too_large);
        proxy_info = invoke(attr_of(module_global(g_module, n_json()), n_loads()), {text});
    } catch (py::error_already_set& error) {
        py::object suppress = exit(file, error.type(), error.value(), error.trace());
        if (!pyglue::truthy(suppress)) throw;
        return py::none();
    } catch (const ProxyFileRefused&) {
        exit(file, py::none(), py::none(), py::none());
        throw;
    }
    exit(file, py::none(), py::none(), py::none());
    return proxy_info;
}

// Under pytest-xdist the controller only relays what its workers collect and
// run: pytest_runtest_logstart and pytest_runtest_logreport reach it once
// more for every test, and it never collects. The workers publish, each for
// the tests it runs, because they hold the collected items and the reports
// as a run without workers has them (on the controller a report's text gains
// the worker's description); every worker collects the same items, so only
// the first publishes the collection and the deselection.
enum class Role { Alone, Controller, Worker };

constexpr const char* kFirstWorker = "gw0";

// Where a worker's counts of unsent messages travel to the controller.
constexpr const char* kWorkerOutputKey = "korvane_ide_unsent";

Role xdist_role(py::handle config, py::object& worker_id) {
    if (py::object input = getattr_or_null(config, py::str("workerinput"))) {
        worker_id = input.attr("get")(py::str("workerid"), py::str("?"));
        return Role::Worker;
    }
    // The condition on which pytest-xdist makes the session a relay.
    py::object getoption = attr_of(config, py::str("getoption"));
    const bool distributed = !pyglue::compare(getoption(py::str("dist"), py::str("no")),
                                              py::str("no"), Py_EQ) &&
                             pyglue::truthy(getoption(py::str("tx"), py::none())) &&
                             !pyglue::truthy(getoption(py::str("collectonly"), py::bool_(false)));
    return distributed ? Role::Controller : Role::Alone;
}

void warn_at_configure(py::handle config, const std::string& text) {
    py::object warning = pyglue::steal(PyObject_CallOneArg(PyExc_UserWarning, py::str(text).ptr()));
    if (py::object issue = getattr_or_null(config, py::str("issue_config_time_warning"))) {
        // pytest shows it in the warnings summary and applies -W and the
        // filterwarnings setting to it.
        issue(warning, py::arg("stacklevel") = 2);
    } else {
        py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 2);
    }
}

void plugin_init(py::handle self, py::handle config) {
    Role role = Role::Alone;
    py::object worker_id;
    try {
        role = xdist_role(config, worker_id);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    py::object publisher;
    std::string refusal;
    try {
        py::object proxy_info = read_proxy_info(config);
        if (role != Role::Controller) {
            publisher = invoke(module_global(g_module, n_my_publisher()), {proxy_info});
        }
    } catch (const ProxyFileRefused& refused) {
        refusal = refused.what();
    } catch (py::error_already_set& error) {
        // Ctrl-C and interpreter exit still stop the run; any other failure
        // means there is no usable IDE connection, and nothing is published.
        if (!error.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
    if (!publisher) publisher = invoke(module_global(g_module, n_dummy_publisher()), {});
    py::setattr(self, n_publisher(), publisher);
    if (role == Role::Worker) {
        py::setattr(self, n_worker_id(), worker_id);
    } else if (role == Role::Controller) {
        py::setattr(self, n_workers_unsent(), py::make_tuple(0, 0));
    }
    // Every worker reads the same file: the process that owns the session says so.
    if (!refusal.empty() && role != Role::Worker) warn_at_configure(config, refusal);
}

ReportWriterDefault g_report_writer_default;
CollectionWriterDefault g_collection_writer_default;

void plugin_logstart(py::handle self, py::handle nodeid) {
    publish(self, "MSG_TEST_IDE_RUN", [&] { return dumps_plain(nodeid); });
}

void plugin_logreport(py::handle self, py::handle report) {
    publish(self, "MSG_TEST_IDE_RUN_REPORT", [&] {
        return dumps_with(report, n_report_encoder(), g_report_cls, g_report_members,
                          g_report_writer_default);
    });
}

void publish_nodes(py::handle self, const char* member, py::handle items) {
    if (py::object worker_id = getattr_or_null(self, n_worker_id())) {
        if (!pyglue::compare(worker_id, py::str(kFirstWorker), Py_EQ)) return;
    }
    publish(self, member, [&] {
        return dumps_with(items, n_collection_encoder(), g_collection_cls, g_collection_members,
                          g_collection_writer_default);
    });
}

// Messages that could not be sent, and all handed to the publisher, as the
// companion publisher counts them (a publisher that keeps no count has none).
std::pair<long long, long long> publisher_counts(py::handle self) {
    py::object publisher = attr_of(self, n_publisher());
    py::object unsent = getattr_or_null(publisher, n_unsent());
    py::object published = getattr_or_null(publisher, n_published());
    if (!unsent || !published || !PyLong_Check(unsent.ptr()) || !PyLong_Check(published.ptr()))
        return {0, 0};
    return {py::cast<long long>(unsent), py::cast<long long>(published)};
}

// A worker hands its counts to the controller with the rest of its output.
void plugin_sessionfinish(py::handle self, py::handle session) {
    if (!getattr_or_null(self, n_worker_id())) return;
    const auto counts = publisher_counts(self);
    py::object config = attr_of(session, py::str("config"));
    py::object output = getattr_or_null(config, py::str("workeroutput"));
    if (output) output[py::str(kWorkerOutputKey)] = py::make_tuple(counts.first, counts.second);
}

// Two whole numbers (unsent, published) as a worker or this object keeps
// them; nothing when the value is not that.
bool read_counts(py::handle value, std::pair<long long, long long>& counts) {
    if (!PyTuple_Check(value.ptr()) && !PyList_Check(value.ptr())) return false;
    py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
    if (pair.size() != 2 || !PyLong_Check(pair[0].ptr()) || !PyLong_Check(pair[1].ptr()))
        return false;
    counts = {py::cast<long long>(pair[0]), py::cast<long long>(pair[1])};
    return true;
}

void plugin_testnodedown(py::handle self, py::handle node) {
    py::object totals = getattr_or_null(self, n_workers_unsent());
    py::object output = getattr_or_null(node, py::str("workeroutput"));
    if (!totals || !output || !PyDict_Check(output.ptr())) return;
    PyObject* value = PyDict_GetItemString(output.ptr(), kWorkerOutputKey);
    std::pair<long long, long long> sums, counts;
    if (value == nullptr || !read_counts(totals, sums) || !read_counts(value, counts)) return;
    py::setattr(self, n_workers_unsent(),
                py::make_tuple(sums.first + counts.first, sums.second + counts.second));
}

// Once, at the end of the session, in the process that owns it.
void plugin_terminal_summary(py::handle self, py::handle terminalreporter) {
    if (getattr_or_null(self, n_worker_id())) return;
    std::pair<long long, long long> counts{0, 0};
    if (py::object totals = getattr_or_null(self, n_workers_unsent())) {
        read_counts(totals, counts);
    } else {
        counts = publisher_counts(self);
    }
    if (counts.first <= 0) return;
    const std::string text =
        "korvane: " + std::to_string(counts.first) + " of " + std::to_string(counts.second) +
        " IDE messages were not sent: the subscriber did not take them in time.";
    attr_of(terminalreporter, py::str("write_line"))(py::str(text), py::arg("yellow") = true);
}

// ---------------------------------------------------------------------------
// Building the module.

py::dict class_namespace(const char* doc) {
    py::dict ns;
    ns["__doc__"] = py::str(doc);
    return ns;
}

py::object make_encoder(py::module_& m, py::handle json_encoder, const char* name, const char* doc,
                        py::object (*python_default)(py::handle, py::handle),
                        EncoderMembers& members) {
    py::object cls = pyglue::make_class(py::type::of(json_encoder), name,
                                        py::make_tuple(json_encoder), m, class_namespace(doc));
    pyglue::def_fast_static<1>(
        cls, pyglue::FastSpec{"_get_type_name", {"obj"}, {}, false, false, kTypeNameDoc},
        [](py::handle obj) { return class_name(obj); });
    pyglue::def_fast_method<2>(
        cls, pyglue::FastSpec{"default", {"self", "o"}, {}, false, false, kDefaultDoc},
        [python_default](py::handle self, py::handle o) { return python_default(self, o); });
    members.default_ = type_lookup(cls, n_default());
    members.type_name = type_lookup(cls, n_get_type_name());
    members.encode = type_lookup(json_encoder, n_encode());
    members.iterencode = type_lookup(json_encoder, n_iterencode());
    members.init = type_lookup(json_encoder, n_init());
    m.attr(name) = cls;
    return cls;
}

void capture_report_properties(py::handle test_report) {
    auto lookup = [&](const char* name) {
        PyObject* value = type_lookup(test_report, py::str(name));
        if (value == nullptr) throw std::runtime_error(std::string("pytest reports lack ") + name);
        return py::handle(value).inc_ref();
    };
    g_report_props =
        ReportMembers{lookup("longreprtext"), lookup("caplog"),     lookup("capstdout"),
                      lookup("capstderr"),    lookup("passed"),     lookup("failed"),
                      lookup("skipped"),      lookup("toterminal"), lookup("get_sections")};
}

}  // namespace

PYBIND11_MODULE(deskfeed, m) {
    m.doc() = kModuleDoc;
    g_module = m;

    pyglue::import_module(m, "io");
    py::object json = pyglue::import_module(m, "json");
    g_json = pyglue::keep_forever(json);
    g_json_dumps = pyglue::keep_forever(json.attr("dumps"));
    // pyzmq is a requirement of the module but nothing of it is used here;
    // the main plugin loads this module in every pytest run, so pyzmq is
    // imported on first read of the name.
    pyglue::bind_on_first_read(m, {{"zmq", "zmq", nullptr}});
    py::object pytest = pyglue::import_module(m, "pytest");
    pyglue::import_from(m, "korvane.messaging.wirekinds", "MsgType");
    py::object common_publisher = pyglue::import_from(m, "korvane.messaging", "CommonMsgPublisher");
    capture_report_properties(pytest.attr("TestReport"));
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object type_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));

    // KorvaneTestPlugin
    py::object plugin =
        pyglue::make_class(type_type, "KorvaneTestPlugin", py::make_tuple(object_type), m,
                           class_namespace(kPluginDoc));
    pyglue::def_fast_method<2>(
        plugin, pyglue::FastSpec{"__init__", {"self", "config"}, {}, false, false, kPluginInitDoc},
        [](py::handle self, py::handle config) { plugin_init(self, config); });
    pyglue::def_forwarding_method(
        plugin, {"pytest_runtest_logstart", {"self", "nodeid", "location"}, false, kLogstartDoc},
        pyglue::fast_function<3>(
            pyglue::FastSpec{"pytest_runtest_logstart", {"self", "nodeid", "location"}},
            [](py::handle self, py::handle nodeid, py::handle) { plugin_logstart(self, nodeid); }));
    pyglue::def_forwarding_method(
        plugin, {"pytest_runtest_logreport", {"self", "report"}, false, kLogreportDoc},
        pyglue::fast_function<2>(
            pyglue::FastSpec{"pytest_runtest_logreport", {"self", "report"}},
            [](py::handle self, py::handle report) { plugin_logreport(self, report); }));
    pyglue::def_forwarding_method(
        plugin, {"pytest_collection_finish", {"self", "session"}, false, kCollectionFinishDoc},
        pyglue::fast_function<2>(pyglue::FastSpec{"pytest_collection_finish", {"self", "session"}},
                                 [](py::handle self, py::handle session) {
                                     publish_nodes(self, "MSG_TEST_IDE_COLLECTION",
                                                   attr_of(session, py::str("items")));
                                 }));
    pyglue::def_forwarding_method(
        plugin, {"pytest_deselected", {"self", "items"}, false, kDeselectedDoc},
        pyglue::fast_function<2>(pyglue::FastSpec{"pytest_deselected", {"self", "items"}},
                                 [](py::handle self, py::handle items) {
                                     publish_nodes(self, "MSG_TEST_IDE_DESELECTED", items);
                                 }));
    pyglue::def_forwarding_method(
        plugin, {"pytest_sessionfinish", {"self", "session"}, false, kSessionfinishDoc},
        pyglue::fast_function<2>(
            pyglue::FastSpec{"pytest_sessionfinish", {"self", "session"}},
            [](py::handle self, py::handle session) { plugin_sessionfinish(self, session); }));
    // pytest-xdist's hook: unknown to pytest when pytest-xdist is not installed.
    pyglue::def_forwarding_method(
        plugin, {"pytest_testnodedown", {"self", "node"}, false, kTestnodedownDoc},
        pyglue::fast_function<2>(pyglue::FastSpec{"pytest_testnodedown", {"self", "node"}},
                                 [](py::handle self, py::handle node) {
                                     plugin_testnodedown(self, node);
                                 }),
        pytest.attr("hookimpl")(py::arg("optionalhook") = true));
    pyglue::def_forwarding_method(
        plugin,
        {"pytest_terminal_summary", {"self", "terminalreporter"}, false, kTerminalSummaryDoc},
        pyglue::fast_function<2>(
            pyglue::FastSpec{"pytest_terminal_summary", {"self", "terminalreporter"}},
            [](py::handle self, py::handle reporter) { plugin_terminal_summary(self, reporter); }));
    m.attr("KorvaneTestPlugin") = plugin;

    // MyPublisher
    py::object my_publisher =
        pyglue::make_class(py::type::of(common_publisher), "MyPublisher",
                           py::make_tuple(common_publisher), m, class_namespace(kMyPublisherDoc));
    g_my_publisher = pyglue::keep_forever(my_publisher);
    pyglue::def_fast_method<2>(
        my_publisher,
        pyglue::FastSpec{"__init__", {"self", "proxy_info"}, {}, false, false, kMyPublisherInitDoc},
        [](py::handle self, py::handle proxy_info) {
            py::object base = py::module_::import("builtins").attr("super")(g_my_publisher, self);
            base.attr("__init__")(py::arg("proxy_info") = proxy_info);
        });
    m.attr("MyPublisher") = my_publisher;

    // DefaultPublisher, DummyPublisher
    py::object default_publisher =
        pyglue::make_class(type_type, "DefaultPublisher", py::make_tuple(object_type), m,
                           class_namespace(kDefaultPublisherDoc));
    auto publish_nothing = [](py::handle, py::handle, py::handle, pyglue::ExtraArguments&) {};
    pyglue::def_fast_method<3>(
        default_publisher,
        pyglue::FastSpec{
            "publish_msg", {"self", "msg_type", "msg"}, {}, false, true, kPublishMsgDoc},
        publish_nothing);
    m.attr("DefaultPublisher") = default_publisher;

    py::object dummy_publisher =
        pyglue::make_class(type_type, "DummyPublisher", py::make_tuple(default_publisher), m,
                           class_namespace(kDummyPublisherDoc));
    g_dummy_publisher = pyglue::keep_forever(dummy_publisher);
    pyglue::def_fast_method<1>(
        dummy_publisher, pyglue::FastSpec{"__init__", {"self"}, {}, false, false, kDummyInitDoc},
        [](py::handle self) {
            py::module_::import("builtins")
                .attr("super")(g_dummy_publisher, self)
                .attr("__init__")();
        });
    pyglue::def_fast_method<3>(
        dummy_publisher,
        pyglue::FastSpec{
            "publish_msg", {"self", "msg_type", "msg"}, {}, false, true, kPublishMsgDoc},
        publish_nothing);
    m.attr("DummyPublisher") = dummy_publisher;

    // The encoders, the collection encoder first.
    py::object json_encoder = json.attr("JSONEncoder");
    g_collection_cls =
        pyglue::keep_forever(make_encoder(m, json_encoder, "JsonPyTestCollection", kCollectionDoc,
                                          collection_default, g_collection_members));
    g_report_cls = pyglue::keep_forever(make_encoder(m, json_encoder, "JsonPyTestReport",
                                                     kReportDoc, report_default, g_report_members));

    pyglue::def_forwarding(
        m, {"pytest_configure", {"config"}, false, kConfigureDoc},
        pyglue::fast_function<1>(
            pyglue::FastSpec{"pytest_configure", {"config"}}, [](py::handle config) {
                py::object register_plugin = config.attr("pluginmanager").attr("register");
                py::object plugin_object =
                    invoke(module_global(g_module, n_plugin_cls()), {config});
                invoke(register_plugin, {plugin_object});
            }));
}
