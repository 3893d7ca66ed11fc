// korvane.pytest_korvane.plugin: the main pytest plugin. Declares korvane's
// command-line options, configures the run (off-screen drawing, the
// instrumentation of the companion HIL and test interfaces with Allure steps
// and plots, the IDE reporting plugin), explains failed comparisons of
// analysis verdicts, records passing assertions as Allure steps, offers the
// `test_info` fixture, limits collection around the runner file and looks
// after the Allure report around the test loop.
//
// Hooks and the fixture are one-line Python forwarding functions (pyglue/
// hooks.hpp) so that pluggy and pytest see them as functions; every body
// below reads the module's names (os, sys, korvane, step, ...) when it runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/report_texts.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/import_watch.hpp"
#include "pyglue/lazy.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace core = korvane::core;

namespace {

py::handle g_module;

py::object global(const char* name) { return pyglue::module_global(g_module, py::str(name)); }

// Work that waits until a module is first imported (pyglue/import_watch.hpp).
py::handle g_import_watch;

void after_import(std::vector<std::string> modules, py::cpp_function action) {
    g_import_watch.cast<pyglue::ImportWatch&>().after_import(g_import_watch, std::move(modules),
                                                              std::move(action));
}

// Text in and out of the core exactly, lone surrogates of file names included.
std::string to_utf8(py::handle text) {
    py::object str = py::reinterpret_steal<py::object>(PyObject_Str(text.ptr()));
    if (!str) throw py::error_already_set();
    PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    return std::string(owned);
}

py::str from_utf8(const std::string& text) {
    PyObject* str =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (str == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// "{}".format(value) as text for the core.
std::string formatted(py::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return to_utf8(py::reinterpret_steal<py::object>(text));
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list list;
    for (const char* item : items) list.append(py::str(item));
    return list;
}

py::list arguments(const std::vector<std::string>& items) {
    py::list list;
    for (const std::string& item : items) list.append(from_utf8(item));
    return list;
}

bool on_windows() {
    return py::str(global("sys").attr("platform")).attr("startswith")("win").cast<bool>();
}

// `korvane.<path>` walked from the module's `korvane` now.
py::object companion(std::initializer_list<const char*> path) {
    py::object value = global("korvane");
    for (const char* name : path) value = value.attr(name);
    return value;
}

// ---------------------------------------------------------------------------
// Docstrings of the hooks

constexpr const char* kAddoptionDoc =
    "pytest hook: declares korvane's options on `parser` (pytest's Parser): --open-allure,\n"
    "--msg_proxy_path (the message proxy file of the IDE), --no-compilation, --keep-history\n"
    "and --report-plots (\"all\", \"no-capture\" or \"none\"; default \"all\"). Returns None.";
constexpr const char* kConfigureDoc =
    "pytest hook, run last: switches matplotlib to the off-screen \"agg\" backend, makes a\n"
    "PytestKorvane (the instrumentation) and a KorvaneTestPlugin (the IDE reporting) from\n"
    "`config` (pytest's Config), keeps them as config._korvane and config._deskfeed and\n"
    "registers both with pytest's plugin manager. Returns None.";
constexpr const char* kUnconfigureDoc =
    "pytest hook: unregisters and forgets config._korvane when it is set. Returns None.";
constexpr const char* kIgnoreCollectDoc =
    "pytest hook: True (do not collect) for a path whose directory also holds the runner\n"
    "file \"test_executor_tests.py\" (test_executor_name), unless the path's name contains\n"
    "that file name; None (no opinion) otherwise. `collection_path` is a pathlib.Path or a\n"
    "text; `config` is not used.";
constexpr const char* kAssertreprCompareDoc =
    "pytest hook: for `left == right` between an analysis result (AnalysisResult) and a bool,\n"
    "the lines that explain the failed comparison (the analysis' title, its verdict and the\n"
    "expected one); None for any other comparison.";
constexpr const char* kAssertionPassDoc =
    "pytest hook: records a passing assertion as an Allure step titled by its source text\n"
    "`orig`, with a nested step for the explanation `expl` when that differs. `item` and\n"
    "`lineno` are not used. Returns None.";
constexpr const char* kRuntestloopDoc =
    "pytest hook wrapper around the test loop of `session`. Before the loop, with --alluredir:\n"
    "writes the report's opener script (named by open_allure_exec_name) and, without\n"
    "--keep-history, removes the results' history folder. After it: with --open-allure (and\n"
    "not --collect-only) runs the opener script; with --alluredir, copies the history of\n"
    "allure-html into the results (--keep-history) and generates the report into allure-html.\n"
    "Under pytest-xdist only the controller does this, once, after every worker has ended.\n"
    "A history folder that is not a folder stops the run before it starts (pytest.UsageError);\n"
    "an opener script that cannot be written, a command that cannot be started, a generator\n"
    "that fails or a report with fewer tests than the results are reported on stderr and in\n"
    "the terminal summary and do not change the run's outcome.";
constexpr const char* kTerminalSummaryDoc =
    "pytest hook: lists, under its own heading, what went wrong with the Allure report of the\n"
    "run (see pytest_runtestloop); writes nothing when all went well. Returns None.";
constexpr const char* kInstrumentationClassDoc =
    "Instrumentation of the HIL and test interfaces for a pytest run: made from the pytest\n"
    "config, it wraps their functions in Allure steps and plots (see __init__).";

// ---------------------------------------------------------------------------
// Options and configuration

void pytest_addoption(py::handle parser) {
    py::object addoption = parser.attr("addoption");
    addoption("--open-allure", "action"_a = "store_true",
              "help"_a = "Automatically open allure interactive report");
    addoption("--msg_proxy_path", "help"_a = "Path of proxy file");
    addoption("--no-compilation", "action"_a = "store_true",
              "help"_a =
                  "Value for no_compilation fixture (should be implemented in test code to skip "
                  "compilation)");
    addoption("--keep-history", "action"_a = "store_true",
              "help"_a =
                  "Keeps result history from previous test sessions and adds results history graph "
                  "to allure report");
    addoption("--report-plots", "default"_a = "all",
              "help"_a =
                  "Specify plotting level in allure reports:none: no plots will be present; "
                  "no-capture: get_capture_results plots won't be present; all: all plots will be "
                  "present.");
}

void pytest_configure(py::handle config) {
    // Drawing is switched off-screen before anything can draw: now when
    // matplotlib is loaded already, else as soon as it is, so that a run that
    // draws nothing never loads it.
    after_import({"matplotlib"}, py::cpp_function([] { global("plt").attr("switch_backend")("agg"); }));
    py::setattr(config, "_korvane", global("PytestKorvane")(config));
    config.attr("pluginmanager").attr("register")(config.attr("_korvane"));
    py::setattr(config, "_deskfeed", global("KorvaneTestPlugin")(config));
    config.attr("pluginmanager").attr("register")(config.attr("_deskfeed"));
}

void pytest_unconfigure(py::handle config) {
    py::object instrumentation = pyglue::getattr_or_null(config, py::str("_korvane"));
    if (!instrumentation || !pyglue::truthy(instrumentation)) return;
    py::delattr(config, "_korvane");
    config.attr("pluginmanager").attr("unregister")(instrumentation);
}

// ---------------------------------------------------------------------------
// Instrumentation of the companion interfaces

constexpr const char* kInstrumentationDoc =
    " Decorate all Korvane HIL API functions by the time pytest starts ups\n"
    "        and this class is instanced on plugin configuration. ";

// korvane.<module>.<name> = decorators.<decorator>(korvane.<module>.<name>)
void wrap_in_place(const char* decorator, std::initializer_list<const char*> module,
                   const char* name) {
    py::object wrap = global("decorators").attr(decorator);
    py::object target = companion(module);
    py::object wrapped = wrap(target.attr(name));
    py::setattr(companion(module), name, wrapped);
}

void decorate_public(py::handle target, const char* decorator, const char* keyword = nullptr,
                     py::list names = py::list()) {
    py::object decorators = global("decorators");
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
    "korvane.api.hil",      "korvane.test.capture", "korvane.api.schematic_editor",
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
                 py::cpp_function([level] { apply_instrumentation(level); }));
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

// ---------------------------------------------------------------------------
// Assertion hooks, fixture and collection filter

py::object pytest_ignore_collect(py::handle collection_path, py::handle /*config*/) {
    py::object os = global("os");
    py::object ospath = os.attr("path");
    py::object path = py::isinstance<py::str>(collection_path)
                          ? py::reinterpret_borrow<py::object>(collection_path)
                          : py::object(py::str(collection_path));
    py::object directory;
    if (pyglue::truthy(ospath.attr("isfile")(path))) {
        directory = ospath.attr("dirname")(path);
    } else if (pyglue::truthy(ospath.attr("isdir")(path))) {
        directory = ospath.attr("abspath")(ospath.attr("join")(path, ".."));
    } else {
        return py::none();
    }
    py::object runner = global("test_executor_name");
    // pytest offers every entry of a directory, so listing the directory for
    // each would cost the square of its size (a results directory inside the
    // project holds thousands of files). A directory without an entry of the
    // runner's name cannot list it; only one that has such an entry is listed
    // for the exact name.
    if (!pyglue::truthy(ospath.attr("lexists")(ospath.attr("join")(directory, runner))))
        return py::none();
    py::object entries = os.attr("listdir")(directory);
    if (py::bool_(ospath.attr("basename")(path).attr("__contains__")(runner))) return py::none();
    if (py::bool_(entries.attr("__contains__")(runner))) return py::bool_(true);
    return py::none();
}

py::object verdict_lines(py::handle result, py::handle expected) {
    const auto lines = core::verdict_explanation(
        formatted(result.attr("title")), formatted(result.attr("result")), formatted(expected));
    py::list explanation;
    for (const std::string& line : lines) explanation.append(from_utf8(line));
    return explanation;
}

py::object pytest_assertrepr_compare(py::handle op, py::handle left, py::handle right) {
    if (!pyglue::compare(op, py::str("=="), Py_EQ)) return py::none();
    // No analysis result exists before the analysis module is loaded, and a
    // failed comparison of a plain test does not load it.
    if (!py::module_::import("sys").attr("modules").contains("korvane.test.signals.impl"))
        return py::none();
    auto is_bool = [](py::handle value) { return PyBool_Check(value.ptr()) != 0; };
    if (py::isinstance(left, companion({"test", "signals", "impl", "AnalysisResult"})) &&
        is_bool(right)) {
        return verdict_lines(left, right);
    }
    if (py::isinstance(right, companion({"test", "signals", "impl", "AnalysisResult"})) &&
        is_bool(left)) {
        return verdict_lines(right, left);
    }
    return py::none();
}

void pytest_assertion_pass(py::handle, py::handle, py::handle orig, py::handle expl) {
    py::object context = global("step")(from_utf8(core::passed_step_title(formatted(orig))));
    py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(context));
    py::object exit = kind.attr("__exit__");
    kind.attr("__enter__")(context);
    try {
        if (pyglue::compare(expl, orig, Py_NE)) {
            global("empty_step")(from_utf8(core::details_step_title(formatted(expl))));
        }
    } catch (py::error_already_set& error) {
        if (!pyglue::truthy(exit(context, error.type(), error.value(), error.trace()))) throw;
        return;
    }
    exit(context, py::none(), py::none(), py::none());
}

py::dict test_info(py::handle request) {
    py::dict info;
    py::object node = request.attr("node");
    info["test_id"] = node.attr("name");
    info["test_name"] = node.attr("originalname");
    info["alluredir"] = request.attr("config").attr("getoption")("--alluredir");
    return info;
}

// ---------------------------------------------------------------------------
// Allure report housekeeping

py::object open_allure_exec_name(py::handle alluredir) {
    py::object ospath = global("os").attr("path");
    py::object dir_name = ospath.attr("basename")(ospath.attr("normpath")(alluredir));
    return from_utf8(core::opener_script_name(to_utf8(dir_name), on_windows()));
}

py::object get_allure_history_path() {
    py::object ospath = global("os").attr("path");
    py::object cwd = global("os").attr("getcwd")();
    py::object history = ospath.attr("join")(cwd, "allure-html", "history");
    if (pyglue::truthy(ospath.attr("exists")(history))) return history;
    return py::none();
}

// The report command as found on PATH or, for an interpreter of a virtual
// environment that was started without activating it, beside the
// interpreter, where the environment keeps its console scripts.
py::object report_command(py::object name) {
    if (!global("shutil").attr("which")(name).is_none()) return name;
    py::object ospath = global("os").attr("path");
    py::object beside =
        ospath.attr("join")(ospath.attr("dirname")(global("sys").attr("executable")), name);
    if (pyglue::truthy(ospath.attr("isfile")(beside))) return beside;
    return name;
}

// Text of a path for the core (its bytes on the file system).
std::string path_bytes(py::handle path) {
    return py::bytes(global("os").attr("fsencode")(path)).cast<std::string>();
}

// What went wrong with the report is said on stderr when it happens and
// again in the terminal summary, where it is not lost among the tests' output.
constexpr const char* kNotesAttribute = "_korvane_report_notes";

void note(py::handle config, const py::object& text) {
    py::object notes = pyglue::getattr_or_null(config, py::str(kNotesAttribute));
    if (!notes) {
        notes = py::list();
        py::setattr(config, kNotesAttribute, notes);
    }
    notes.attr("append")(text);
    py::object stderr_stream = global("sys").attr("stderr");
    stderr_stream.attr("write")(text + py::str("\n"));
    stderr_stream.attr("flush")();
}

// The reason an OSError gives (its strerror, or its text when it has none).
py::object reason(const py::error_already_set& error) {
    py::object strerror = pyglue::getattr_or_null(error.value(), py::str("strerror"));
    if (strerror && !strerror.is_none()) return py::str(strerror);
    return py::str(error.value());
}

[[noreturn]] void usage_error(const py::object& text) {
    PyErr_SetObject(global("pytest").attr("UsageError").ptr(), text.ptr());
    throw py::error_already_set();
}

// Runs a command (an argument list, no shell) and waits for it; returns its
// exit status. A command that cannot be started is noted and gives None.
py::object run_command(py::handle config, const py::list& command, const char* how) {
    try {
        py::object result = global("subprocess").attr(how)(command);
        py::object status = pyglue::getattr_or_null(result, py::str("returncode"));
        return status ? status : result;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        note(config, py::str("korvane: {} could not be started: {}").format(command[0], reason(error)));
        return py::none();
    }
}

// Only an xdist worker has `workerinput` on its config; the controller and a
// run without xdist own the session and its report.
bool is_xdist_worker(py::handle config) { return py::hasattr(config, "workerinput"); }

// The results' history folder before the loop: a folder, or absent, or (only
// without --keep-history, which would write into it) a link that is removed.
// Anything else stops the run before it starts.
void check_history(py::handle history, bool keep_history) {
    py::object ospath = global("os").attr("path");
    if (!pyglue::truthy(ospath.attr("lexists")(history))) return;
    if (pyglue::truthy(ospath.attr("islink")(history))) {
        if (!keep_history) return;
        usage_error(py::str("korvane: the results' history folder {!r} is a link, and "
                            "--keep-history does not write through links; make it a folder "
                            "or remove it")
                        .format(history));
    }
    if (pyglue::truthy(ospath.attr("isdir")(history))) return;
    usage_error(py::str("korvane: the results' history folder {!r} is not a folder; remove it")
                    .format(history));
}

// Removes the results' history folder, a link by unlinking it, never by
// emptying its target. Another session into the same results may remove it
// at the same time: what is already gone is no error.
void remove_history(py::handle history) {
    py::object os = global("os");
    try {
        if (pyglue::truthy(os.attr("path").attr("islink")(history))) {
            os.attr("unlink")(history);
        } else if (pyglue::truthy(os.attr("path").attr("isdir")(history))) {
            py::cpp_function tolerate_gone([](py::handle, py::handle, py::tuple info) {
                if (!PyErr_GivenExceptionMatches(info[0].ptr(), PyExc_FileNotFoundError)) {
                    PyErr_SetObject(info[0].ptr(), info[1].ptr());
                    throw py::error_already_set();
                }
            });
            global("shutil").attr("rmtree")(history, "onerror"_a = tolerate_gone);
        }
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_FileNotFoundError)) return;
        if (!error.matches(PyExc_OSError)) throw;
        usage_error(py::str("korvane: the results' history folder {!r} cannot be removed: {}")
                        .format(history, reason(error)));
    }
}

