// korvane.tools: the `korvane-allure` command. It hands its arguments to the
// Allure 2 report generator, found where the environment variable
// KORVANE_ALLURE_GENERATOR points, in the project's own npm install
// (tools/node_modules, made by scripts/setup), or on PATH, and always runs it
// with ALLURE_NO_ANALYTICS=true.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/report_texts.hpp"
#include "pyglue/functions.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace core = korvane::core;

namespace {

std::string environment_value(const py::object& environ, std::string_view name) {
    py::object value = environ.attr("get")(py::str(std::string(name)), "");
    return value.cast<std::string>();
}

// The folder holding the package's source tree in a project checkout
// (src/korvane -> the project root); empty for an installed package.
std::string project_root() {
    py::object ospath = py::module_::import("os.path");
    py::object init = py::module_::import("korvane").attr("__file__");
    if (init.is_none()) return {};
    py::object root = ospath.attr("dirname")(
        ospath.attr("dirname")(ospath.attr("dirname")(ospath.attr("abspath")(init))));
    return root.cast<std::string>();
}

py::object korvane_allure() {
    py::object os = py::module_::import("os");
    py::object sys = py::module_::import("sys");
    py::object environ = os.attr("environ");
    const bool windows = py::str(sys.attr("platform")).attr("startswith")("win").cast<bool>();
    const std::optional<std::string> generator = core::find_generator(
        environment_value(environ, core::kGeneratorEnvVariable), project_root(),
        environment_value(environ, "PATH"), os.attr("pathsep").cast<std::string>().at(0), windows);
    if (!generator) {
        sys.attr("stderr").attr("write")(py::str(core::generator_missing_message() + "\n"));
        return py::int_(1);
    }
    py::list command;
    command.append(py::str(*generator));
    py::list given = sys.attr("argv");
    for (std::size_t i = 1; i < given.size(); ++i) command.append(given[i]);
    py::dict env = py::dict(environ);
    env["ALLURE_NO_ANALYTICS"] = "true";
    sys.attr("stdout").attr("flush")();
    sys.attr("stderr").attr("flush")();
    if (windows) return py::module_::import("subprocess").attr("call")(command, "env"_a = env);
    // The generator takes this process's place, so signals (Ctrl+C on
    // `serve`) and the exit status are its own.
    os.attr("execve")(command[0], command, env);
    return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(tools, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Command-line tools of korvane.";
    pyglue::def_fast_function<0>(
        m,
        {"korvane_allure",
         {},
         {},
         false,
         false,
         "Run the Allure 2 report generator with the command line's arguments (for example "
         "`generate <results> --clean -o allure-html` or `serve <results>`), with "
         "ALLURE_NO_ANALYTICS=true. Returns the exit status; 1, with one line on stderr, when "
         "no generator is installed."},
        []() { return korvane_allure(); });
}
