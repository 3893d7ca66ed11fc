// The report's files before the test loop: the opener script and the name
// and command it is given, the results' history folder (checked, removed or
// carried over from the previous report), and where the results folder may
// lie.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/report_folder.hpp"
#include "core/report_texts.hpp"
#include "run_end.hpp"

namespace korvane::pytest_plugin {

using namespace pybind11::literals;

namespace {

namespace core = korvane::core;

[[noreturn]] void usage_error(const py::object& text) {
    PyErr_SetObject(g_module.global("pytest").attr("UsageError").ptr(), text.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object open_allure_exec_name(py::handle alluredir) {
    py::object ospath = g_module.global("os").attr("path");
    py::object dir_name = ospath.attr("basename")(ospath.attr("normpath")(alluredir));
    return from_utf8(core::opener_script_name(to_utf8(dir_name), on_windows()));
}

py::object get_allure_history_path() {
    py::object ospath = g_module.global("os").attr("path");
    py::object cwd = g_module.global("os").attr("getcwd")();
    py::object history = ospath.attr("join")(cwd, "allure-html", "history");
    if (pyglue::truthy(ospath.attr("exists")(history))) return history;
    return py::none();
}

// The report command as found on PATH or, for an interpreter of a virtual
// environment that was started without activating it, beside the
// interpreter, where the environment keeps its console scripts.
py::object report_command(py::object name) {
    if (!g_module.global("shutil").attr("which")(name).is_none()) return name;
    py::object ospath = g_module.global("os").attr("path");
    py::object beside = ospath.attr("join")(
        ospath.attr("dirname")(g_module.global("sys").attr("executable")), name);
    if (pyglue::truthy(ospath.attr("isfile")(beside))) return beside;
    return name;
}

// The results' history folder before the loop: a folder, or absent, or (only
// without --keep-history, which would write into it) a link that is removed.
// Anything else stops the run before it starts.
void check_history(py::handle history, bool keep_history) {
    py::object ospath = g_module.global("os").attr("path");
    if (!pyglue::truthy(ospath.attr("lexists")(history))) return;
    if (pyglue::truthy(ospath.attr("islink")(history))) {
        if (!keep_history) return;
        usage_error(py::str("korvane: the results' history folder {!r} is a link, and "
                            "--keep-history does not write through links; make it a folder "
                            "or remove it")
                        .format(history));
    }
    if (pyglue::truthy(ospath.attr("isdir")(history))) return;
    usage_error(py::str("korvane: the results' history folder {!r} is not a folder; remove it")
                    .format(history));
}

// The results folder may not lie inside the report folder: each report
// replaces that folder, and the results with it.
void check_results_outside_report(py::handle alluredir) {
#ifndef _WIN32
    const std::filesystem::path cwd(path_bytes(g_module.global("os").attr("getcwd")()));
    if (!core::lies_within(core::physical_report_folder(path_bytes(alluredir), cwd),
                           core::physical_report_folder(kReportFolder, cwd))) {
        return;
    }
    usage_error(
        py::str("korvane: the results folder {!r} (--alluredir) lies inside the report folder "
                "{!r}, which each report replaces; give --alluredir a folder outside it")
            .format(alluredir, kReportFolder));
#else
    (void)alluredir;
#endif
}

// Removes the results' history folder, a link by unlinking it, never by
// emptying its target. The results directory may be a folder of the user's
// own (--alluredir .): a folder that holds anything but the generator's
// history files is left as it is, and said. Another session into the same
// results may remove it at the same time: what is already gone is no error.
void remove_history(py::handle config, py::handle history) {
    py::object os = g_module.global("os");
    try {
        if (pyglue::truthy(os.attr("path").attr("islink")(history))) {
            os.attr("unlink")(history);
        } else if (pyglue::truthy(os.attr("path").attr("isdir")(history)) &&
                   !core::holds_only_report_history(path_bytes(history))) {
            note(config, py::str("korvane: the results' history folder {!r} holds more than the "
                                 "report generator's history files; it was not removed, and the "
                                 "report takes in the history it holds")
                             .format(history));
        } else if (pyglue::truthy(os.attr("path").attr("isdir")(history))) {
            py::object tolerate_gone = pyglue::function(
                pyglue::Declaration{.name = "tolerate_gone",
                                    .parameters = {"function", "path", "excinfo"}},
                [](py::handle, py::handle, py::handle excinfo) {
                    py::object kind = excinfo[py::int_(0)];
                    if (!PyErr_GivenExceptionMatches(kind.ptr(), PyExc_FileNotFoundError)) {
                        py::object value = excinfo[py::int_(1)];
                        PyErr_SetObject(kind.ptr(), value.ptr());
                        throw py::error_already_set();
                    }
                });
            g_module.global("shutil").attr("rmtree")(history, "onerror"_a = tolerate_gone);
        }
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_FileNotFoundError)) return;
        if (!error.matches(PyExc_OSError)) throw;
        usage_error(py::str("korvane: the results' history folder {!r} cannot be removed: {}")
                        .format(history, os_error_reason(error)));
    }
}

// Copies the previous report's history into the results' history folder and
// never writes into the target of a link: a link in place of a file is
// replaced, a link in place of a folder is refused.
void copy_history(py::handle source, py::handle destination) {
    py::object os = g_module.global("os");
    py::object ospath = os.attr("path");
    if (pyglue::truthy(ospath.attr("islink")(destination))) {
        PyErr_SetObject(
            PyExc_IsADirectoryError,
            py::make_tuple(py::int_(21), py::str("a link stands in place of a folder"), destination)
                .ptr());
        throw py::error_already_set();
    }
    os.attr("makedirs")(destination, "exist_ok"_a = true);
    py::object entries = os.attr("scandir")(source);
    py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(entries));
    kind.attr("__enter__")(entries);
    try {
        for (py::handle entry : entries) {
            py::object target = ospath.attr("join")(destination, entry.attr("name"));
            if (pyglue::truthy(entry.attr("is_dir")("follow_symlinks"_a = false))) {
                copy_history(entry.attr("path"), target);
                continue;
            }
            if (pyglue::truthy(ospath.attr("islink")(target))) os.attr("unlink")(target);
            g_module.global("shutil").attr("copy2")(entry.attr("path"), target);
        }
    } catch (...) {
        kind.attr("__exit__")(entries, py::none(), py::none(), py::none());
        throw;
    }
    kind.attr("__exit__")(entries, py::none(), py::none(), py::none());
}

// Writes the opener script. A link that stands in its place is replaced, not
// written through; the script's text carries the results directory's bytes
// as they are on the file system.
void write_opener(py::handle exec_name, py::handle alluredir, py::handle command, bool windows) {
    const std::string text =
        core::opener_script_text(to_utf8(alluredir), windows, to_utf8(command));
    py::object os = g_module.global("os");
    py::object sys = g_module.global("sys");
    if (pyglue::truthy(os.attr("path").attr("islink")(exec_name))) {
        try {
            os.attr("unlink")(exec_name);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileNotFoundError)) throw;
        }
    }
    const int no_follow = py::hasattr(os, "O_NOFOLLOW") ? os.attr("O_NOFOLLOW").cast<int>() : 0;
    py::object opener =
        pyglue::function(pyglue::Declaration{.name = "opener", .parameters = {"path", "flags"}},
                         [os, no_follow](py::handle path, py::handle flags) {
                             return os.attr("open")(path, flags.cast<int>() | no_follow, 0666);
                         });
    py::object file = g_module.global("open")(
        exec_name, "w", "newline"_a = "\n", "encoding"_a = sys.attr("getfilesystemencoding")(),
        "errors"_a = sys.attr("getfilesystemencodeerrors")(), "opener"_a = opener);
    try {
        file.attr("write")(from_utf8(text));
        if (!windows) {
            py::object descriptor = file.attr("fileno")();
            py::object file_stat = os.attr("fstat")(descriptor);
            os.attr("fchmod")(descriptor,
                              file_stat.attr("st_mode") | g_module.global("stat").attr("S_IEXEC"));
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

}  // namespace korvane::pytest_plugin