// Copies the previous report's history into the results' history folder and
// never writes into the target of a link: a link in place of a file is
// replaced, a link in place of a folder is refused.
void copy_history(py::handle source, py::handle destination) {
    py::object os = global("os");
    py::object ospath = os.attr("path");
    if (pyglue::truthy(ospath.attr("islink")(destination))) {
        PyErr_SetObject(PyExc_IsADirectoryError,
                        py::make_tuple(py::int_(21), py::str("a link stands in place of a folder"),
                                       destination)
                            .ptr());
        throw py::error_already_set();
    }
    os.attr("makedirs")(destination, "exist_ok"_a = true);
    py::object entries = os.attr("scandir")(source);
    py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(entries));
    kind.attr("__enter__")(entries);
    try {
        for (py::handle entry : entries) {
            py::object target = ospath.attr("join")(destination, entry.attr("name"));
            if (pyglue::truthy(entry.attr("is_dir")("follow_symlinks"_a = false))) {
                copy_history(entry.attr("path"), target);
                continue;
            }
            if (pyglue::truthy(ospath.attr("islink")(target))) os.attr("unlink")(target);
            global("shutil").attr("copy2")(entry.attr("path"), target);
        }
    } catch (...) {
        kind.attr("__exit__")(entries, py::none(), py::none(), py::none());
        throw;
    }
    kind.attr("__exit__")(entries, py::none(), py::none(), py::none());
}

