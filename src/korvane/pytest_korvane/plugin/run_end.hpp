// The end of a pytest run, shared by housekeeping.cpp (the report after the
// loop), workers.cpp (the pytest-xdist workers' end) and run_end.cpp (the
// one owner of what Ctrl+C means once the tests have run; its table of
// phases and events stands at the top of run_end.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin.hpp"

namespace korvane::pytest_plugin {

// The phases of a run's end, in their order.
enum class EndPhase {
    kTests,          // pytest's loop runs the tests
    kWorkersEnding,  // the pytest-xdist controller waits for its workers
    kPoolClosing,    // the figure pool writes its last figures and stops
    kGenerating,     // korvane-allure generates the report (commands.cpp)
    kServing,        // the opener script serves the report (commands.cpp)
};

// What one Ctrl+C in a phase does (see the table in run_end.cpp).
struct CtrlCAction {
    bool tell_workers = false;  // the running pytest-xdist workers are told to stop at once
    bool drop_report = false;   // no report is made; said at once
    bool cut = false;           // the phase's step is cut short (KeyboardInterrupt)
};

// The table's row for Ctrl+C number `press` (1: the first of the run) in `phase`.
CtrlCAction ctrl_c_action(EndPhase phase, int press);

// The one owner of a run's end: counts the Ctrl+C presses from the end of
// the tests on and does what the table says for each, in the phase the run
// is in. A test loop that Ctrl+C ended counts as the first press.
class RunEnd {
public:
    // Said when the table tells the workers to stop, and when the report is dropped.
    std::function<void()> tell_workers;
    std::function<void()> say_no_report;

    // The test loop has ended; `interrupted`: it was interrupted, `by_own_ctrl_c`:
    // by this process's own Ctrl+C (not one a pytest-xdist worker took).
    void loop_ended(bool interrupted, bool by_own_ctrl_c);

    // Runs `step` in `phase`, with this owner taking Ctrl+C meanwhile.
    // Returns false when a press cut the step short.
    bool run(EndPhase phase, const std::function<void()>& step);

    int presses() const { return presses_; }
    bool interrupted() const { return presses_ > 0; }
    bool report_wanted() const { return !report_dropped_; }

private:
    void press(EndPhase phase);

    int presses_ = 0;
    bool report_dropped_ = false;
};

// The folder of the working directory that the generator writes the report into.
inline constexpr const char* kReportFolder = "allure-html";

// --- report_files.cpp ------------------------------------------------------

// The opener script's file name for the results folder `alluredir`.
py::object open_allure_exec_name(py::handle alluredir);
// The previous report's history folder in the working directory, or None.
py::object get_allure_history_path();
// The report command `name` as found on PATH or, for an interpreter of a
// virtual environment started without activating it, beside the interpreter.
py::object report_command(py::object name);
// The results' history folder before the loop: a folder, absent, or (only
// without --keep-history) a link; anything else is a pytest.UsageError.
void check_history(py::handle history, bool keep_history);
// A results folder inside the report folder is a pytest.UsageError.
void check_results_outside_report(py::handle alluredir);
// Removes the results' history folder (said and left where it holds more
// than the generator's history files); pytest.UsageError when it cannot.
void remove_history(py::handle config, py::handle history);
// Copies the previous report's history into the results' history folder,
// never writing through a link.
void copy_history(py::handle source, py::handle destination);
// Writes the opener script `exec_name`, replacing a link in its place.
void write_opener(py::handle exec_name, py::handle alluredir, py::handle command, bool windows);

// --- housekeeping.cpp ------------------------------------------------------

// Says `text` on stderr now and keeps it for the terminal summary.
void note(py::handle config, const py::object& text);
// Writes one line below pytest's output at once (not kept for the summary).
void tell(py::handle config, const std::string& line);
// Text of a path for the core (its bytes on the file system).
std::string path_bytes(py::handle path);
// Only an xdist worker has `workerinput` on its config.
bool is_xdist_worker(py::handle config);

// --- workers.cpp -----------------------------------------------------------

// Whether the results folder `alluredir` holds a result of the test `nodeid`.
bool has_result_of(py::handle alluredir, const std::string& nodeid);
// Writes the Allure result of the test `nodeid`, broken with `message`, into `alluredir`.
void write_broken_test(py::handle alluredir, const std::string& nodeid, const std::string& message);

// How long the workers' sessions are waited for in all.
inline constexpr int kWorkerWaitSeconds = 30;

// The node manager of a pytest-xdist controller, or None.
py::object xdist_node_manager(py::handle config);

// The pytest-xdist controller's workers at the end of its run.
class WorkersEnd {
public:
    WorkersEnd(py::object config, py::object manager, py::object alluredir);

    // Tells every worker still running to stop at once, as the terminal's
    // Ctrl+C does (a worker that has taken Ctrl+C already takes no more).
    void tell_to_stop();
    // Waits until every worker has ended (or is down), at most
    // kWorkerWaitSeconds from the first call on, said after a second; then
    // stops those still running and writes each one's test broken into the
    // results, unless the worker wrote a result for it. `report_made`: whether
    // the report will hold them (for the line said).
    void wait_or_stop(bool report_made);
    // Stops every worker still running at once.
    void stop_now();
    // Ends the workers' processes as pytest-xdist does, and removes what the
    // stopped ones left in the temporary folder.
    void tear_down();

    int traverse(visitproc visit, void* arg) const;

private:
    py::object config_;
    py::object manager_;
    py::object alluredir_;
    double until_ = 0;
    bool told_ = false;
    std::vector<int> stopped_;
};

// On a pytest-xdist controller, from the session's start until its workers
// have ended: SIGTERM and SIGHUP (where their default stands) are passed on to
// the workers, and the run ends by the signal once the workers' processes
// and those they started (their figure pools) have ended, at most 10 s later.
void end_run_with_workers(py::handle config);
// Their default handling back, once the workers have ended.
void end_run_alone();

// In a pytest-xdist worker: a Ctrl+C that its controller passes on is not
// taken when the worker has taken one already (from the terminal).
void take_controller_ctrl_c_once();
// Puts that filter back below a SIGINT handler that Python has set since.
void keep_controller_ctrl_c_filter();

// On the controller: a test whose worker crashed (pytest-xdist's report of
// it) goes into the results as broken, with pytest-xdist's text.
void note_crashed_test(py::handle config, py::handle report);

}  // namespace korvane::pytest_plugin
