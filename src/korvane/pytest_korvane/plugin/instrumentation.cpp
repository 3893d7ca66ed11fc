// PytestKorvane: the instrumentation of the companion HIL and test
// interfaces for a pytest run. Their public functions are wrapped in Allure
// steps, and those that capture or analyse signals also in plots attached to
// the report, as far as the option --report-plots asks.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "plugin.hpp"
#include "pyglue/classes.hpp"

namespace korvane::pytest_plugin {

namespace {

constexpr const char* kInstrumentationClassDoc =
    "Instrumentation of the HIL and test interfaces for a pytest run: made from the pytest\n"
    "config, it wraps their functions in Allure steps and plots (see __init__).";

constexpr const char* kInstrumentationDoc =
    " Decorate all Korvane HIL API functions by the time pytest starts ups\n"
    "        and this class is instanced on plugin configuration. ";

py::list text_list(std::initializer_list<const char*> items) {
    py::list list;
    for (const char* item : items) list.append(py::str(item));
    return list;
}

// korvane.<module>.<name> = decorators.<decorator>(korvane.<module>.<name>)
void wrap_in_place(const char* decorator, std::initializer_list<const char*> module,
                   const char* name) {
    py::object wrap = g_module.global("decorators").attr(decorator);
    py::object target = companion(module);
    py::object wrapped = wrap(target.attr(name));
    py::setattr(companion(module), name, wrapped);
}

void decorate_public(py::handle target, const char* decorator, const char* keyword = nullptr,
                     py::list names = py::list()) {
    py::object decorators = g_module.global("decorators");
    py::object decorate = decorators.attr("decorate_module_public_attr");
    py::object wrap = decorators.attr(decorator);
    if (keyword == nullptr) {
        decorate(target, wrap);
    } else {
        py::dict kwargs;
        kwargs[keyword] = names;
        decorate(target, wrap, **kwargs);
    }
}

// The companion modules whose functions the instrumentation replaces; a test
// reaches those functions only by importing one of them.
const std::vector<std::string> kInstrumentedModules = {
    "korvane.api.hil",      "korvane.test.capture",  "korvane.api.schematic_editor",
    "korvane.test.signals", "korvane.test.harmonic", "korvane.test.rms",
    "korvane.test.sources"};

void apply_instrumentation(py::handle level);

// The companion modules are changed in place before any test module or
// conftest can get hold of them: now when one of them is loaded already,
// else right after the first of them has been imported (the import statement
// that loads it then binds the replaced functions), so that a run that calls
// nothing of the HIL side never loads them.
void instrument(py::handle /*self*/, py::handle config) {
    py::object level = config.attr("getoption")("--report-plots").attr("lower")();
    after_import(kInstrumentedModules,
                 pyglue::function(pyglue::Declaration{.name = "apply_instrumentation"},
                                  [level] { apply_instrumentation(level); }));
}

void apply_instrumentation(py::handle level) {
    for (const char* name : {"korvane.allure_step", "korvane.api.hil", "korvane.test.capture",
                             "korvane.api.schematic_editor", "korvane.test.signals",
                             "korvane.test.harmonic", "korvane.test.rms", "korvane.test.sources"}) {
        py::module_::import(name);
    }
    companion({"api", "hil"}).attr("set_text_mode")(companion({"api", "hil", "RM_SYSTEM"}));
    companion({"api", "hil"}).attr("raise_exceptions")(true);
    companion({"api", "schematic_editor", "model"}).attr("raise_exceptions")(true);
    if (pyglue::compare(level, py::str("all"), Py_EQ)) {
        wrap_in_place("allure_plot_and_attach_capture_decorator", {"test", "capture"},
                      "get_capture_results");
    }
    if (!pyglue::compare(level, py::str("none"), Py_EQ)) {
        wrap_in_place("allure_plot_and_attach_fft_decorator", {"test", "harmonic"},
                      "frequency_content");
        wrap_in_place("plot_and_attach_grid_changes", {"test", "sources"}, "change_grid");
        decorate_public(companion({"test", "signals"}), "allure_plot_and_attach_analysis_decorator",
                        "inclusion_list",
                        text_list({"is_step", "is_constant", "is_ramp", "follows_reference",
                                   "is_first_order"}));
        wrap_in_place("plot_and_attach_stepinfo", {"test", "signals"}, "stepinfo");
    }
    const char* step = "step_with_alias_decorator";
    decorate_public(
        companion({"api", "hil"}), step, "exclusion_list",
        text_list({"clstub", "raise_exceptions", "set_debug_level", "timeout_occurred",
                   "capture_in_progress", "get_sim_time", "capture_in_progress",
                   "get_analog_signals", "get_digital_signals", "read_digital_signal",
                   "read_analog_signal", "get_hw_info", "get_sim_step", "get_device_features"}));
    decorate_public(companion({"api", "schematic_editor", "SchematicAPI"}), step, "exclusion_list",
                    text_list({"clstub", "raise_exceptions"}));
    decorate_public(companion({"test", "capture"}), step, "exclusion_list",
                    text_list({"capture_running"}));
    decorate_public(companion({"test", "signals"}), step);
    decorate_public(companion({"test", "rms"}), step);
    decorate_public(companion({"test", "harmonic"}), step, "inclusion_list",
                    text_list({"thd", "frequency_content"}));
    decorate_public(companion({"test", "sources"}), step, "inclusion_list",
                    text_list({"change_grid"}));
}

}  // namespace

void register_instrumentation(py::module_& m) {
    py::dict instrumentation_ns;
    instrumentation_ns["__doc__"] = py::str(kInstrumentationClassDoc);
    py::object instrumentation = pyglue::make_class(
        py::module_::import("builtins").attr("type"), "PytestKorvane",
        py::make_tuple(py::module_::import("builtins").attr("object")), m, instrumentation_ns);
    pyglue::def_method(
        instrumentation,
        pyglue::Declaration{
            .name = "__init__", .parameters = {"self", "config"}, .doc = kInstrumentationDoc},
        &instrument);
    m.attr("PytestKorvane") = instrumentation;
}

}  // namespace korvane::pytest_plugin
