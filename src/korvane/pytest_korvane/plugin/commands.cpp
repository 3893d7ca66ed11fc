// Running the report commands for the housekeeping: each as an argument
// list without a shell, waited for while the signals that reach the run are
// passed on to the command's processes, the command's stderr passed through
// a line at a time; and the terminal handed over to a command.
#include <pybind11/pybind11.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process_tree.hpp"
#include "core/report_texts.hpp"
#include "plugin.hpp"

#ifndef _WIN32
#include <signal.h>

#include "core/child_process.hpp"
#endif

namespace korvane::pytest_plugin {

namespace {

namespace core = korvane::core;

py::object start_failure(const py::list& command, const py::error_already_set& error) {
    return py::str("korvane: {} could not be started: {}")
        .format(command[0], os_error_reason(error));
}

// The command that the run waits for now, and a signal that ends the run
// meanwhile (SIGTERM, SIGHUP): the handler that waiting puts in place passes
// the signal on to the command's processes and records it; once they have
// ended, the run ends by it.
int g_waited_pid = 0;
int g_ending_signal = 0;
#ifdef SIGHUP
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};
constexpr int kKillSignal = SIGKILL;
#else
constexpr int kEndingSignals[] = {SIGTERM};
constexpr int kKillSignal = SIGTERM;
#endif

#ifndef _WIN32
// While it lives, the ending signals wait as pending: one that comes as a
// command starts is taken by the handler that passes it on, once that is in
// place, instead of ending the run with the command left running.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int number : kEndingSignals) sigaddset(&ending, number);
        pthread_sigmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeld() { release(); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

    void release() {
        if (!held_) return;
        held_ = false;
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }

private:
    sigset_t before_;
    bool held_ = true;
};
#endif

// Every process of the waited command seen since a signal told the run to
// end. A process whose parent ends is no longer found below the command (the
// opener's shell ends at once, the report server it started a moment later),
// so each is remembered while the command still holds it.
std::vector<core::ProcessIdentity> g_command_tree;

// How long the processes of a command that was told to end may take before
// they are killed: korvane-allure gives its generator 3 s.
constexpr std::chrono::seconds kEndingGrace{10};

// How often a wait looks again: while the run ends, at once; else it only
// bounds how late a signal's handler changes how the wait goes on.
constexpr double kEndingPoll = 0.02;
constexpr double kPoll = 0.1;

// Ctrl+C came: a terminal echoed "^C" where its cursor was, so the next line
// written there must start a line of its own.
bool g_after_keyboard_signal = false;
// The KeyboardInterrupt that run_command raised once its command had ended,
// which it has already counted for the echo.
bool g_interrupt_raised_by_command = false;

// The signals a command gets at their default handling: the keyboard's, which
// the run may ignore while the command runs, and those that the interpreter
// ignores and a command expects at their default (as subprocess gives them).
py::list default_handled(const py::object& signal) {
    py::list numbers;
    for (const char* name : {"SIGINT", "SIGQUIT", "SIGPIPE", "SIGXFSZ"}) {
        if (py::hasattr(signal, name)) numbers.append(signal.attr(name));
    }
    return numbers;
}

// The signals a command is started with blocked: a signal that comes while
// korvane-allure's interpreter starts would end it with a fatal error; held
// back, it waits until the command holds its signals and takes it.
py::object start_up_mask(const py::object& signal) {
    py::object mask = signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), py::list());
    for (const char* name : {"SIGINT", "SIGQUIT", "SIGTERM", "SIGHUP"}) {
        if (py::hasattr(signal, name)) mask.attr("add")(signal.attr(name));
    }
    return mask;
}

}  // namespace

void keyboard_interrupt_caught() {
    if (!g_interrupt_raised_by_command) g_after_keyboard_signal = true;
    g_interrupt_raised_by_command = false;
}

void start_line_after_keyboard_signal(py::handle stream) {
    if (!g_after_keyboard_signal) return;
    g_after_keyboard_signal = false;
#ifndef _WIN32
    py::object sys = g_module.global("sys");
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    int fd = -1;
    try {
        fd = stream.attr("fileno")().cast<int>();
    } catch (py::error_already_set& error) {
        // A stream without a file behind it: no terminal echoed into it.
        if (!error.matches(PyExc_Exception)) throw;
        return;
    }
    core::note_keyboard_signal();
    if (core::starts_mid_line(fd)) {
        stream.attr("write")("\n");
        stream.attr("flush")();
        core::note_written(fd, "\n");
    }
#else
    (void)stream;
#endif
}

