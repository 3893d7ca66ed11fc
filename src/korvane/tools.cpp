// korvane.tools: the `korvane-allure` command. It hands its arguments to the
// Allure 2 report generator, found where the environment variable
// KORVANE_ALLURE_GENERATOR points, in an npm install of the user's project
// (node_modules or tools/node_modules of the working directory or a parent),
// in korvane's own checkout (tools/node_modules, made by scripts/setup), or on
// PATH, and always runs it with ALLURE_NO_ANALYTICS=true. The generator runs
// as a child that this command answers for: the signals that end the command
// end the generator (its Java server included), and on Linux it dies with the
// command. A `generate` is checked afterwards: the generator says
// "successfully generated" also for a report that lost tests, or that it
// never wrote, so the report must be new and its test cases are counted
// against the results. With --clean, which empties the report folder first,
// the report is generated beside the previous one and replaces it only once
// it is whole.
#include <pybind11/pybind11.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/child_process.hpp"
#include "core/report_texts.hpp"
#include "core/staged_report.hpp"
#include "pyglue/functions.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace core = korvane::core;

namespace {

std::string environment_value(const py::object& environ, std::string_view name) {
    py::object value = environ.attr("get")(py::str(std::string(name)), "");
    return py::bytes(py::module_::import("os").attr("fsencode")(value)).cast<std::string>();
}

// The folder holding the package's source tree in a project checkout
// (src/korvane -> the project root); empty for an installed package.
std::string project_root() {
    py::object ospath = py::module_::import("os.path");
    py::object init = py::module_::import("korvane").attr("__file__");
    if (init.is_none()) return {};
    py::object root = ospath.attr("dirname")(
        ospath.attr("dirname")(ospath.attr("dirname")(ospath.attr("abspath")(init))));
    return py::bytes(py::module_::import("os").attr("fsencode")(root)).cast<std::string>();
}

// The working directory, or nothing when it is gone.
std::string working_directory(const py::object& os) {
    try {
        return py::bytes(os.attr("getcwdb")()).cast<std::string>();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return {};
    }
}

// One line on stderr, on a line of its own also when the generator's output
// (or the terminal's echo of Ctrl+C) left the cursor inside a line.
void say(const py::object& sys, const py::object& os, const std::string& line,
         bool after_keyboard_signal = false) {
    std::string text = line + "\n";
#ifndef _WIN32
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    if (core::starts_mid_line(2, after_keyboard_signal)) text.insert(0, "\n");
#else
    (void)after_keyboard_signal;
#endif
    sys.attr("stderr").attr("write")(os.attr("fsdecode")(py::bytes(text)));
    sys.attr("stderr").attr("flush")();
}

// Exit status of a finished `generate`: the generator's own when it failed,
// 1 when the report is not new or holds fewer test cases than the results.
int checked_generate(const py::object& sys, const py::object& os, int status,
                     const core::GenerateTarget& target, const core::ReportStamp& before) {
    std::size_t results = 0;
    std::string named;
    for (const std::string& folder : target.results_dirs) {
        results += core::count_result_files(folder);
        named += (named.empty() ? "'" : ", '") + folder + "'";
    }
    const std::optional<std::string> problem = core::generated_report_problem(
        "korvane-allure", status, target.report_dir, before, results, named);
    if (!problem) return 0;
    say(sys, os, *problem);
    return status != 0 ? status : 1;
}

// Ends this process by the signal that ended the generator, so that whoever
// runs `korvane-allure` sees that signal too, not an exit status; without
// a core file of its own (the generator's is the one that matters).
py::object end_by_signal(const py::object& os, int number) {
    py::object signal = py::module_::import("signal");
    py::object resource = py::module_::import("resource");
    py::object core_limit = resource.attr("getrlimit")(resource.attr("RLIMIT_CORE"));
    resource.attr("setrlimit")(resource.attr("RLIMIT_CORE"),
                               py::make_tuple(0, core_limit[py::int_(1)]));
    try {
        signal.attr("signal")(number, signal.attr("SIG_DFL"));
    } catch (py::error_already_set& error) {
        // SIGKILL and SIGSTOP take no handler; their default is what is left.
        if (!error.matches(PyExc_OSError)) throw;
    }
    os.attr("kill")(os.attr("getpid")(), number);
    // A signal whose default is not to end the process: the shell's status.
    return py::int_(128 + number);
}

#ifndef _WIN32

// How this process ends after a forwarded signal: Ctrl+C with the shell's
// status for it (130), any other signal by that signal.
py::object end_as_interrupted(const py::object& os, int number) {
    if (number == SIGINT) return py::int_(128 + SIGINT);
    return end_by_signal(os, number);
}

bool keyboard(const std::optional<core::HeldSignals::Arrived>& arrived) {
#ifdef SI_KERNEL
    return arrived && arrived->code == SI_KERNEL;
#else
    return false;
#endif
}

// A blocked report folder, or one whose leftovers cannot be cleared, is
// said in one line; the previous report stays as it is.
std::string filesystem_reason(const std::filesystem::filesystem_error& error) {
    std::string reason = error.code().message();
    if (!error.path1().empty()) reason += " ('" + error.path1().string() + "')";
    return reason;
}

// Runs the generator as a supervised child: Ctrl+C, Ctrl+\, a hang-up or a
// `kill` of this process reaches it and is waited out, so that no report
// server outlives the command. A `generate --clean` writes its report beside
// the previous one and replaces it only when the new one is whole.
py::object run_generator(const py::object& sys, const py::object& os,
                         std::vector<std::string> argv, const std::vector<std::string>& env,
                         const std::optional<core::GenerateTarget>& target,
                         std::optional<int> run_pid) {
    namespace fs = std::filesystem;
    std::optional<core::StagedReport> staged;
    bool previous = false;
    if (target && target->clean) {
        staged = core::staged_report(target->report_dir);
        std::error_code error;
        // A report folder that is a link is emptied where it points, as
        // the generator does; there is no "beside" to build it in.
        if (staged && fs::is_symlink(staged->target, error)) staged.reset();
    }
    if (staged) {
        try {
            core::recover_staged_report(*staged);
            std::error_code error;
            previous = fs::exists(fs::symlink_status(staged->target, error));
        } catch (const fs::filesystem_error& error) {
            say(sys, os, core::report_kept_message(
                             "korvane-allure",
                             "the folder for the new report cannot be prepared: " +
                                 filesystem_reason(error),
                             target->report_dir, true));
            return py::int_(1);
        }
        const std::string staging = staged->staging.string();
        if (target->report_dir_argument) {
            argv[*target->report_dir_argument + 1] = staging;
        } else {
            argv.push_back("-o");
            argv.push_back(staging);
        }
    }
    const core::ReportStamp before =
        target && !staged ? core::report_summary_stamp(target->report_dir) : core::ReportStamp();

    core::HeldSignals held;
    const core::Started started = core::start_child(argv, env, held, staged.has_value());
    // The generator names the folder it writes into; the user asked for
    // the report folder, which the new report becomes.
    std::optional<core::OutputRelay> relay;
    if (started.output >= 0) {
        relay.emplace(started.output, STDOUT_FILENO, staged->staging.string(), target->report_dir);
    }
    if (started.failure) {
        say(sys, os, "korvane-allure: the report generator '" + argv[0] +
                         "' could not be started: " +
                         std::error_code(started.failure->error, std::generic_category()).message());
        return py::int_(127);
    }
    core::ChildEnd end;
    {
        py::gil_scoped_release unlocked;
        end = core::supervise_child(started.pid, held, std::chrono::seconds(3), run_pid,
                                    relay ? &*relay : nullptr);
    }
    // A signal that came as the generator ended counts as well.
    if (!end.received) end.received = held.take();

    if (!staged) {
        int status = end.status;
        if (target) status = checked_generate(sys, os, status, *target, before);
        if (end.received) {
            held.take();
            return end_as_interrupted(os, end.received->number);
        }
        if (status < 0) return end_by_signal(os, -status);
        return py::int_(status);
    }

    std::error_code ignored;
    if (end.received) {
        fs::remove_all(staged->staging, ignored);
        say(sys, os,
            core::report_kept_message("korvane-allure", core::interrupted_text(end.received->number),
                                      target->report_dir, previous),
            keyboard(end.received));
        held.take();
        return end_as_interrupted(os, end.received->number);
    }
    std::size_t results = 0;
    std::string named;
    for (const std::string& folder : target->results_dirs) {
        results += core::count_result_files(folder);
        named += (named.empty() ? "'" : ", '") + folder + "'";
    }
    const std::optional<std::string> problem =
        core::staged_report_problem(end.status, staged->staging, results, named);
    int status = 0;
    if (!problem || (!previous && end.status == 0)) {
        // Without a previous report even an incomplete new one is better
        // than none; the check below says what it lacks.
        try {
            if (fs::exists(staged->staging)) core::replace_report(*staged);
            if (problem) status = checked_generate(sys, os, end.status, *target, core::ReportStamp());
        } catch (const fs::filesystem_error& error) {
            fs::remove_all(staged->staging, ignored);
            say(sys, os, core::report_kept_message(
                             "korvane-allure",
                             "the new report could not be moved into place: " +
                                 filesystem_reason(error),
                             target->report_dir, previous));
            status = 1;
        }
    } else {
        fs::remove_all(staged->staging, ignored);
        say(sys, os,
            previous ? core::report_kept_message("korvane-allure", *problem, target->report_dir, true)
                     : core::generator_status_message("korvane-allure", end.status));
        status = end.status != 0 ? end.status : 1;
    }
    // Ctrl+C while the report was moved into place: it is there, and the
    // command still ends as interrupted.
    if (const std::optional<core::HeldSignals::Arrived> late = held.take()) {
        return end_as_interrupted(os, late->number);
    }
    if (status < 0) return end_by_signal(os, -status);
    return py::int_(status);
}

#endif  // _WIN32

py::object korvane_allure() {
    py::object os = py::module_::import("os");
    py::object sys = py::module_::import("sys");
    py::object environ = os.attr("environ");
    const bool windows = py::str(sys.attr("platform")).attr("startswith")("win").cast<bool>();
    const std::string from_env = environment_value(environ, core::kGeneratorEnvVariable);
    if (const std::optional<std::string> problem = core::generator_variable_problem(from_env)) {
        say(sys, os, *problem);
        return py::int_(1);
    }
    const std::optional<std::string> generator = core::find_generator(
        from_env, working_directory(os),
        project_root(), environment_value(environ, "PATH"),
        os.attr("pathsep").cast<std::string>().at(0), windows);
    if (!generator) {
        say(sys, os, core::generator_missing_message());
        return py::int_(1);
    }
    std::vector<std::string> given_bytes;
    py::list given = sys.attr("argv");
    for (std::size_t i = 1; i < given.size(); ++i) {
        given_bytes.push_back(py::bytes(os.attr("fsencode")(given[i])).cast<std::string>());
    }
    py::dict env = py::dict(environ);
    env["ALLURE_NO_ANALYTICS"] = "true";
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    const std::optional<core::GenerateTarget> target = core::generate_target(given_bytes);
    if (windows) {
        py::list command;
        command.append(os.attr("fsdecode")(py::bytes(*generator)));
        for (std::size_t i = 1; i < given.size(); ++i) command.append(given[i]);
        const core::ReportStamp before =
            target ? core::report_summary_stamp(target->report_dir) : core::ReportStamp();
        const int status =
            py::module_::import("subprocess").attr("call")(command, "env"_a = env).cast<int>();
        return py::int_(target ? checked_generate(sys, os, status, *target, before) : status);
    }
#ifndef _WIN32
    std::vector<std::string> argv{*generator};
    argv.insert(argv.end(), given_bytes.begin(), given_bytes.end());
    const std::optional<int> run_pid =
        core::run_pid(environment_value(environ, core::kRunPidEnvVariable));
    // The run's process is this command's business only, not the generator's.
    env.attr("pop")(py::str(std::string(core::kRunPidEnvVariable)), py::none());
    std::vector<std::string> env_entries;
    for (const auto& [name, value] : env) {
        env_entries.push_back(py::bytes(os.attr("fsencode")(name)).cast<std::string>() + "=" +
                              py::bytes(os.attr("fsencode")(value)).cast<std::string>());
    }
    return run_generator(sys, os, argv, env_entries, target, run_pid);
#else
    return py::int_(1);
#endif
}

}  // namespace

