// korvane.tools: the `korvane-allure` command. It hands its arguments to the
// Allure 2 report generator, found where the environment variable
// KORVANE_ALLURE_GENERATOR points, in an npm install of the user's project
// (node_modules or tools/node_modules of the working directory or a parent),
// in korvane's own checkout (tools/node_modules, made by scripts/setup), or on
// PATH, and always runs it with ALLURE_NO_ANALYTICS=true. The generator runs
// as a child that this command answers for: the signals that end the command
// end the generator (its Java server included), and on Linux it dies with the
// command. A `generate` reads results folders that must be there and hold test
// results (the generator makes an empty report of a typo), writes into one
// report folder at a time, and is checked afterwards: the generator says
// "successfully generated" also for a report that lost tests, or that it
// never wrote, so the report must be new and its test cases are counted
// against the results. With --clean, which empties the report folder first,
// the report is generated beside the folder the file system finds (however it
// is spelt, and where a link points) and replaces it only once it is whole.
#include <pybind11/pybind11.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "core/child_process.hpp"
#include "core/report_folder.hpp"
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
void say(const py::object& sys, const py::object& os, const std::string& line) {
    std::string text = line + "\n";
#ifndef _WIN32
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    if (core::starts_mid_line(STDERR_FILENO)) text.insert(0, "\n");
#endif
    sys.attr("stderr").attr("write")(os.attr("fsdecode")(py::bytes(text)));
    sys.attr("stderr").attr("flush")();
#ifndef _WIN32
    core::note_written(STDERR_FILENO, text);
#endif
}

std::size_t result_files(const std::vector<std::string>& folders) {
    std::size_t results = 0;
    for (const std::string& folder : folders) results += core::count_result_files(folder);
    return results;
}

// Exit status of a finished `generate`: the generator's own when it failed,
// 1 when the report is not new or holds fewer test cases than the results.
int checked_generate(const py::object& sys, const py::object& os, int status,
                     const core::GenerateTarget& target, const core::ReportStamp& before) {
    const std::optional<std::string> problem = core::generated_report_problem(
        "korvane-allure", status, target.report_dir, before, result_files(target.results_dirs),
        core::quoted_folders(target.results_dirs));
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
#ifndef _WIN32
    // Whoever started this command may have blocked the signal (a test run
    // does, so that nothing interrupts the interpreter's start).
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
#endif
    // A signal whose default is not to end the process: the shell's status.
    return py::int_(128 + number);
}

#ifndef _WIN32

namespace fs = std::filesystem;
constexpr std::string_view kWho = "korvane-allure";

// How this process ends after a forwarded signal: Ctrl+C with the shell's
// status for it (130), any other signal by that signal.
py::object end_as_interrupted(const py::object& os, int number) {
    if (number == SIGINT) return py::int_(128 + SIGINT);
    return end_by_signal(os, number);
}

// What one run of the command has at hand: the forwarded signals held from
// its start (also those that came while the interpreter started) and the
// test run that started it, if any.
struct Command {
    py::object sys;
    py::object os;
    core::HeldSignals& held;
    std::optional<core::ProcessWatch>& run;
};

