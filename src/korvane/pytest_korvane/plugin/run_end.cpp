// The one owner of a pytest run's end: what each event means in each phase
// after the tests have begun, stated once here. The hooks ask it (the loop's
// end, the workers' end, the figure pool's closing); the report commands
// (commands.cpp) carry out the rows of generating and serving.
//
// Ctrl+C presses are counted from the end of the tests on; a loop that Ctrl+C
// ended counts as the first. "The job" is pytest's process group (a terminal's
// key, a CI job's time limit, a closed terminal); "pytest" is pytest alone
// (an IDE's stop button, `timeout -s INT`).
//
// phase          | 1st Ctrl+C                | 2nd Ctrl+C              | 3rd Ctrl+C             | SIGTERM / SIGHUP              | worker down / hung     | child crashed
// ---------------+---------------------------+-------------------------+------------------------+-------------------------------+------------------------+------------------------
// tests running  | loop ends interrupted;    | (pytest's own)          | (pytest's own)         | the pool's folder removed,    | down: its test broken  | (the test's failure)
//                | workers told to stop at   |                         |                        | the run ends by the signal    | with pytest-xdist's    |
//                | once; report of the tests |                         |                        |                               | crash text             |
//                | that ran                  |                         |                        |                               |                        |
// workers ending | run interrupted; workers  | "no report" said at     | workers stopped at     | the run ends by the signal    | down: not waited for;  | -
//                | told to stop at once;     | once; workers finish    | once                   |                               | hung: stopped after    |
//                | report made               | their results           |                        |                               | 30 s, its test broken  |
//                |                           |                         |                        |                               | unless it wrote one    |
// pool closing   | run interrupted; figures  | "no report" said at     | figures not drawn yet  | the pool's folder removed,    | -                      | its figure left out,
//                | finished; report made     | once; figures finished  | left out               | the run ends by the signal    |                        | said
// generating     | reaches the generator     | passed on to the        | the generator killed   | passed on; once the generator | -                      | its failure said; the
//                | from the terminal; what   | generator               |                        | has ended, the pool's folder  |                        | previous report kept
//                | the report folder holds   |                         |                        | removed and the run ends by   |                        |
//                | is said                   |                         |                        | the signal                    |                        |
// serving        | stops the server only     | (as the first)          | (as the first)         | as generating                 | -                      | its status said
//
// A Ctrl+C that the controller passes on to a worker that has taken the
// terminal's already is not taken twice (workers.cpp).
#include "run_end.hpp"

#include <memory>

namespace korvane::pytest_plugin {

CtrlCAction ctrl_c_action(EndPhase phase, int press) {
    switch (phase) {
        case EndPhase::kTests:
            return {.tell_workers = true};
        case EndPhase::kWorkersEnding:
            if (press == 1) return {.tell_workers = true};
            if (press == 2) return {.drop_report = true};
            return {.cut = true};
        case EndPhase::kPoolClosing:
            if (press == 1) return {};
            if (press == 2) return {.drop_report = true};
            return {.cut = true};
        case EndPhase::kGenerating:
        case EndPhase::kServing:
            break;
    }
    return {.cut = true};
}

void RunEnd::loop_ended(bool interrupted, bool by_own_ctrl_c) {
    if (by_own_ctrl_c) {
        press(EndPhase::kTests);
    } else if (interrupted) {
        ++presses_;
    }
}

void RunEnd::press(EndPhase phase) {
    ++presses_;
    const CtrlCAction action = ctrl_c_action(phase, presses_);
    if (action.tell_workers && tell_workers) tell_workers();
    if (action.drop_report && !report_dropped_) {
        report_dropped_ = true;
        if (say_no_report) say_no_report();
    }
    if (action.cut) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

bool RunEnd::run(EndPhase phase, const std::function<void()>& step) {
    py::object signal = py::module_::import("signal");
    // Raised by the handler when a press cuts the step short, and seen by
    // the step's own code only then.
    py::object handler = pyglue::function(
        pyglue::Declaration{.name = "run_end_ctrl_c", .parameters = {"number", "frame"}},
        [this, phase](py::handle, py::handle) {
            keyboard_interrupt_caught();
            press(phase);
        });
    py::object previous;
    try {
        previous = signal.attr("signal")(signal.attr("SIGINT"), handler);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;  // not the main thread
        previous = py::object();
    }
    const auto restore = [&] {
        if (previous) {
            signal.attr("signal")(signal.attr("SIGINT"),
                                  previous.is_none() ? signal.attr("SIG_DFL") : previous);
            keep_controller_ctrl_c_filter();
        }
    };
    bool whole = true;
    try {
        step();
    } catch (py::error_already_set& error) {
        restore();
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        whole = false;
    } catch (...) {
        restore();
        throw;
    }
    if (whole) restore();
    return whole;
}

}  // namespace korvane::pytest_plugin
