// korvane.tools: the `korvane-allure` command. It hands its arguments to the
// Allure 2 report generator, found where the environment variable
// KORVANE_ALLURE_GENERATOR points, in an npm install of the user's project
// (node_modules or tools/node_modules of the working directory or a parent),
// in korvane's own checkout (tools/node_modules, made by scripts/setup), or on
// PATH, and always runs it with ALLURE_NO_ANALYTICS=true. A `generate` is
// checked afterwards: the generator says "successfully generated" also for a
// report that lost tests, or that it never wrote, so the report must be new
// and its test cases are counted against the results.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "core/report_texts.hpp"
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

void say(const py::object& sys, const py::object& os, const std::string& line) {
    py::object text = os.attr("fsdecode")(py::bytes(line + "\n"));
    sys.attr("stderr").attr("write")(text);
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
        sys.attr("stderr").attr("write")(py::str(core::generator_missing_message() + "\n"));
        return py::int_(1);
    }
    py::list command;
    command.append(os.attr("fsdecode")(py::bytes(*generator)));
    std::vector<std::string> given_bytes;
    py::list given = sys.attr("argv");
    for (std::size_t i = 1; i < given.size(); ++i) {
        command.append(given[i]);
        given_bytes.push_back(py::bytes(os.attr("fsencode")(given[i])).cast<std::string>());
    }
    py::dict env = py::dict(environ);
    env["ALLURE_NO_ANALYTICS"] = "true";
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    const std::optional<core::GenerateTarget> target = core::generate_target(given_bytes);
    if (windows || target) {
        const core::ReportStamp before =
            target ? core::report_summary_stamp(target->report_dir) : core::ReportStamp();
        const int status =
            py::module_::import("subprocess").attr("call")(command, "env"_a = env).cast<int>();
        const int checked = target ? checked_generate(sys, os, status, *target, before) : status;
        if (checked < 0 && !windows) return end_by_signal(os, -checked);
        return py::int_(checked);
    }
    // The generator takes this process's place, so signals (Ctrl+C on
    // `serve`) and the exit status are its own.
    os.attr("execve")(command[0], command, env);
    return py::int_(0);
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
                   "with ALLURE_NO_ANALYTICS=true. Returns the exit status; 1, with one line on "
                   "stderr, when no generator is installed, when KORVANE_ALLURE_GENERATOR names "
                   "no executable file, or when a `generate` wrote no new report or one that "
                   "holds fewer test cases than its results folders hold test results. A "
                   "generator ended by a signal ends this process by the same signal."},
        []() { return korvane_allure(); });
}