// Writes the opener script. A link that stands in its place is replaced, not
// written through; the script's text carries the results directory's bytes
// as they are on the file system.
void write_opener(py::handle exec_name, py::handle alluredir, bool windows) {
    const std::string text = core::opener_script_text(to_utf8(alluredir), windows);
    py::object os = global("os");
    py::object sys = global("sys");
    if (pyglue::truthy(os.attr("path").attr("islink")(exec_name))) {
        try {
            os.attr("unlink")(exec_name);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileNotFoundError)) throw;
        }
    }
    const int no_follow = py::hasattr(os, "O_NOFOLLOW") ? os.attr("O_NOFOLLOW").cast<int>() : 0;
    py::cpp_function opener([os, no_follow](py::object path, int flags) {
        return os.attr("open")(path, flags | no_follow, 0666);
    });
    py::object file = global("open")(exec_name, "w", "newline"_a = "\n",
                                     "encoding"_a = sys.attr("getfilesystemencoding")(),
                                     "errors"_a = sys.attr("getfilesystemencodeerrors")(),
                                     "opener"_a = opener);
    try {
        file.attr("write")(from_utf8(text));
        if (!windows) {
            py::object descriptor = file.attr("fileno")();
            py::object file_stat = os.attr("fstat")(descriptor);
            os.attr("fchmod")(descriptor,
                              file_stat.attr("st_mode") | global("stat").attr("S_IEXEC"));
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// The generator behind `pytest_runtestloop`: the first step runs the work
// before pytest's loop and yields None, the second the work after it.
class RunLoopHousekeeping {
public:
    explicit RunLoopHousekeeping(py::object session) : session_(std::move(session)) {}

    py::object advance() {
        if (state_ == State::Created) {
            state_ = State::Finished;
            before_loop();
            state_ = State::Suspended;
            return py::none();
        }
        if (state_ == State::Suspended) {
            state_ = State::Finished;
            after_loop();
        }
        throw py::stop_iteration();
    }

    py::object send(py::handle) { return advance(); }

    [[noreturn]] void throw_in(py::handle type, py::handle value, py::handle traceback) {
        state_ = State::Finished;
        if (PyExceptionInstance_Check(type.ptr())) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())), type.ptr());
        } else if (!value.is_none()) {
            PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(),
                          traceback.is_none() ? nullptr : traceback.inc_ref().ptr());
        } else {
            PyErr_SetObject(type.ptr(), nullptr);
        }
        throw py::error_already_set();
    }

    void close() { state_ = State::Finished; }