CommandEnd run_command(const py::list& command, std::string_view what, bool pipe_stderr) {
    CommandEnd end;
    py::object os = g_module.global("os");
    py::object signal = py::module_::import("signal");
    if (!py::hasattr(os, "posix_spawnp")) {
        // Windows: the console's Ctrl+C and the command's own output as they are.
        try {
            end.status = g_module.global("subprocess").attr("run")(command).attr("returncode");
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            end.failure = start_failure(command, error);
        }
        return end;
    }
    py::object sys = g_module.global("sys");
    py::object read_end = py::none();
    py::object write_end = py::none();
    py::dict options;
    options["setsigdef"] = default_handled(signal);
    options["setsigmask"] = start_up_mask(signal);
    if (pipe_stderr) {
        py::tuple ends = os.attr("pipe")();
        read_end = ends[0];
        write_end = ends[1];
        options["file_actions"] =
            py::make_tuple(py::make_tuple(os.attr("POSIX_SPAWN_DUP2"), write_end, 2));
    }
    const auto close_pipe = [&](py::object& fd) {
        if (!fd.is_none()) os.attr("close")(fd);
        fd = py::none();
    };
#ifndef _WIN32
    EndingSignalsHeld held_while_starting;
#endif
    py::object pid;
    try {
        // korvane-allure ends its generator when this process ends, also
        // when it is killed and can pass nothing on.
        py::dict environment(os.attr("environ"));
        environment[py::str(std::string(core::kRunPidEnvVariable))] = py::str(os.attr("getpid")());
        pid = os.attr("posix_spawnp")(command[0], command, environment, **options);
    } catch (py::error_already_set& error) {
        close_pipe(write_end);
        close_pipe(read_end);
        if (!error.matches(PyExc_OSError)) throw;
        end.failure = start_failure(command, error);
        return end;
    }
    close_pipe(write_end);

    g_waited_pid = pid.cast<int>();
    g_ending_signal = 0;
    g_command_tree.clear();
    py::object pass_on_signal = pyglue::function(
        pyglue::Declaration{.name = "pass_on_ending_signal", .parameters = {"number", "frame"}},
        [](py::handle number, py::handle) {
            g_ending_signal = number.cast<int>();
            core::add_process_tree(g_command_tree, g_waited_pid);
            core::signal_processes(g_command_tree, g_ending_signal, true);
        });
    std::vector<std::pair<py::object, py::object>> previous;
    const auto restore = [&] {
        for (auto& [number, handler] : previous) {
            signal.attr("signal")(number, handler.is_none() ? signal.attr("SIG_DFL") : handler);
        }
        previous.clear();
    };
    for (int number : kEndingSignals) {
        try {
            previous.emplace_back(py::int_(number), signal.attr("signal")(number, pass_on_signal));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;  // not the main thread
        }
    }
#ifndef _WIN32
    held_while_starting.release();
#endif

    py::object stderr_stream = sys.attr("stderr");
    std::string partial;  // the stderr line not yet complete
    const auto pass_on = [&](const std::string& data, bool last) {
        partial += data;
        // The command's last line is passed on ended, also when it left it open.
        if (last && !partial.empty() && partial.back() != '\n') partial += '\n';
        std::size_t from = 0;
        for (std::size_t at; (at = partial.find('\n', from)) != std::string::npos; from = at + 1) {
            const std::string_view line(partial.data() + from, at - from);
            if (auto found = core::relayed_reason(line, "korvane-allure", "korvane")) {
                end.reason = std::move(found);
            }
        }
        const std::string whole = partial.substr(0, from);
        partial.erase(0, from);
        if (whole.empty()) return;
        // The command cannot tell that its stderr, a pipe, ends up on a
        // terminal that echoed Ctrl+C.
        start_line_after_keyboard_signal(stderr_stream);
        stderr_stream.attr("write")(py::bytes(whole).attr("decode")("utf-8", "replace"));
        stderr_stream.attr("flush")();
    };

    // Every wait is bounded, so that a signal's handler, which runs while a
    // wait is under way, changes how it goes on within a moment.
    py::object select = py::module_::import("select").attr("select");
    py::object sleep = py::module_::import("time").attr("sleep");
    const py::object no_hang = os.attr("WNOHANG");
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> kill_at;
    bool killed = false;
    bool told = false;
    int interrupts = 0;
    std::optional<py::error_already_set> pending;  // the first error while waiting
    py::object waited = py::none();
    try {
        while (true) {
            try {
                // time.sleep, select and waitpid run the signals' handlers
                // only when a signal interrupts them: one that came while
                // this loop ran between them would wait for the next Python
                // code, which this loop never runs, and the signal would be
                // lost (the run waiting on a report server told nothing).
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                const double poll = g_ending_signal != 0 ? kEndingPoll : kPoll;
                if (g_ending_signal != 0) {
                    // The command's processes may start others before they end.
                    if (waited.is_none()) core::add_process_tree(g_command_tree, g_waited_pid);
                    if (!kill_at) kill_at = Clock::now() + kEndingGrace;
                    const auto now = Clock::now();
                    if (!killed && now >= *kill_at) {
                        core::signal_processes(g_command_tree, kKillSignal);
                        killed = true;
                    }
                    if (!killed && !told && now >= *kill_at - kEndingGrace + core::kUnsaidWait) {
                        told = true;
                        const auto left = std::chrono::ceil<std::chrono::seconds>(*kill_at - now);
                        start_line_after_keyboard_signal(stderr_stream);
                        stderr_stream.attr("write")(from_utf8(core::ending_wait_message(
                            "korvane", what, static_cast<int>(left.count())) + "\n"));
                        stderr_stream.attr("flush")();
                    }
                }
                if (!read_end.is_none()) {
                    py::object ready = select(py::make_tuple(read_end), py::tuple(), py::tuple(),
                                              poll)[py::int_(0)];
                    if (!pyglue::truthy(ready)) continue;
                    py::bytes data = os.attr("read")(read_end, 65536);
                    std::string text = data;
                    if (text.empty()) {
                        close_pipe(read_end);
                    } else {
                        pass_on(text, false);
                    }
                    continue;
                }
                if (waited.is_none()) {
                    py::object found = os.attr("waitpid")(pid, no_hang);
                    if (found[py::int_(0)].cast<int>() != 0) {
                        waited = found;
                    } else {
                        sleep(poll);
                    }
                    continue;
                }
                // Told to end: the processes that the command started end
                // before the run does, also those that outlive the command.
                if (g_ending_signal == 0 || !core::any_running(g_command_tree)) break;
                sleep(poll);
            } catch (py::error_already_set& error) {
                if (error.matches(PyExc_OSError) && !read_end.is_none()) {
                    close_pipe(read_end);
                    continue;
                }
                if (!error.matches(PyExc_KeyboardInterrupt)) throw;
                g_after_keyboard_signal = true;
                ++interrupts;
                if (waited.is_none()) {
                    if (interrupts == 2) core::signal_process_tree(g_waited_pid, SIGINT);
                    if (interrupts >= 3) core::signal_process_tree(g_waited_pid, kKillSignal);
                }
                if (!pending) pending.emplace(std::move(error));
            }
        }
    } catch (...) {
        close_pipe(read_end);
        g_waited_pid = 0;
        restore();
        throw;
    }
    pass_on(std::string(), true);
    g_waited_pid = 0;
    restore();
    end.status = os.attr("waitstatus_to_exitcode")(waited[py::int_(1)]);
    if (g_ending_signal != 0) {
        // The run was told to end: it ends by that signal, as it would have
        // without a command to look after.
        const int number = g_ending_signal;
        g_ending_signal = 0;
        g_command_tree.clear();
        end_run_by_signal(number);
    }
    if (pending) {
        g_interrupt_raised_by_command = true;
        throw std::move(*pending);
    }
    return end;
}

