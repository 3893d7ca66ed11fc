// KorvaneTestPlugin: reports a pytest run to the test IDE as it runs. It
// publishes one message per finished collection, deselection, test start and
// phase report: a MsgType member and a JSON text (json_text.cpp), through the
// publisher chosen from the message proxy file (proxy_file.cpp).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "deskfeed.hpp"
#include "pyglue/classes.hpp"

namespace korvane::deskfeed {

namespace {

using pyglue::Declaration;
using pyglue::getattr_or_null;

constexpr const char* kPluginDoc =
    "\n    plugin for pytest\n"
    "    this plugin sending info about test collecting, running and report of test\n"
    "    as json objects\n    ";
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

// publisher.publish_msg(MsgType.<member>, text), the text built in between.
template <typename MakeText>
void publish(py::handle self, const char* member, MakeText&& make_text) {
    py::object publish_msg =
        attr_of(attr_of(self, PYGLUE_NAME("publisher")), PYGLUE_NAME("publish_msg"));
    py::object msg_type = attr_of(g_module.global(PYGLUE_NAME("MsgType")), py::str(member));
    py::object text = make_text();
    invoke(publish_msg, {msg_type, text});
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
    const bool distributed =
        !pyglue::compare(getoption(py::str("dist"), py::str("no")), py::str("no"), Py_EQ) &&
        pyglue::truthy(getoption(py::str("tx"), py::none())) &&
        !pyglue::truthy(getoption(py::str("collectonly"), py::bool_(false)));
    return distributed ? Role::Controller : Role::Alone;
}

void warn_at_configure(py::handle config, const std::string& text) {
    py::object warning = pyglue::call(PyExc_UserWarning, py::str(text));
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
            publisher = invoke(g_module.global(PYGLUE_NAME("MyPublisher")), {proxy_info});
        }
    } catch (const ProxyFileRefused& refused) {
        refusal = refused.what();
    } catch (py::error_already_set& error) {
        // Ctrl-C and interpreter exit still stop the run; any other failure
        // means there is no usable IDE connection, and nothing is published.
        if (!error.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
    if (!publisher) publisher = invoke(g_module.global(PYGLUE_NAME("DummyPublisher")), {});
    py::setattr(self, PYGLUE_NAME("publisher"), publisher);
    if (role == Role::Worker) {
        py::setattr(self, PYGLUE_NAME("_worker_id"), worker_id);
    } else if (role == Role::Controller) {
        py::setattr(self, PYGLUE_NAME("_workers_unsent"), py::make_tuple(0, 0));
    }
    // Every worker reads the same file: the process that owns the session says so.
    if (!refusal.empty() && role != Role::Worker) warn_at_configure(config, refusal);
}

void plugin_logstart(py::handle self, py::handle nodeid) {
    publish(self, "MSG_TEST_IDE_RUN", [&] { return plain_text(nodeid); });
}

void plugin_logreport(py::handle self, py::handle report) {
    publish(self, "MSG_TEST_IDE_RUN_REPORT", [&] { return report_text(report); });
}

void publish_nodes(py::handle self, const char* member, py::handle items) {
    if (py::object worker_id = getattr_or_null(self, PYGLUE_NAME("_worker_id"))) {
        if (!pyglue::compare(worker_id, py::str(kFirstWorker), Py_EQ)) return;
    }
    publish(self, member, [&] { return collection_text(items); });
}

// Messages that could not be sent, and all handed to the publisher, as the
// companion publisher counts them (a publisher that keeps no count has none).
std::pair<long long, long long> publisher_counts(py::handle self) {
    py::object publisher = attr_of(self, PYGLUE_NAME("publisher"));
    py::object unsent = getattr_or_null(publisher, PYGLUE_NAME("unsent"));
    py::object published = getattr_or_null(publisher, PYGLUE_NAME("published"));
    if (!unsent || !published || !PyLong_Check(unsent.ptr()) || !PyLong_Check(published.ptr()))
        return {0, 0};
    return {py::cast<long long>(unsent), py::cast<long long>(published)};
}

// A worker hands its counts to the controller with the rest of its output.
void plugin_sessionfinish(py::handle self, py::handle session) {
    if (!getattr_or_null(self, PYGLUE_NAME("_worker_id"))) return;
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
    py::object totals = getattr_or_null(self, PYGLUE_NAME("_workers_unsent"));
    py::object output = getattr_or_null(node, py::str("workeroutput"));
    if (!totals || !output || !PyDict_Check(output.ptr())) return;
    PyObject* value = PyDict_GetItemString(output.ptr(), kWorkerOutputKey);
    std::pair<long long, long long> sums, counts;
    if (value == nullptr || !read_counts(totals, sums) || !read_counts(value, counts)) return;
    py::setattr(self, PYGLUE_NAME("_workers_unsent"),
                py::make_tuple(sums.first + counts.first, sums.second + counts.second));
}

// Once, at the end of the session, in the process that owns it.
void plugin_terminal_summary(py::handle self, py::handle terminalreporter) {
    if (getattr_or_null(self, PYGLUE_NAME("_worker_id"))) return;
    std::pair<long long, long long> counts{0, 0};
    if (py::object totals = getattr_or_null(self, PYGLUE_NAME("_workers_unsent"))) {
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

}  // namespace

void register_plugin(py::module_& m) {
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object type_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object plugin =
        pyglue::make_class(type_type, "KorvaneTestPlugin", py::make_tuple(object_type), m,
                           class_namespace(kPluginDoc));
    pyglue::def_method(
        plugin,
        Declaration{.name = "__init__", .parameters = {"self", "config"}, .doc = kPluginInitDoc},
        &plugin_init);
    pyglue::def_method(
        plugin,
        Declaration{.name = "pytest_runtest_logstart",
                    .parameters = {"self", "nodeid", "location"},
                    .doc = kLogstartDoc,
                    .hook = true},
        [](py::handle self, py::handle nodeid, py::handle) { plugin_logstart(self, nodeid); });
    pyglue::def_method(plugin,
                       Declaration{.name = "pytest_runtest_logreport",
                                   .parameters = {"self", "report"},
                                   .doc = kLogreportDoc,
                                   .hook = true},
                       &plugin_logreport);
    pyglue::def_method(plugin,
                       Declaration{.name = "pytest_collection_finish",
                                   .parameters = {"self", "session"},
                                   .doc = kCollectionFinishDoc,
                                   .hook = true},
                       [](py::handle self, py::handle session) {
                           publish_nodes(self, "MSG_TEST_IDE_COLLECTION",
                                         attr_of(session, py::str("items")));
                       });
    pyglue::def_method(plugin,
                       Declaration{.name = "pytest_deselected",
                                   .parameters = {"self", "items"},
                                   .doc = kDeselectedDoc,
                                   .hook = true},
                       [](py::handle self, py::handle items) {
                           publish_nodes(self, "MSG_TEST_IDE_DESELECTED", items);
                       });
    pyglue::def_method(plugin,
                       Declaration{.name = "pytest_sessionfinish",
                                   .parameters = {"self", "session"},
                                   .doc = kSessionfinishDoc,
                                   .hook = true},
                       &plugin_sessionfinish);
    // pytest-xdist's hook: unknown to pytest when pytest-xdist is not installed.
    pyglue::def_method(plugin,
                       Declaration{.name = "pytest_testnodedown",
                                   .parameters = {"self", "node"},
                                   .doc = kTestnodedownDoc,
                                   .marker = g_module.global("pytest").attr("hookimpl")(
                                       py::arg("optionalhook") = true)},
                       &plugin_testnodedown);
    pyglue::def_method(plugin,
                       Declaration{.name = "pytest_terminal_summary",
                                   .parameters = {"self", "terminalreporter"},
                                   .doc = kTerminalSummaryDoc,
                                   .hook = true},
                       &plugin_terminal_summary);
    m.attr("KorvaneTestPlugin") = plugin;
}

}  // namespace korvane::deskfeed
