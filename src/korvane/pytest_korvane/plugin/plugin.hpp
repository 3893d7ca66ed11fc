// Shared by the sources of the compiled module korvane.pytest_korvane.plugin,
// korvane's main pytest plugin: the module, the text helpers between Python
// and the core, and each source's register_* function.
//
// The sources:
//   module.cpp           the module table: imports, then each source's
//                        register_* function in order of definition
//   options.cpp          the command-line options; configuring the run and
//                        undoing it
//   instrumentation.cpp  PytestKorvane: the companion HIL and test interfaces
//                        wrapped in Allure steps and plots
//   assertions.cpp       the assertion hooks, the test_info fixture and the
//                        collection filter around the runner file
//   housekeeping.cpp     the Allure report around the test loop
//   report_files.cpp     the report's files before the loop: opener script,
//                        the results' history folder
//   run_end.cpp          the one owner of the run's end: what Ctrl+C means
//                        in each phase once the tests have run
//   workers.cpp          the end of the pytest-xdist controller's workers
//   commands.cpp         running the report's commands: signals passed on
//                        while they run, their stderr passed through
//
// Hooks and the fixture are declared as hooks (pyglue/functions.hpp) so that
// pluggy and pytest see Python functions; every body reads the module's names
// (os, sys, korvane, step, ...) when it runs, so a replacement assigned on the
// module takes effect at once.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace korvane::pytest_plugin {

namespace py = pybind11;

extern pyglue::ModuleRef g_module;

// Runs `action` (a callable without arguments) now when one of `modules` is
// loaded already, else right after the first of them is imported
// (pyglue/import_watch.hpp).
void after_import(std::vector<std::string> modules, py::object action);

// Text in and out of the core exactly, lone surrogates of file names included.
std::string to_utf8(py::handle text);
py::str from_utf8(const std::string& text);

// "{}".format(value) as text for the core.
std::string formatted(py::handle value);

bool on_windows();

// The reason an OSError gives (its strerror, or its text when it has none).
py::object os_error_reason(const py::error_already_set& error);

// `korvane.<path>` walked from the module's `korvane` now.
py::object companion(std::initializer_list<const char*> path);

// How a report command that the housekeeping ran (commands.cpp) ended.
struct CommandEnd {
    py::object status = py::none();  // as subprocess gives it; None: not started
    // Why it could not be started (one line), or None.
    py::object failure = py::none();
    // The reason that the command's last line of its own on stderr gave.
    std::optional<std::string> reason;
};

// Runs a command (an argument list, no shell) and waits for it, its SIGINT
// and SIGQUIT at their default handling, started with SIGINT, SIGQUIT,
// SIGTERM and SIGHUP blocked (korvane-allure takes them once it holds its
// signals). With `pipe_stderr`, its stderr passes through this process, and
// its own last reason line is kept. Ctrl+C while it runs reaches the command
// from the terminal as well: the command is waited for, and then
// KeyboardInterrupt goes on; a second Ctrl+C is passed on to the command's
// processes, a third ends them (SIGKILL). SIGTERM or SIGHUP is passed on to
// the command's processes; once every one of them has ended (also those that
// outlive the command; those left 10 s later are killed), the run ends by the
// same signal; a wait for them longer than a second is said, with `what`
// naming the command ("korvane-allure").
CommandEnd run_command(const py::list& command, std::string_view what, bool pipe_stderr);

// Runs the opener script as the C library's system() does: meanwhile the run
// ignores SIGINT and SIGQUIT, so that Ctrl+C stops the report server and not
// the run.
CommandEnd run_in_foreground(const py::list& command, std::string_view what);

// Ends the run by signal `number`, as it would have ended without korvane in
// the way: what was written is flushed, the figure pool's folder of this
// process is removed (the signal skips the exit handlers that would remove
// it), and the signal is sent again at its default handling. Raises
// SystemExit(128 + number) where the signal does not end the process.
[[noreturn]] void end_run_by_signal(int number);

// Starts pytest's next output on a line of its own, and hands over what this
// process has written before a command writes to the same terminal. Returns
// whether pytest's last line was left open (and is now ended).
bool end_terminal_line(py::handle config);

// Ctrl+C reached the run (a KeyboardInterrupt was caught): the terminal may
// have echoed "^C" where its cursor was. One that run_command raised once its
// command had ended is counted already.
void keyboard_interrupt_caught();

// Once after Ctrl+C reached the run, before this process writes to `stream`
// (a text stream): ends the line that the terminal's echo ("^C") left open
// when the stream is a terminal that echoes such keys, or a file that ends
// inside a line.
void start_line_after_keyboard_signal(py::handle stream);

// Each source's part of the module, in the order the module binds them.
void register_options(py::module_& m);          // pytest_addoption
void register_assertion_hooks(py::module_& m);  // collection filter, assertions, test_info
void register_configure(py::module_& m);        // pytest_configure
void register_report_housekeeping(py::module_& m);
void register_unconfigure(py::module_& m);      // pytest_unconfigure
void register_instrumentation(py::module_& m);  // PytestKorvane

}  // namespace korvane::pytest_plugin
