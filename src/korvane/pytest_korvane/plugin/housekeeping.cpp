// The Allure report around the test loop: the opener script and the
// results' history folder before the loop; after it, the report opened,
// the previous report's history carried over and the report generated; and
// what went wrong with any of it said on stderr and in the terminal summary.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/report_folder.hpp"
#include "core/report_texts.hpp"
#include "plugin.hpp"
#include "pyglue/one_yield.hpp"
#include "run_end.hpp"

namespace korvane::pytest_plugin {

namespace {

using namespace pybind11::literals;
namespace core = korvane::core;

constexpr const char* kRuntestloopDoc =
    "pytest hook wrapper around the test loop of `session`. Before the loop, with --alluredir:\n"
    "writes the report's opener script (named by open_allure_exec_name) and, without\n"
    "--keep-history, removes the results' history folder when it holds nothing but the report\n"
    "generator's history files. After it, on a line below pytest's progress: with --open-allure\n"
    "(and not --collect-only) runs the opener script, ignoring SIGINT and SIGQUIT until it ends\n"
    "(Ctrl+C stops the report server, not the run), but not after a test loop that Ctrl+C\n"
    "interrupted; with --alluredir, copies the history of allure-html into the results\n"
    "(--keep-history) and generates the report into allure-html.\n"
    "Under pytest-xdist only the controller does this, once, after every worker has ended or\n"
    "is down (waited for at most 30 s in all, said after the first second; workers still\n"
    "running then are stopped, said, and the tests they ran are written broken into the\n"
    "results unless they wrote them), so that no worker runs a test after the report is made.\n"
    "A history folder that is not a folder, or a results folder inside allure-html (which\n"
    "each report replaces), stops the run before it starts (pytest.UsageError);\n"
    "a history folder that is left in place, an opener script that cannot be written, a command\n"
    "that cannot be started, a generator that fails or writes no new report, or a report with\n"
    "fewer tests than the results are reported on stderr and in the terminal summary and do\n"
    "not change the run's outcome. An interrupted test loop is said in the terminal summary;\n"
    "one in which no test ran makes no report and leaves the previous one as it was. Ctrl+C\n"
    "after the loop ends the run as an interrupted one, as the run's end (run_end.cpp) says:\n"
    "the first press after the tests (a loop that Ctrl+C ended counts as one) still makes the\n"
    "report and tells pytest-xdist's workers to stop at once; the second, before the report's\n"
    "generation, makes none, said at once in one line. SIGTERM or SIGHUP while a report\n"
    "command runs is passed on to the command's processes, and once they have ended ends the\n"
    "run by the same signal.";
constexpr const char* kRuntestProtocolDoc =
    "pytest hook wrapper around the run of one test `item`: when Ctrl+C interrupts the test,\n"
    "its Allure result (when allure-pytest writes results) is marked broken with the\n"
    "interruption as its reason, in place of the status of its last finished phase. Returns\n"
    "a generator for pytest.";
constexpr const char* kSessionStartDoc =
    "pytest hook wrapper around the start of `session`: when Ctrl+C interrupts it (while\n"
    "pytest-xdist starts its workers) in a run with --alluredir, says at once that no report\n"
    "was made and what the report folder holds, since pytest then writes no summary. Returns\n"
    "a generator for pytest.";
constexpr const char* kCmdlineMainDoc =
    "pytest hook, before the run is configured: a results folder (--alluredir) that lies inside\n"
    "the report folder allure-html, which each report replaces, also through a link to a folder\n"
    "that is not there yet, stops the run before it starts (pytest.UsageError). Returns None,\n"
    "so that pytest runs the session.";
constexpr const char* kRuntestLogreportDoc =
    "pytest hook: on a pytest-xdist controller writing Allure results, a test whose worker\n"
    "crashed while it ran (the report pytest-xdist makes of it) is written into the results as\n"
    "broken, with pytest-xdist's text, unless the worker wrote a result for it. Returns None.";
constexpr const char* kTerminalSummaryDoc =
    "pytest hook: lists, under its own heading, what went wrong with the Allure report of the\n"
    "run (see pytest_runtestloop), and that no report was made when a run with --alluredir was\n"
    "interrupted (`exitstatus`) before its test loop; writes nothing when all went well.\n"
    "Returns None.";
constexpr const char* kOpenAllureExecNameDoc =
    " Returns the filename for the batch or shell script that opens the allure report ";
constexpr const char* kGetAllureHistoryPathDoc =
    "\n"
    "    Returns path to the allure history directory in allure-html report. This report is "
    "always generated in current\n"
    "    working directory\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "\n"
    "    Returns: absolute path to the history directory located in allure-html folder if that "
    "folder exists. Otherwise,\n"
    "    returns None.\n"
    "    -------\n"
    "\n"
    "    ";

py::list arguments(const std::vector<std::string>& items) {
    py::list list;
    for (const std::string& item : items) list.append(from_utf8(item));
    return list;
}

// What went wrong with the report is said on stderr when it happens and
// again in the terminal summary, where it is not lost among the tests' output.
constexpr const char* kNotesAttribute = "_korvane_report_notes";
// The companion figure pool, loaded with the companion decorators.
constexpr const char* kFigurePoolModule = "korvane.pytest_korvane.figure_pool";
// Set once the test loop has begun.
constexpr const char* kLoopStartedAttribute = "_korvane_loop_started";

py::object report_notes(py::handle config) {
    py::object notes = pyglue::getattr_or_null(config, py::str(kNotesAttribute));
    if (!notes) {
        notes = py::list();
        py::setattr(config, kNotesAttribute, notes);
    }
    return notes;
}

}  // namespace

void end_run_by_signal(int number) {
    py::object sys = g_module.global("sys");
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    py::object pool = sys.attr("modules").attr("get")(kFigurePoolModule);
    if (!pool.is_none()) {
        py::object remove = pyglue::getattr_or_null(pool, py::str("_remove_process_files"));
        if (remove) remove();
    }
    py::object signal = py::module_::import("signal");
    signal.attr("signal")(number, signal.attr("SIG_DFL"));
    py::object os = g_module.global("os");
    os.attr("kill")(os.attr("getpid")(), number);
    PyErr_SetObject(PyExc_SystemExit, py::int_(128 + number).ptr());
    throw py::error_already_set();
}

std::string path_bytes(py::handle path) {
    return py::bytes(g_module.global("os").attr("fsencode")(path)).cast<std::string>();
}

void note(py::handle config, const py::object& text) {
    report_notes(config).attr("append")(text);
    py::object stderr_stream = g_module.global("sys").attr("stderr");
    start_line_after_keyboard_signal(stderr_stream);
    stderr_stream.attr("write")(text + py::str("\n"));
    stderr_stream.attr("flush")();
}

void tell(py::handle config, const std::string& line) {
    end_terminal_line(config);
    py::object stderr_stream = g_module.global("sys").attr("stderr");
    start_line_after_keyboard_signal(stderr_stream);
    stderr_stream.attr("write")(from_utf8(line + "\n"));
    stderr_stream.attr("flush")();
}

// The controller and a run without xdist own the session and its report.
bool is_xdist_worker(py::handle config) { return py::hasattr(config, "workerinput"); }

namespace {

// Whether pluggy's `outcome` of a wrapped hook is Ctrl+C (KeyboardInterrupt).
bool interrupted_by(py::handle outcome) {
    py::object excinfo = pyglue::getattr_or_null(outcome, py::str("excinfo"));
    if (!excinfo || excinfo.is_none()) return false;
    py::object kind = excinfo[py::int_(0)];
    return PyErr_GivenExceptionMatches(kind.ptr(), PyExc_KeyboardInterrupt) != 0;
}

bool loop_interrupted(py::handle outcome) { return interrupted_by(outcome); }

// Whether this process's own Ctrl+C ended the loop: a KeyboardInterrupt as
// such, not pytest's Interrupted that pytest-xdist raises when a worker took
// one (or stops the run after --maxfail failures).
bool loop_ended_by_own_ctrl_c(py::handle outcome) {
    if (!interrupted_by(outcome)) return false;
    py::object kind = outcome.attr("excinfo")[py::int_(0)];
    return kind.ptr() == PyExc_KeyboardInterrupt;
}

// Makes pluggy's `outcome` of the loop the interruption `error`, unless it
// holds an exception already: pytest then ends the run as an interrupted one.
void force_interruption(py::handle outcome, const py::object& error) {
    py::object excinfo = pyglue::getattr_or_null(outcome, py::str("excinfo"));
    if (excinfo && excinfo.is_none()) outcome.attr("force_exception")(error);
}

// Runs `work` with Ctrl+C held back until it is done, then handled as it
// would have been.
py::object holding_ctrl_c(const std::function<py::object()>& work) {
    py::object signal = py::module_::import("signal");
    auto pressed = std::make_shared<bool>(false);
    py::object hold = pyglue::function(
        pyglue::Declaration{.name = "hold_ctrl_c", .parameters = {"number", "frame"}},
        [pressed](py::handle, py::handle) { *pressed = true; });
    py::object previous;
    try {
        previous = signal.attr("signal")(signal.attr("SIGINT"), hold);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;  // not the main thread
        return work();
    }
    const auto restore = [&] {
        signal.attr("signal")(signal.attr("SIGINT"),
                              previous.is_none() ? signal.attr("SIG_DFL") : previous);
        keep_controller_ctrl_c_filter();
    };
    py::object result;
    try {
        result = work();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    if (*pressed) signal.attr("raise_signal")(signal.attr("SIGINT"));
    return result;
}

// Imports the module `name` with Ctrl+C held back until it is loaded:
// compiled modules that it met while they load would raise ImportError
// instead of KeyboardInterrupt.
py::object import_holding_ctrl_c(const char* name) {
    return holding_ctrl_c([name] { return py::module_::import(name); });
}

// Stops the figure pool's worker processes once every figure is written,
// when the companion figure pool (which draws the report's figures) is loaded.
// Where the report is made (with `alluredir`) it is loaded when it is
// needed without having drawn here: where a process that ended may have left
// figures undrawn in the results (a pytest-xdist worker that crashed or was
// stopped, a run that was killed). The figures left out of the report are
// said, each in a line of its own below pytest's progress.
void close_figure_pool(py::handle config, py::handle alluredir) {
    py::object modules = g_module.global("sys").attr("modules");
    py::object pool = modules.attr("get")(kFigurePoolModule);
    if (pool.is_none()) {
        if (!pyglue::truthy(alluredir) || !core::holds_pending_figures(path_bytes(alluredir)))
            return;
        pool = import_holding_ctrl_c(kFigurePoolModule);
    }
    py::object close = pyglue::getattr_or_null(pool, py::str("close_figure_pool"));
    if (!close) return;
    py::object said = close();
    if (said.is_none() || !pyglue::truthy(said)) return;
    end_terminal_line(config);
    for (py::handle text : said) note(config, py::str("korvane: ") + py::str(text));
}

// The work around pytest's test loop, before it and after it; the two halves
// share what the first found out (the results directory, whether the opener
// script was written, whether the generator can read the results).
class RunLoopHousekeeping {
public:
    explicit RunLoopHousekeeping(py::object session) : session_(std::move(session)) {}

    void before_loop() {
        py::setattr(config(), kLoopStartedAttribute, py::bool_(true));
        alluredir_ = option("--alluredir");
        keep_history_ = pyglue::truthy(option("--keep-history"));
        // Under xdist every worker runs this hook around its share of the
        // tests; the report is the controller's, made once after all workers
        // have ended.
        if (is_xdist_worker(config())) alluredir_ = py::none();
        if (!pyglue::truthy(alluredir_)) return;
        py::object os = g_module.global("os");
        py::object ospath = os.attr("path");
        history_dst_ = ospath.attr("join")(ospath.attr("abspath")(alluredir_), "history");
        check_history(history_dst_, keep_history_);
        check_results_outside_report(alluredir_);
        py::object exec_name = g_module.global("open_allure_exec_name")(alluredir_);
        try {
            // The script starts the report server by the command that
            // generation uses, found the same way.
            write_opener(exec_name, alluredir_, report_command(py::str("korvane-allure")),
                         on_windows());
            opener_written_ = true;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
            note(config(), py::str("korvane: the report opener script {!r} was not written: {}")
                               .format(ospath.attr("abspath")(exec_name), os_error_reason(error)));
        } catch (const std::invalid_argument& error) {
            note(config(), py::str("korvane: the report opener script {!r} was not written: {}")
                               .format(ospath.attr("abspath")(exec_name), error.what()));
        }
        if (!keep_history_) remove_history(config(), history_dst_);
        // A result that is not among these was written by a test of this run.
        results_before_ = core::result_file_names(path_bytes(alluredir_));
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

    // `outcome`: pluggy's result of the wrapped test loop. What Ctrl+C means
    // from here on is the run end's (run_end.cpp) to say.
    void after_loop(py::handle outcome) {
        if (pyglue::truthy(alluredir_)) report_before_ = core::report_summary_stamp(kReportFolder);
        py::object manager = is_xdist_worker(config()) ? py::none() : xdist_node_manager(config());
        if (!manager.is_none()) {
            workers_ = std::make_unique<WorkersEnd>(config(), manager, alluredir_);
            end_.tell_workers = [this] { workers_->tell_to_stop(); };
        }
        end_.say_no_report = [this] {
            if (!pyglue::truthy(alluredir_)) return;
            end_terminal_line(config());
            note(config(), from_utf8(core::report_skipped_message("korvane", report_folder(),
                                                                  kReportFolder)));
        };
        end_.loop_ended(loop_interrupted(outcome), loop_ended_by_own_ctrl_c(outcome));
        if (workers_) {
            // Ctrl+C a third time stops the workers at once.
            if (!end_.run(EndPhase::kWorkersEnding,
                          [this] { workers_->wait_or_stop(end_.report_wanted()); })) {
                workers_->stop_now();
            }
            end_.run(EndPhase::kWorkersEnding, [this] { workers_->tear_down(); });
            end_run_alone();
        }
        // Nothing is drawn after the loop; workers left running would
        // meet the terminal's signals while the report is served.
        end_.run(EndPhase::kPoolClosing, [this] { close_figure_pool(config(), alluredir_); });
        try {
            if (end_.report_wanted()) report_after_loop(end_.interrupted());
        } catch (py::error_already_set& error) {
            // Ctrl+C while the report is generated: the run ends as an
            // interrupted one, which pytest reports; a hook wrapper that
            // raised here would only add a warning and a traceback.
            if (!error.matches(PyExc_KeyboardInterrupt)) throw;
            keyboard_interrupt_caught();
            if (pyglue::truthy(alluredir_)) {
                // Said as the report folder is: the new report may have been
                // moved into place just before the key came.
                note(config(),
                     from_utf8(generating_ ? core::generation_interrupted_message(
                                                 "korvane", report_folder(), kReportFolder)
                                           : core::report_skipped_message(
                                                 "korvane", report_folder(), kReportFolder)));
            }
            force_interruption(outcome, error.value());
            return;
        }
        if (end_.interrupted()) {
            force_interruption(outcome,
                               py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)());
        }
    }

    void report_after_loop(bool interrupted) {
        const bool autorun = pyglue::truthy(option("--open-allure"));
        const bool collect_only = pyglue::truthy(option("--collect-only"));
        const bool with_results = pyglue::truthy(alluredir_);
        if (!with_results) return;
        // The commands' output follows pytest's progress line, not on it;
        // after Ctrl+C, also when the terminal's echo of it is all there is.
        const bool line_ended = end_terminal_line(config());
        if (interrupted && !line_ended) keyboard_interrupt_caught();
        // Without a test of this run among the results (Ctrl+C while xdist's
        // workers collect, or before the first test), a report would show
        // only what earlier runs left there, or nothing.
        const bool no_test_ran =
            interrupted && !core::has_new_results(path_bytes(alluredir_), results_before_);
        if (no_test_ran) {
            note(config(), from_utf8(core::interrupted_before_tests_message(
                               "korvane", report_folder(), kReportFolder)));
        } else if (interrupted) {
            note(config(), from_utf8(core::interrupted_run_message("korvane")));
        }
        if (!collect_only && autorun && opener_written_) {
            py::object exec_name = g_module.global("open_allure_exec_name")(alluredir_);
            if (interrupted) {
                // Nobody waits for a report after Ctrl+C; it is still generated.
                note(config(), from_utf8(core::report_not_opened_message("korvane")));
            } else if (on_windows()) {
                // Opens the script in a console window of its own and returns at once.
                py::object os = g_module.global("os");
                os.attr("startfile")(os.attr("path").attr("abspath")(exec_name));
            } else {
                const std::vector<std::string> command = core::opener_command(to_utf8(exec_name));
                const CommandEnd end = run_in_foreground(
                    arguments(command), "the report opener script '" + command.back() + "'");
                if (!end.failure.is_none()) note(config(), end.failure);
                py::object status = end.status;
                if (!status.is_none() && !core::opener_stopped_normally(status.cast<int>())) {
                    note(config(), from_utf8(core::opener_status_message(
                                       "korvane", command.back(), status.cast<int>())));
                }
            }
        }
        if (no_test_ran) return;
        py::object history_src = g_module.global("get_allure_history_path")();
        if (keep_history_ && pyglue::truthy(history_src)) {
            try {
                copy_history(history_src, history_dst_);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_OSError)) throw;
                note(config(),
                     py::str("korvane: the previous report's history was not carried into {!r}: {}")
                         .format(history_dst_, os_error_reason(error)));
            }
        }
        if (!generator_can_read_) return;
        py::list command = arguments(core::generate_command(to_utf8(alluredir_)));
        command[0] = report_command(command[0]);
        report_before_ = core::report_summary_stamp(kReportFolder);
        generating_ = true;
        const CommandEnd end = run_command(command, "korvane-allure", true);
        if (!end.failure.is_none()) note(config(), end.failure);
        check_report(end);
    }