// As the C library's system() waits: the script gets the default handling of
// SIGINT and SIGQUIT, which the run ignores meanwhile.
CommandEnd run_in_foreground(const py::list& command, std::string_view what) {
    py::object signal = py::module_::import("signal");
    const py::tuple ignored = py::make_tuple(signal.attr("SIGINT"), signal.attr("SIGQUIT"));
    std::vector<std::pair<py::object, py::object>> previous;
    const auto restore = [&previous, &signal] {
        for (auto& [number, handler] : previous) {
            // None: a handler that Python did not set; the default is the
            // nearest it can put back.
            signal.attr("signal")(number,
                                  handler.is_none() ? signal.attr("SIG_DFL") : handler);
        }
    };
    try {
        for (py::handle number : ignored) {
            try {
                py::object handler = signal.attr("signal")(number, signal.attr("SIG_IGN"));
                previous.emplace_back(py::reinterpret_borrow<py::object>(number), handler);
            } catch (py::error_already_set& error) {
                // Not the main thread: signals are left as they are.
                if (!error.matches(PyExc_ValueError)) throw;
            }
        }
        CommandEnd end = run_command(command, what, false);
        restore();
        return end;
    } catch (...) {
        restore();
        throw;
    }
}

bool end_terminal_line(py::handle config) {
    bool ended = false;
    py::object terminal =
        config.attr("pluginmanager").attr("get_plugin")("terminalreporter");
    if (!terminal.is_none()) {
        py::object path = pyglue::getattr_or_null(terminal, py::str("currentfspath"));
        ended = path && pyglue::truthy(path);
        terminal.attr("ensure_newline")();
        // ensure_newline knows only the lines that begin with a test file's
        // name: -q's progress, and xdist's, end without a line break.
        py::object writer = pyglue::getattr_or_null(terminal, py::str("_tw"));
        py::object width =
            writer ? pyglue::getattr_or_null(writer, py::str("width_of_current_line")) : py::object();
        if (width && pyglue::truthy(width)) {
            terminal.attr("write_line")("");
            ended = true;
        }
        terminal.attr("flush")();
    }
    py::object sys = g_module.global("sys");
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    return ended;
}

}  // namespace korvane::pytest_plugin
