// korvane.tools: the `korvane-allure` command. It hands its arguments to the
// Allure 2 report generator, found where the environment variable
// KORVANE_ALLURE_GENERATOR points, in an npm install of the user's project
// (node_modules or tools/node_modules of the working directory or a parent),
// in korvane's own checkout (tools/node_modules, made by scripts/setup), or on
// PATH, and always runs it with ALLURE_NO_ANALYTICS=true. A `generate` is
// checked afterwards: the generator says "successfully generated" also for a
// report that lost tests, so the report's test cases are counted against the
// results.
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
// 1 when the report holds fewer test cases than the results hold.
int checked_generate(const py::object& sys, const py::object& os, int status,
                     const core::GenerateTarget& target) {
    const char* who = "korvane-allure";
    if (status != 0) {
        say(sys, os, core::generator_status_message(who, status));
        return status;
    }
    std::size_t results = 0;
    std::string named;
    for (const std::string& folder : target.results_dirs) {
        results += core::count_result_files(folder);
        named += (named.empty() ? "'" : ", '") + folder + "'";
    }
    const std::size_t cases = core::count_report_test_cases(target.report_dir);
    if (cases >= results) return 0;
    say(sys, os, core::report_shortfall_message(who, target.report_dir, cases, results, named));
    return 1;
}

py::object korvane_allure() {
    py::object os = py::module_::import("os");
    py::object sys = py::module_::import("sys");
    py::object environ = os.attr("environ");
    const bool windows = py::str(sys.attr("platform")).attr("startswith")("win").cast<bool>();
    const std::optional<std::string> generator = core::find_generator(
        environment_value(environ, core::kGeneratorEnvVariable), working_directory(os),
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
        const int status =
            py::module_::import("subprocess").attr("call")(command, "env"_a = env).cast<int>();
        if (!target) return py::int_(status);
        return py::int_(checked_generate(sys, os, status, *target));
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
                   "stderr, when no generator is installed or when a generated report holds "
                   "fewer test cases than its results folders hold test results."},
        []() { return korvane_allure(); });
}