private:
    enum class State { Created, Suspended, Finished };

    py::object config() { return session_.attr("config"); }
    py::object option(const char* name) { return config().attr("getoption")(name); }

    void before_loop() {
        alluredir_ = option("--alluredir");
        keep_history_ = pyglue::truthy(option("--keep-history"));
        // Under xdist every worker runs this hook around its share of the
        // tests; the report is the controller's, made once after all workers
        // have ended.
        if (is_xdist_worker(config())) alluredir_ = py::none();
        if (!pyglue::truthy(alluredir_)) return;
        py::object os = global("os");
        py::object ospath = os.attr("path");
        history_dst_ = ospath.attr("join")(ospath.attr("abspath")(alluredir_), "history");
        check_history(history_dst_, keep_history_);
        py::object exec_name = global("open_allure_exec_name")(alluredir_);
        try {
            write_opener(exec_name, alluredir_, on_windows());
            opener_written_ = true;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
            note(config(), py::str("korvane: the report opener script {!r} was not written: {}")
                               .format(ospath.attr("abspath")(exec_name), reason(error)));
        } catch (const std::invalid_argument& error) {
            note(config(), py::str("korvane: the report opener script {!r} was not written: {}")
                               .format(ospath.attr("abspath")(exec_name), error.what()));
        }
        if (!keep_history_) remove_history(history_dst_);
        // The generator (Java) reads its arguments as UTF-8 and cannot open a
        // path that is not; it would make an empty report and call it a success.
        const std::string results_path = path_bytes(ospath.attr("abspath")(alluredir_));
        PyObject* decoded = PyUnicode_DecodeUTF8(
            results_path.data(), static_cast<Py_ssize_t>(results_path.size()), "strict");
        if (decoded == nullptr) {
            PyErr_Clear();
            generator_can_read_ = false;
            note(config(), py::str("korvane: the report generator cannot open {!r}, whose path is "
                                   "not valid UTF-8; the tests run without a report")
                               .format(ospath.attr("abspath")(alluredir_)));
        } else {
            Py_DECREF(decoded);
        }
    }

    void after_loop() {
        const bool autorun = pyglue::truthy(option("--open-allure"));
        const bool collect_only = pyglue::truthy(option("--collect-only"));
        const bool with_results = pyglue::truthy(alluredir_);
        if (!collect_only && with_results && autorun && opener_written_) {
            py::object exec_name = global("open_allure_exec_name")(alluredir_);
            if (on_windows()) {
                // Opens the script in a console window of its own and returns at once.
                py::object os = global("os");
                os.attr("startfile")(os.attr("path").attr("abspath")(exec_name));
            } else {
                run_command(config(), arguments(core::opener_command(to_utf8(exec_name))), "call");
            }
        }
        if (!with_results) return;
        py::object history_src = global("get_allure_history_path")();
        if (keep_history_ && pyglue::truthy(history_src)) {
            try {
                copy_history(history_src, history_dst_);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_OSError)) throw;
                note(config(),
                     py::str("korvane: the previous report's history was not carried into {!r}: {}")
                         .format(history_dst_, reason(error)));
            }
        }
        if (!generator_can_read_) return;
        py::list command = arguments(core::generate_command(to_utf8(alluredir_)));
        command[0] = report_command(command[0]);
        check_report(run_command(config(), command, "run"));
    }

    // The generator says it succeeded also when its report lost tests, so
    // its exit status and the report's test cases are both looked at.
    void check_report(const py::object& status) {
        if (status.is_none()) return;
        if (!pyglue::compare(status, py::int_(0), Py_EQ)) {
            note(config(), from_utf8(core::generator_status_message("korvane", status.cast<int>())));
            return;
        }
        const std::size_t results = core::count_result_files(path_bytes(alluredir_));
        const std::size_t cases = core::count_report_test_cases("allure-html");
        if (cases >= results) return;
        const std::string named = "'" + to_utf8(alluredir_) + "'";
        note(config(), from_utf8(core::report_shortfall_message("korvane", "allure-html", cases,
                                                                results, named)));
    }

    py::object session_;
    py::object alluredir_ = py::none();
    py::object history_dst_ = py::none();
    bool keep_history_ = false;
    bool opener_written_ = false;
    bool generator_can_read_ = true;
    State state_ = State::Created;
};