std::string filesystem_reason(const fs::filesystem_error& error) {
    std::string reason = error.code().message();
    if (!error.path1().empty()) reason += " ('" + error.path1().string() + "')";
    return reason;
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Starts the generator with its output relayed (when `relay_to` is given, the
// generator's own name for the folder it writes is `written_to`) and waits
// for it under supervision. Nothing when it could not be started (said).
std::optional<core::ChildEnd> run_child(const Command& command, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, int death_signal,
                                        const std::optional<std::pair<std::string, std::string>>& relay_to) {
    const core::Started started =
        core::start_child(argv, env, command.held, relay_to.has_value(), death_signal);
    std::optional<core::OutputRelay> relay;
    if (started.output >= 0) {
        relay.emplace(started.output, STDOUT_FILENO, relay_to->first, relay_to->second);
    }
    if (started.failure) {
        say(command.sys, command.os,
            "korvane-allure: the report generator '" + argv[0] + "' could not be started: " +
                std::error_code(started.failure->error, std::generic_category()).message());
        return std::nullopt;
    }
    const auto say_wait = [&command](std::chrono::seconds left) {
        py::gil_scoped_acquire locked;
        try {
            say(command.sys, command.os,
                core::ending_wait_message(kWho, "the report generator", static_cast<int>(left.count())));
        } catch (py::error_already_set&) {
            // A line that cannot be written does not end the supervision.
        }
    };
    py::gil_scoped_release unlocked;
    core::ChildEnd end = core::supervise_child(started.pid, command.held, std::chrono::seconds(3),
                                               command.run ? &*command.run : nullptr,
                                               relay ? &*relay : nullptr, say_wait);
    // A signal that came as the generator ended counts as well.
    if (!end.received) end.received = command.held.take();
    return end;
}

// Any command but a `generate` that writes a report folder: the report
// server (which, killed with this command, still removes its temporary
// report), help, version. Their output is relayed as well, so that a line
// the server writes after the terminal's "^C" starts a line of its own.
py::object run_plain(const Command& command, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
    if (const auto pending = command.held.take()) return end_as_interrupted(command.os, pending->number);
    const std::optional<core::ChildEnd> end = run_child(command, argv, env, SIGTERM, std::pair<std::string, std::string>{});
    if (!end) return py::int_(127);
    if (end->received) return end_as_interrupted(command.os, end->received->number);
    if (end->status < 0) return end_by_signal(command.os, -end->status);
    return py::int_(end->status);
}

// Waits until this command holds the report folder's lock, saying once that
// it waits. The signal that ended the wait, if one did.
std::optional<core::HeldSignals::Arrived> lock_report_folder(const Command& command,
                                                             core::ReportLock& lock,
                                                             const fs::path& folder,
                                                             std::string_view shown) {
    bool told = false;
    while (lock.try_lock(folder) == core::ReportLock::Attempt::busy) {
        if (!told) {
            say(command.sys, command.os,
                present(folder) ? core::waiting_for_generation_message(kWho, shown)
                                : core::new_folder_waiting_message(kWho, shown));
        }
        told = true;
        std::optional<core::HeldSignals::Arrived> arrived;
        {
            py::gil_scoped_release unlocked;
            arrived = core::wait_for_interruption(command.held, command.run ? &*command.run : nullptr,
                                                  std::chrono::milliseconds(200));
        }
        if (arrived) return arrived;
    }
    return std::nullopt;
}

// A `generate`: its results checked first, one generation at a time into the
// report folder, and with --clean the report made beside the folder (where
// it points, for a link) and moved into place when whole.
py::object run_generate(const Command& command, std::vector<std::string> argv,
                        const std::vector<std::string>& env, const core::GenerateTarget& target,
                        const fs::path& working_dir) {
    const py::object& sys = command.sys;
    const py::object& os = command.os;
    const std::string& shown = target.report_dir;
    const fs::path folder = core::physical_report_folder(shown, working_dir);
    const auto kept = [&](std::string_view what) {
        return core::report_kept_message(kWho, what, shown, present(folder));
    };
    const auto interrupted = [&](const core::HeldSignals::Arrived& arrived) {
        say(sys, os, kept(core::interrupted_text(arrived.number)));
        command.held.take();
        return end_as_interrupted(os, arrived.number);
    };
    if (const auto pending = command.held.take()) return interrupted(*pending);
    if (const std::optional<std::string> problem = core::report_folder_problem(folder)) {
        say(sys, os, core::report_folder_refused_message(kWho, shown, *problem));
        return py::int_(1);
    }

    // The results folders as the generator reads them, also once a report
    // folder that holds the working directory ("-o .") has been swapped.
    std::vector<std::string> results;
    for (const std::string& dir : target.results_dirs) {
        if (const auto problem = core::results_folder_problem(dir)) {
            say(sys, os, kept(core::results_folder_text(dir, *problem)));
            return py::int_(1);
        }
        // Replaced with the report, a results folder inside it would be lost.
        if (target.clean &&
            core::lies_within(core::physical_report_folder(dir, working_dir), folder)) {
            say(sys, os, kept(core::results_inside_report_text(dir)));
            return py::int_(1);
        }
        results.push_back(working_dir.empty() ? dir : (working_dir / dir).string());
    }
    bool any = false;
    for (const std::string& dir : results) any = any || core::holds_test_results(dir);
    if (!any) {
        say(sys, os, kept(core::no_test_results_text(target.results_dirs)));
        return py::int_(1);
    }

    core::ReportLock lock;
    std::optional<core::StagedReport> staged;
    if (target.clean) staged = core::staged_report(folder.string());
    for (;;) {
        if (const auto arrived = lock_report_folder(command, lock, folder, shown)) {
            return interrupted(*arrived);
        }
        if (!staged) break;
        try {
            core::recover_staged_report(*staged);
        } catch (const fs::filesystem_error& error) {
            say(sys, os, kept("the folder for the new report cannot be prepared: " +
                              filesystem_reason(error)));
            return py::int_(1);
        }
        // A previous report put back into place is locked as the folder.
        if (!lock.holds_parent() || !present(folder)) break;
    }
    // Figures that a test run killed before it drew them (kill -9) are
    // withdrawn from its results, as that run's next start would: the
    // generator would show them as empty attachments.
    for (const std::string& dir : results) {
        if (!core::holds_pending_figures(dir)) continue;
        py::object pool = py::module_::import("korvane.pytest_korvane.figure_pool");
        for (py::handle text :
             pool.attr("_settle_ended")(os.attr("fsdecode")(py::bytes(dir)), true)) {
            say(sys, os,
                "korvane-allure: " + py::bytes(os.attr("fsencode")(text)).cast<std::string>());
        }
    }
    const bool previous = present(folder);
    // --clean empties the folder, in place or once the new report has taken
    // its place: a report that cannot be removed is not replaced at all.
    if (target.clean && previous) {
        if (const std::optional<fs::path> part = core::unremovable_part(folder)) {
            const fs::path inside = part->lexically_relative(folder);
            say(sys, os,
                kept(core::unreplaceable_text(
                    inside.empty() || inside == "." ? fs::path(shown) : fs::path(shown) / inside)));
            return py::int_(1);
        }
    }
    if (staged) {
        bool beside = false;
        try {
            beside = core::make_staging_folder(*staged);
        } catch (const fs::filesystem_error& error) {
            say(sys, os, kept("the folder for the new report cannot be prepared: " +
                              filesystem_reason(error)));
            return py::int_(1);
        }
        if (!beside) {
            staged.reset();
            if (!previous) {
                say(sys, os, core::report_folder_not_made_message(kWho, shown));
                return py::int_(1);
            }
            say(sys, os, core::generated_in_place_message(kWho, shown));
        }
    }
    // The generator is told where it writes: beside the folder, or (in
    // place) the folder itself, so that a link stays a link.
    std::string written_to;
    if (staged) {
        written_to = staged->staging.string();
    } else if (target.clean) {
        written_to = folder.string();
    }
    if (!written_to.empty()) {
        if (target.report_dir_argument) {
            argv[*target.report_dir_argument + 1] = written_to;
        } else {
            argv.push_back("-o");
            argv.push_back(written_to);
        }
    }
    // Only what this generation made, or swapped out, is removed.
    std::string left_beside;
    const auto drop_staging = [&] {
        if (!staged) return;
        try {
            core::remove_set_aside(*staged);
        } catch (const fs::filesystem_error& error) {
            left_beside = filesystem_reason(error);
        }
    };
    if (const auto pending = command.held.take()) {
        drop_staging();
        return interrupted(*pending);
    }
    const core::ReportStamp before = staged ? core::ReportStamp() : core::report_summary_stamp(folder.string());
    // In place, the generator empties the folder in an order of its own.
    const std::vector<core::ListedFile> listed_before =
        staged ? std::vector<core::ListedFile>() : core::folder_listing(folder);
    const std::optional<core::ChildEnd> end =
        run_child(command, argv, env, SIGKILL, std::make_pair(written_to, shown));
    if (!end) {
        drop_staging();
        return py::int_(127);
    }

    const std::size_t result_count = result_files(results);
    const std::string named = core::quoted_folders(target.results_dirs);
    std::string line;
    int status = 0;
    bool whole = false;
    if (staged) {
        const std::optional<std::string> problem =
            core::staged_report_problem(end->status, staged->staging, result_count, named);
        whole = !problem;
        // Without a previous report even an incomplete new one is better
        // than none; the line says what it lacks.
        if (!problem || (!previous && end->status == 0 && !end->received)) {
            try {
                // Locked from the moment it is in place.
                lock.also_lock(staged->staging);
                if (present(staged->staging)) core::replace_report(*staged);
                drop_staging();
                if (!left_beside.empty()) {
                    line = core::previous_report_left_message(kWho, shown, left_beside);
                    status = 1;
                }
                if (problem) {
                    line = *core::report_problem_in(kWho, end->status, folder, shown,
                                                    core::ReportStamp(), result_count, named);
                    status = 1;
                }
            } catch (const fs::filesystem_error& error) {
                drop_staging();
                whole = false;
                line = kept("the new report could not be moved into place: " + filesystem_reason(error));
                status = 1;
            }
        } else {
            drop_staging();
            if (!end->received) {
                line = previous ? kept(*problem) : core::generator_status_message(kWho, end->status);
                status = end->status != 0 ? end->status : 1;
            }
        }
    } else {
        const std::optional<std::string> problem = core::report_problem_in(
            kWho, end->status, folder, shown, before, result_count, named);
        whole = !problem;
        if (problem && !end->received) {
            line = *problem;
            status = end->status != 0 ? end->status : 1;
        }
    }
    // A signal during the generation, or as the report was moved into place:
    // the line says what the report folder holds now.
    std::optional<core::HeldSignals::Arrived> arrived = end->received;
    if (!arrived) arrived = command.held.take();
    if (arrived && line.empty()) {
        const std::string what = core::interrupted_text(arrived->number);
        if (whole) {
            line = core::new_report_kept_message(kWho, what, shown);
        } else if (staged || (previous && core::folder_listing(folder) == listed_before)) {
            line = kept(what);
        } else {
            line = core::report_incomplete_message(kWho, what, shown);
        }
    }
    if (!line.empty()) say(sys, os, line);
    if (arrived) {
        command.held.take();
        return end_as_interrupted(os, arrived->number);
    }
    if (status < 0) return end_by_signal(os, -status);
    return py::int_(status);
}

#endif  // _WIN32

#ifndef _WIN32
using Held = core::HeldSignals;
#else
struct Held {};
#endif

py::object command_line(Held& held) {
    py::object os = py::module_::import("os");
    py::object sys = py::module_::import("sys");
    py::object environ = os.attr("environ");
    const bool windows = py::str(sys.attr("platform")).attr("startswith")("win").cast<bool>();
    const std::string from_env = environment_value(environ, core::kGeneratorEnvVariable);
    if (const std::optional<std::string> problem = core::generator_variable_problem(from_env)) {
        say(sys, os, *problem);
        return py::int_(1);
    }
    const std::string cwd = working_directory(os);
    const std::optional<std::string> generator = core::find_generator(
        from_env, cwd, project_root(), environment_value(environ, "PATH"),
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
    std::optional<core::ProcessWatch> run;
    if (run_pid) run.emplace(*run_pid);
    const Command command{sys, os, held, run};
    if (!target) return run_plain(command, argv, env_entries);
    return run_generate(command, argv, env_entries, *target, std::filesystem::path(cwd));
#else
    (void)held;
    return py::int_(1);
#endif
}

py::object korvane_allure() {
    // From here on a forwarded signal waits to be taken, also one that came
    // while the interpreter started (a test run starts this command with
    // them blocked, so that nothing interrupts the start).
    Held held;
    py::object status = command_line(held);
#ifndef _WIN32
    if (const auto late = held.take()) return end_as_interrupted(py::module_::import("os"), late->number);
#endif
    return status;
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
                   "KORVANE_ALLURE_GENERATOR names no executable file, when a results folder of a "
                   "`generate` is missing, not a folder or unreadable or none holds test results "
                   "(the generator is then not run), or when a `generate` wrote no new report or "
                   "one that holds fewer test cases than its results folders hold test results. A "
                   "`generate --clean` also refuses, with one line and status 1 and before "
                   "anything is written, a report folder that is no folder (a file, a loop of "
                   "links), a results folder inside the report folder, and a previous report that "
                   "this user may not remove (a folder in it that is not writable); the previous "
                   "report is then left as it was. Figures that a test run left undrawn in its "
                   "results (its figure pool's '.pending' markers of processes that have ended) "
                   "are withdrawn from them first, with one line. One `generate` at a time writes "
                   "into a report folder; another waits for it and says so in one line. A "
                   "`generate --clean` writes the report into a hidden folder beside its report "
                   "folder (the folder the file system finds, however it is spelt; for a link, the "
                   "folder it points to) and moves it into place only when it is whole; otherwise "
                   "the previous report is left as it was and one line on stderr says so. Where "
                   "the folder's parent is not writable the report is generated in place and one "
                   "line says so. The generator runs in a process group of its own; SIGINT, "
                   "SIGTERM, SIGHUP and SIGQUIT (passed on as SIGTERM) that reach this command, "
                   "also while it started with them blocked, are passed on to it, and it is killed "
                   "when it has not ended 3 s later; the command then ends with status 130 "
                   "(SIGINT) or by that signal, after one line that says what the report folder "
                   "holds. A generator ended by a signal ends this process by the same signal. "
                   "When KORVANE_RUN_PID names a process (the test run that started the command), "
                   "the generator is ended as by SIGTERM once that process has ended."},
        []() { return korvane_allure(); });
}