    // The generator says it succeeded also when its report lost tests or
    // when it wrote none, so its exit status, whether the report is new and
    // the report's test cases are all looked at. A failing korvane-allure
    // says why on stderr: that reason, not its exit status, is noted; one
    // that could not say why (killed) leaves the report folder to be looked at.
    void check_report(const CommandEnd& end) {
        if (end.status.is_none()) return;
        const int status = end.status.cast<int>();
        if (status != 0 && end.reason) {
            note(config(), from_utf8(*end.reason));
            return;
        }
        if (status != 0) {
            note(config(), from_utf8(core::generator_failed_message(
                               "korvane", status, report_folder(), kReportFolder)));
            return;
        }
        const std::size_t results = core::count_result_files(path_bytes(alluredir_));
        const std::optional<std::string> problem = core::generated_report_problem(
            "korvane", status, kReportFolder, report_before_, results,
            core::quoted_folders({to_utf8(alluredir_)}));
        if (problem) note(config(), from_utf8(*problem));
    }

    // For the garbage collector, through the generator that holds this.
    int traverse(visitproc visit, void* arg) const {
        const int seen = pyglue::visit_objects(visit, arg, session_, alluredir_, history_dst_);
        return seen != 0 || !workers_ ? seen : workers_->traverse(visit, arg);
    }

private:
    py::object config() { return session_.attr("config"); }
    // What the report folder holds now, against what it held before.
    core::ReportFolderContent report_folder() const {
        return core::report_folder_content(kReportFolder, report_before_);
    }
    py::object option(const char* name) { return config().attr("getoption")(name); }

