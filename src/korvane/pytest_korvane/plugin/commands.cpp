// Running the report commands for the housekeeping: each as an argument
// list without a shell, waited for while the signals that reach the run are
// passed on to the command's processes, the command's stderr passed through
// a line at a time; and the terminal handed over to a command.
#include <pybind11/pybind11.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process_tree.hpp"
#include "core/report_texts.hpp"
#include "plugin.hpp"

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

}  // namespace

CommandEnd run_command(const py::list& command, bool pipe_stderr) {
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
    py::object read_end = py::none();
    py::object write_end = py::none();
    py::dict options;
    options["setsigdef"] = py::make_tuple(signal.attr("SIGINT"), signal.attr("SIGQUIT"));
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
    py::object pass_on_signal = pyglue::function(
        pyglue::Declaration{.name = "pass_on_ending_signal", .parameters = {"number", "frame"}},
        [](py::handle number, py::handle) {
            g_ending_signal = number.cast<int>();
            if (g_waited_pid > 0) core::signal_process_tree(g_waited_pid, g_ending_signal);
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

    py::object stderr_stream = g_module.global("sys").attr("stderr");
    std::string partial;  // the stderr line not yet complete
    const auto pass_on = [&](const std::string& data, bool last) {
        partial += data;
        std::size_t from = 0;
        for (std::size_t at; (at = partial.find('\n', from)) != std::string::npos; from = at + 1) {
            const std::string_view line(partial.data() + from, at - from);
            if (auto found = core::relayed_reason(line, "korvane-allure", "korvane")) {
                end.reason = std::move(found);
            }
        }
        std::string whole = partial.substr(0, from);
        partial.erase(0, from);
        if (last && !partial.empty()) {
            if (auto found = core::relayed_reason(partial, "korvane-allure", "korvane")) {
                end.reason = std::move(found);
            }
            whole += partial + "\n";
            partial.clear();
        }
        if (whole.empty()) return;
        stderr_stream.attr("write")(py::bytes(whole).attr("decode")("utf-8", "replace"));
        stderr_stream.attr("flush")();
    };

    int interrupts = 0;
    std::optional<py::error_already_set> pending;  // the first error while waiting
    py::object waited = py::none();
    try {
        while (waited.is_none()) {
            try {
                if (!read_end.is_none()) {
                    py::bytes data = os.attr("read")(read_end, 65536);
                    std::string text = data;
                    if (text.empty()) {
                        close_pipe(read_end);
                    } else {
                        pass_on(text, false);
                    }
                    continue;
                }
                waited = os.attr("waitpid")(pid, 0);
            } catch (py::error_already_set& error) {
                if (error.matches(PyExc_OSError) && !read_end.is_none()) {
                    close_pipe(read_end);
                    continue;
                }
                if (!error.matches(PyExc_KeyboardInterrupt)) throw;
                ++interrupts;
                if (interrupts == 2) core::signal_process_tree(g_waited_pid, SIGINT);
                if (interrupts >= 3) core::signal_process_tree(g_waited_pid, kKillSignal);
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
        py::object sys = g_module.global("sys");
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        signal.attr("signal")(number, signal.attr("SIG_DFL"));
        os.attr("kill")(os.attr("getpid")(), number);
        PyErr_SetObject(PyExc_SystemExit, py::int_(128 + number).ptr());
        throw py::error_already_set();
    }
    if (pending) throw std::move(*pending);
    return end;
}

// As the C library's system() waits: the script gets the default handling of
// SIGINT and SIGQUIT, which the run ignores meanwhile.
CommandEnd run_in_foreground(const py::list& command) {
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
        CommandEnd end = run_command(command, false);
        restore();
        return end;
    } catch (...) {
        restore();
        throw;
    }
}

void end_terminal_line(py::handle config) {
    py::object terminal =
        config.attr("pluginmanager").attr("get_plugin")("terminalreporter");
    if (!terminal.is_none()) {
        terminal.attr("ensure_newline")();
        // ensure_newline knows only the lines that begin with a test file's
        // name: -q's progress, and xdist's, end without a line break.
        py::object writer = pyglue::getattr_or_null(terminal, py::str("_tw"));
        py::object width =
            writer ? pyglue::getattr_or_null(writer, py::str("width_of_current_line")) : py::object();
        if (width && pyglue::truthy(width)) terminal.attr("write_line")("");
        terminal.attr("flush")();
    }
    py::object sys = g_module.global("sys");
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
}

}  // namespace korvane::pytest_plugin