PYBIND11_MODULE(tools, m) {
    m.doc() = "Command-line tools of korvane.";
    pyglue::def_function(
        m,
        pyglue::Declaration{
            .name = "korvane_allure",
            .doc = "Run the Allure 2 report generator with the command line's arguments (for "
                   "example `generate <results> --clean -o allure-html` or `serve <results>`), "
                   "with ALLURE_NO_ANALYTICS=true, and wait for it. Returns the exit status; 1, "
                   "with one line on stderr, when no generator is installed, when "
                   "KORVANE_ALLURE_GENERATOR names no executable file, or when a `generate` wrote "
                   "no new report or one that holds fewer test cases than its results folders "
                   "hold test results. A `generate --clean` writes the report into a hidden folder "
                   "beside its report folder and moves it into place only when it is whole; "
                   "otherwise the previous report is left as it was and one line on stderr says "
                   "so. The generator runs in a process group of its own; SIGINT, SIGTERM, SIGHUP "
                   "and SIGQUIT (passed on as SIGTERM) that reach this command are passed on to it, "
                   "and it is killed when it has not ended 3 s later; the command then ends with "
                   "status 130 (SIGINT) or by that signal. A generator ended by a signal ends this "
                   "process by the same signal. When KORVANE_RUN_PID names a process (the test run that "
                   "started the command), the generator is ended as by SIGTERM once that process "
                   "has ended."},
        []() { return korvane_allure(); });
}