    py::object session_;
    py::object alluredir_ = py::none();
    py::object history_dst_ = py::none();
    bool keep_history_ = false;
    // The test results in the results folder before the loop.
    std::vector<std::string> results_before_;
    // The report folder's summary stamp before the report was generated.
    core::ReportStamp report_before_;
    bool opener_written_ = false;
    bool generator_can_read_ = true;
    // Whether the report's generation has begun.
    bool generating_ = false;
    // The run's end, and the pytest-xdist controller's workers.
    RunEnd end_;
    std::unique_ptr<WorkersEnd> workers_;
};

// The hook wrapper's generator: its first step runs the work before pytest's
// loop and yields None, its second the work after it.
py::object pytest_runtestloop(py::handle session) {
    auto housekeeping =
        std::make_shared<RunLoopHousekeeping>(py::reinterpret_borrow<py::object>(session));
    return pyglue::one_yield({
        .before =
            [housekeeping] {
                housekeeping->before_loop();
                return py::none();
            },
        .after = [housekeeping](py::handle outcome) { housekeeping->after_loop(outcome); },
        // pluggy sends a hookwrapper the loop's outcome, failed or not; an
        // exception thrown in at the yield goes on untouched.
        .on_thrown = {},
        .traverse = [housekeeping](visitproc visit,
                                   void* arg) { return housekeeping->traverse(visit, arg); },
    });
}

// allure-pytest's result of the test that runs now, or None (no results written).
py::object current_allure_result() {
    py::object listener_class;
    py::object model;
    py::object commons;
    try {
        listener_class = py::module_::import("allure_pytest.listener").attr("AllureListener");
        model = py::module_::import("allure_commons.model2");
        commons = py::module_::import("allure_commons");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    for (py::handle plugin : commons.attr("plugin_manager").attr("get_plugins")()) {
        if (!py::isinstance(plugin, listener_class)) continue;
        py::object logger = pyglue::getattr_or_null(plugin, py::str("allure_logger"));
        if (!logger) continue;
        return logger.attr("get_last_item")(model.attr("TestResult"));
    }
    return py::none();
}

// allure-pytest writes the status of a test's last finished phase: a test
// that Ctrl+C interrupted would show as passed (or skipped, in its set-up).
void mark_interrupted(py::handle outcome) {
    if (!interrupted_by(outcome)) return;
    py::object result = current_allure_result();
    if (result.is_none()) return;
    py::object model = py::module_::import("allure_commons.model2");
    py::object status = result.attr("status");
    py::object passed = model.attr("Status").attr("PASSED");
    if (!status.is_none() && !pyglue::equal(status, passed)) return;  // failed or broken already
    py::object kind = outcome.attr("excinfo")[py::int_(0)];
    result.attr("status") = model.attr("Status").attr("BROKEN");
    result.attr("statusDetails") = model.attr("StatusDetails")(
        "message"_a = from_utf8(core::interrupted_test_message(to_utf8(kind.attr("__name__")))));
}

py::object pytest_runtest_protocol(py::handle /*item*/, py::handle /*nextitem*/) {
    return pyglue::one_yield({
        .before = [] { return py::none(); },
        .after = [](py::handle outcome) { mark_interrupted(outcome); },
        .on_thrown = {},
        .traverse = {},
    });
}

// Ctrl+C while the session starts (while pytest-xdist starts its workers):
// pytest then ends the run without its summary, so the line is said at once.
void note_session_start_interrupted(py::handle session, py::handle outcome) {
    py::object config = session.attr("config");
    if (!interrupted_by(outcome) || is_xdist_worker(config)) return;
    if (!pyglue::truthy(config.attr("getoption")("--alluredir", py::none()))) return;
    end_terminal_line(config);
    keyboard_interrupt_caught();
    note(config,
         from_utf8(core::interrupted_before_tests_message(
             "korvane",
             core::report_folder_content(kReportFolder, core::report_summary_stamp(kReportFolder)),
             kReportFolder)));
}

py::object pytest_sessionstart(py::handle session) {
    py::object held = py::reinterpret_borrow<py::object>(session);
    if (is_xdist_worker(held.attr("config"))) take_controller_ctrl_c_once();
    return pyglue::one_yield({
        .before = [] { return py::none(); },
        .after =
            [held](py::handle outcome) {
                // pytest-xdist has started its workers.
                if (!is_xdist_worker(held.attr("config"))) end_run_with_workers(held.attr("config"));
                note_session_start_interrupted(held, outcome);
            },
        .on_thrown = {},
        .traverse = {},
    });
}

// A run that ended before its test loop (Ctrl+C or an error while collecting)
// made no report, as an interrupted loop in which no test ran makes none.
void note_loop_never_started(py::handle config, py::handle exitstatus) {
    if (py::hasattr(config, kLoopStartedAttribute) || is_xdist_worker(config)) return;
    py::object interrupted = g_module.global("pytest").attr("ExitCode").attr("INTERRUPTED");
    if (!pyglue::equal(exitstatus, interrupted)) return;
    if (!pyglue::truthy(config.attr("getoption")("--alluredir", py::none()))) return;
    report_notes(config).attr("append")(from_utf8(core::interrupted_before_tests_message(
        "korvane",
        core::report_folder_content(kReportFolder, core::report_summary_stamp(kReportFolder)),
        kReportFolder)));
}

// Before allure-pytest's configuration makes the results folder (which
// fails on a link to a folder that is not there yet).
py::object pytest_cmdline_main(py::handle config) {
    if (is_xdist_worker(config)) return py::none();
    py::object alluredir = config.attr("getoption")("--alluredir", py::none());
    if (pyglue::truthy(alluredir)) check_results_outside_report(alluredir);
    return py::none();
}

void pytest_runtest_logreport(py::handle report) {
    py::object config = pyglue::getattr_or_null(report, py::str("node"));
    if (!config || config.is_none()) return;
    note_crashed_test(config.attr("config"), report);
}

void pytest_terminal_summary(py::handle terminalreporter, py::handle exitstatus) {
    note_loop_never_started(terminalreporter.attr("config"), exitstatus);
    py::object notes =
        pyglue::getattr_or_null(terminalreporter.attr("config"), py::str(kNotesAttribute));
    if (!notes || !pyglue::truthy(notes)) return;
    terminalreporter.attr("write_sep")("=", "korvane: Allure report", "yellow"_a = true);
    for (py::handle line : notes) terminalreporter.attr("write_line")(line, "yellow"_a = true);
}

}  // namespace

void register_report_housekeeping(py::module_& m) {
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "open_allure_exec_name",
                                             .parameters = {"alluredir"},
                                             .doc = kOpenAllureExecNameDoc},
                         &open_allure_exec_name);
    m.attr("open_report_template_windows") = from_utf8(std::string(core::kOpenerTemplateWindows));
    m.attr("open_report_template_linux") = from_utf8(std::string(core::kOpenerTemplateLinux));
    pyglue::def_function(
        m, pyglue::Declaration{.name = "get_allure_history_path", .doc = kGetAllureHistoryPathDoc},
        &get_allure_history_path);
    // The outermost wrapper of the loop: pytest's own wrapper writes the
    // progress line's end ("[100%]") before the report commands write.
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_runtestloop",
                                             .parameters = {"session"},
                                             .doc = kRuntestloopDoc,
                                             .marker = g_module.global("pytest").attr("hookimpl")(
                                                 "hookwrapper"_a = true, "tryfirst"_a = true),
                                             .wrapper = true},
                         &pytest_runtestloop);
    // Inside allure-pytest's wrapper, which writes the test's result after it.
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_runtest_protocol",
                                             .parameters = {"item", "nextitem"},
                                             .doc = kRuntestProtocolDoc,
                                             .marker = g_module.global("pytest").attr("hookimpl")(
                                                 "hookwrapper"_a = true, "trylast"_a = true),
                                             .wrapper = true},
                         &pytest_runtest_protocol);
    // Around every other implementation, pytest-xdist's start of its workers included.
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_sessionstart",
                                             .parameters = {"session"},
                                             .doc = kSessionStartDoc,
                                             .marker = g_module.global("pytest").attr("hookimpl")(
                                                 "hookwrapper"_a = true, "tryfirst"_a = true),
                                             .wrapper = true},
                         &pytest_sessionstart);
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_cmdline_main",
                                             .parameters = {"config"},
                                             .doc = kCmdlineMainDoc,
                                             .marker = g_module.global("pytest").attr("hookimpl")(
                                                 "tryfirst"_a = true)},
                         &pytest_cmdline_main);
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_runtest_logreport",
                                             .parameters = {"report"},
                                             .doc = kRuntestLogreportDoc,
                                             .hook = true},
                         &pytest_runtest_logreport);
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_terminal_summary",
                                             .parameters = {"terminalreporter", "exitstatus"},
                                             .doc = kTerminalSummaryDoc,
                                             .hook = true},
                         &pytest_terminal_summary);
}

}  // namespace korvane::pytest_plugin