void pytest_terminal_summary(py::handle terminalreporter) {
    py::object notes =
        pyglue::getattr_or_null(terminalreporter.attr("config"), py::str(kNotesAttribute));
    if (!notes || !pyglue::truthy(notes)) return;
    terminalreporter.attr("write_sep")("=", "korvane: Allure report", "yellow"_a = true);
    for (py::handle line : notes) terminalreporter.attr("write_line")(line, "yellow"_a = true);
}

}  // namespace

PYBIND11_MODULE(plugin, m) {
    py::options options;
    options.disable_function_signatures();
    g_module = m.inc_ref();
    m.doc() =
        "korvane's main pytest plugin: options, configuration, assertion hooks, the test_info "
        "fixture, the collection filter and the Allure report housekeeping.";

    pyglue::bind(m, "open", py::module_::import("builtins").attr("open"));
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    pyglue::import_module(m, "subprocess");
    pyglue::import_module(m, "os");
    pyglue::import_module(m, "stat");
    pyglue::import_module(m, "sys");
    pyglue::import_module(m, "shutil");
    // pytest loads this module in every run of the environment: what only
    // drawing, the Allure steps and the instrumentation need is imported on
    // first read, and the companion modules when the instrumentation is
    // applied (PytestKorvane).
    pyglue::bind_on_first_read(m, {{"plt", "matplotlib.pyplot", nullptr},
                                   {"empty_step", "korvane.allure_commons", "empty_step"},
                                   {"step", "korvane.allure_commons", "step"},
                                   {"decorators", "korvane.pytest_korvane.decorators", nullptr}},
                               pyglue::DirListing::BoundNames);
    g_import_watch = pyglue::make_import_watch(m, "korvane");
    pyglue::import_module(m, "korvane");
    pyglue::import_from(m, "korvane.pytest_korvane.deskfeed", "KorvaneTestPlugin");
    py::object pytest = pyglue::import_module(m, "pytest");
    py::object logging = pyglue::import_module(m, "logging");
    m.attr("test_executor_name") = py::str("test_executor_tests.py");
    logging.attr("captureWarnings")(true);

    py::object hookimpl = pytest.attr("hookimpl");
    pyglue::def_forwarding(
        m, {"pytest_addoption", {"parser"}, false, kAddoptionDoc},
        pyglue::fast_function<1>({"pytest_addoption", {"parser"}}, &pytest_addoption));
    pyglue::def_forwarding(
        m, {"pytest_ignore_collect", {"collection_path", "config"}, false, kIgnoreCollectDoc},
        pyglue::fast_function<2>({"pytest_ignore_collect", {"collection_path", "config"}},
                                 &pytest_ignore_collect));
    pyglue::def_forwarding(
        m, {"pytest_assertrepr_compare", {"op", "left", "right"}, false, kAssertreprCompareDoc},
        pyglue::fast_function<3>({"pytest_assertrepr_compare", {"op", "left", "right"}},
                                 &pytest_assertrepr_compare));
    pyglue::def_forwarding(
        m, {"pytest_assertion_pass", {"item", "lineno", "orig", "expl"}, false, kAssertionPassDoc},
        pyglue::fast_function<4>({"pytest_assertion_pass", {"item", "lineno", "orig", "expl"}},
                                 &pytest_assertion_pass));
    pyglue::def_forwarding(m,
                           {"test_info",
                            {"request"},
                            false,
                            "The test's own name (test_id), its function name (test_name) and the "
                            "Allure results directory (alluredir, None without --alluredir)."},
                           pyglue::fast_function<1>({"test_info", {"request"}}, &test_info),
                           pytest.attr("fixture"));
    pyglue::def_forwarding(
        m, {"pytest_configure", {"config"}, false, kConfigureDoc},
        pyglue::fast_function<1>({"pytest_configure", {"config"}}, &pytest_configure),
        hookimpl("trylast"_a = true));
    pyglue::def_fast_function<1>(
        m,
        {"open_allure_exec_name",
         {"alluredir"},
         {},
         false,
         false,
         " Returns the filename for the batch or shell script that opens the allure report "},
        [](py::handle alluredir) { return open_allure_exec_name(alluredir); });
    m.attr("open_report_template_windows") = from_utf8(std::string(core::kOpenerTemplateWindows));
    m.attr("open_report_template_linux") = from_utf8(std::string(core::kOpenerTemplateLinux));
    pyglue::def_fast_function<0>(m,
                                 {"get_allure_history_path",
                                  {},
                                  {},
                                  false,
                                  false,
                                  "\n"
                                  "    Returns path to the allure history directory in allure-html "
                                  "report. This report is always "
                                  "generated in current\n"
                                  "    working directory\n"
                                  "\n"
                                  "    Parameters\n"
                                  "    ----------\n"
                                  "\n"
                                  "    Returns: absolute path to the history directory located in "
                                  "allure-html folder if that folder "
                                  "exists. Otherwise,\n"
                                  "    returns None.\n"
                                  "    -------\n"
                                  "\n"
                                  "    "},
                                 []() { return get_allure_history_path(); });

    py::class_<RunLoopHousekeeping>(m, "_RunLoopHousekeeping", py::module_local())
        .def(py::init<py::object>())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &RunLoopHousekeeping::advance)
        .def("send", &RunLoopHousekeeping::send)
        .def("throw", &RunLoopHousekeeping::throw_in, py::arg("type"),
             py::arg("value") = py::none(), py::arg("traceback") = py::none())
        .def("close", &RunLoopHousekeeping::close);
    py::object housekeeping = m.attr("_RunLoopHousekeeping");
    py::delattr(m, "_RunLoopHousekeeping");
    pyglue::def_forwarding(m, {"pytest_runtestloop", {"session"}, true, kRuntestloopDoc},
                           pyglue::fast_function<1>({"pytest_runtestloop", {"session"}},
                                                    [housekeeping](py::handle session) {
                                                        return pyglue::call1(housekeeping, session);
                                                    }),
                           hookimpl("hookwrapper"_a = true));
    pyglue::def_forwarding(m,
                           {"pytest_terminal_summary", {"terminalreporter"}, false,
                            kTerminalSummaryDoc},
                           pyglue::fast_function<1>({"pytest_terminal_summary", {"terminalreporter"}},
                                                    &pytest_terminal_summary));
    pyglue::def_forwarding(
        m, {"pytest_unconfigure", {"config"}, false, kUnconfigureDoc},
        pyglue::fast_function<1>({"pytest_unconfigure", {"config"}}, &pytest_unconfigure));

    py::dict instrumentation_ns;
    instrumentation_ns["__doc__"] = py::str(kInstrumentationClassDoc);
    py::object instrumentation = pyglue::make_class(
        py::module_::import("builtins").attr("type"), "PytestKorvane",
        py::make_tuple(py::module_::import("builtins").attr("object")), m, instrumentation_ns);
    pyglue::def_fast_method<2>(
        instrumentation, {"__init__", {"self", "config"}, {}, false, false, kInstrumentationDoc},
        [](py::handle self, py::handle config) { instrument(self, config); });
    m.attr("PytestKorvane") = instrumentation;
}
