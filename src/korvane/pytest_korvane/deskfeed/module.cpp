// korvane.pytest_korvane.deskfeed: reports a pytest run to the test IDE as it
// runs. The plugin object publishes one message per finished collection,
// deselection, test start and phase report: a MsgType member and a JSON text.
//
// The module table: binds the imports in order, then the classes of the
// module's other sources through their register_* functions (see
// deskfeed.hpp), then pytest_configure.
#include <pybind11/pybind11.h>

#include "deskfeed.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/lazy.hpp"

namespace korvane::deskfeed {

pyglue::ModuleRef g_module;

namespace {

constexpr const char* kModuleDoc =
    "IDE reporting plugin for pytest: collection, deselection, test starts and phase "
    "reports published as JSON texts under message types. PYTEST_DONT_REWRITE";
constexpr const char* kConfigureDoc =
    "\n    configure pytest plugin\n    Args:\n        config: config of pytest\n\n    "
    "Returns:\n\n    ";

void pytest_configure(py::handle config) {
    py::object register_plugin = config.attr("pluginmanager").attr("register");
    py::object plugin_object = invoke(g_module.global(PYGLUE_NAME("KorvaneTestPlugin")), {config});
    invoke(register_plugin, {plugin_object});
}

}  // namespace

}  // namespace korvane::deskfeed

namespace py = pybind11;
using namespace korvane::deskfeed;

PYBIND11_MODULE(deskfeed, m) {
    m.doc() = kModuleDoc;
    g_module = m;

    pyglue::import_module(m, "io");
    py::object json = pyglue::import_module(m, "json");
    remember_json(json);
    // pyzmq is a requirement of the module but nothing of it is used here;
    // the main plugin loads this module in every pytest run, so pyzmq is
    // imported on first read of the name.
    pyglue::bind_on_first_read(m, {{"zmq", "zmq", nullptr}});
    py::object pytest = pyglue::import_module(m, "pytest");
    pyglue::import_from(m, "korvane.messaging.wirekinds", "MsgType");
    py::object common_publisher = pyglue::import_from(m, "korvane.messaging", "CommonMsgPublisher");
    capture_report_properties(pytest.attr("TestReport"));

    // Definitions, in order.
    register_plugin(m);
    register_publishers(m, common_publisher);
    register_encoders(m, json.attr("JSONEncoder"));
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_configure",
                                             .parameters = {"config"},
                                             .doc = kConfigureDoc,
                                             .hook = true},
                         &pytest_configure);
}
