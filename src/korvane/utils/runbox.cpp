// korvane.utils.runbox: runs a user's test script (a Python file defining a
// function `test`) as the body of one pytest test, inside the script's
// directory with the HIL interface and the schematic-editor model switched to
// not raising exceptions, and attaches the captured output to the report.
//
// Every function looks its module-level names up when it runs, so a name
// rebound on the module (get_module, hil, allure, ...) is used from the next
// call on.
#include <pybind11/pybind11.h>

#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/withblock.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kModuleDoc =
    "Runs a user's test script as the body of one pytest test.\n"
    "\n"
    "    def test_script(request, capsys):\n"
    "        run_test([\"scripts/check_voltage.py\", 230], request, capsys)\n"
    "\n"
    "loads scripts/check_voltage.py (relative to the calling test file), calls its\n"
    "``test(230)`` inside the Allure step \"Test run\" and turns the result into a\n"
    "pass, a skip or an assertion failure.\n";

constexpr const char* kModuleName = "module.name";
constexpr const char* kNoTestFunction = "Test file doesn't have correct main test function";
constexpr const char* kSkippedByScript = "Test code skipped the test.";
constexpr const char* kFailedStatus = "Test returned Failed status.";

// Assigned first in the module's init, before any function is defined, since the functions below
// reach their module-level names through it.
pyglue::ModuleRef g_module;

// ---------------------------------------------------------------------------
// get_module

py::object get_module_importlib(py::handle filepath) {
    // The loader is picked by the file's suffix; for a suffix it does not know this yields None,
    // and module_from_spec then raises.
    py::object spec = g_module.global(PYGLUE_NAME("importlib"))
                          .attr("util")
                          .attr("spec_from_file_location")(kModuleName, filepath);
    // The new module is not entered in sys.modules, so scripts can share one module name without
    // replacing each other.
    py::object module =
        g_module.global(PYGLUE_NAME("importlib")).attr("util").attr("module_from_spec")(spec);
    // Until this runs the module has none of the script's names; executing the top-level code is
    // what defines test.
    spec.attr("loader").attr("exec_module")(module);
    return module;
}

// Has the same signature as get_module_importlib, so the init can bind either as get_module;
// load_source creates and executes the module in one call.
py::object get_module_imp(py::handle filepath) {
    return g_module.global(PYGLUE_NAME("imp")).attr("load_source")(kModuleName, filepath);
}

constexpr const char* kGetModuleDoc =
    "Load the Python file at filepath as a new module named \"module.name\" and\n"
    "return it, after its top-level code has run. Every call makes a new module;\n"
    "loading errors (missing file, syntax error, an exception of the script)\n"
    "propagate.";

// ---------------------------------------------------------------------------
// ContextTestExecutor

void executor_init(py::handle self, py::handle tmp_cwd, py::handle capsys) {
    self.attr("tmp_cwd") = tmp_cwd;
    // Read at construction, not on entry, so leaving returns to the directory that was current
    // when the executor was made.
    self.attr("orig_cwd") = g_module.global(PYGLUE_NAME("os")).attr("getcwd")();
    self.attr("capsys") = capsys;
}

// Enters the script's directory and switches both interfaces to not raising.
// When a step fails, the steps already made are undone (switches back to
// raising, working directory back to orig_cwd) before the error propagates:
// a failed entry gets no __exit__, so nothing else would undo them.
void executor_enter(py::handle self) {
    // Stands outside the try because a failed chdir leaves nothing to undo.
    g_module.global(PYGLUE_NAME("os")).attr("chdir")(self.attr("tmp_cwd"));
    try {
        g_module.global(PYGLUE_NAME("hil")).attr("raise_exceptions")(false);
        try {
            // If this fails, the inner handler switches hil back and rethrows, and the outer
            // handler then restores the directory. If the hil call itself fails, the outer handler
            // alone runs.
            g_module.global(PYGLUE_NAME("model")).attr("raise_exceptions")(false);
        } catch (py::error_already_set& error) {
            pyglue::ExceptionScope handling(error);
            // Should this call raise a Python error too, that error still passes through the outer
            // handler, so the directory is restored in that case as well.
            g_module.global(PYGLUE_NAME("hil")).attr("raise_exceptions")(true);
            throw;
        }
    } catch (py::error_already_set& error) {
        pyglue::ExceptionScope handling(error);
        g_module.global(PYGLUE_NAME("os")).attr("chdir")(self.attr("orig_cwd"));
        throw;
    }
}

void executor_exit(py::handle self, py::handle /*exc_type*/, py::handle /*exc_value*/,
                   py::handle /*exc_traceback*/) {
    // The switches are undone in the reverse order of entry, and the directory is restored before
    // the report is touched, so a failing attachment finds both already put back.
    g_module.global(PYGLUE_NAME("model")).attr("raise_exceptions")(true);
    g_module.global(PYGLUE_NAME("hil")).attr("raise_exceptions")(true);
    g_module.global(PYGLUE_NAME("os")).attr("chdir")(self.attr("orig_cwd"));
    // Pushes buffered text into the capture before it is read; otherwise the end of the output
    // could be missing from the attachment.
    g_module.global(PYGLUE_NAME("sys")).attr("stdout").attr("flush")();
    // Reading also empties the capture. It returns everything since the previous read, so text
    // printed while run_test loaded the script is included although the executor was not yet
    // entered.
    py::object stdcapture = self.attr("capsys").attr("readouterr")();
    py::object allure = g_module.global(PYGLUE_NAME("allure"));
    py::object text = allure.attr("attachment_type").attr("TEXT");
    allure.attr("attach")(stdcapture.attr("out"), "Output (stdout)",
                          py::arg("attachment_type") = text);
    // Looked up again so that a rebinding of the name made during the first attach takes effect
    // here.
    allure = g_module.global(PYGLUE_NAME("allure"));
    text = allure.attr("attachment_type").attr("TEXT");
    allure.attr("attach")(stdcapture.attr("err"), "Errors (stderr)",
                          py::arg("attachment_type") = text);
}

py::object make_executor_class(py::module_& m) {
    py::dict ns;
    ns["__doc__"] =
        "Context in which a test script runs.\n"
        "\n"
        "Entering changes the working directory to tmp_cwd and makes the HIL interface\n"
        "and the schematic-editor model not raise exceptions. Leaving makes both raise\n"
        "exceptions again, changes back to the working directory current when the\n"
        "executor was made (orig_cwd), and attaches what capsys captured to the Allure\n"
        "report as \"Output (stdout)\" and \"Errors (stderr)\". Exceptions of the body\n"
        "always propagate.";
    // The type of object is type itself and object is the sole base, as in a plain Python class
    // statement; the methods are added to the finished class below.
    py::object cls = pyglue::make_class(
        py::type::of(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
        "ContextTestExecutor",
        py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), m, ns);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__init__",
            .parameters = {"self", "tmp_cwd", "capsys"},
            .doc = "Keep tmp_cwd (the directory to work in), the current working directory as\n"
                   "orig_cwd, and the pytest capsys fixture."},
        &executor_init);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__enter__",
            .parameters = {"self"},
            .doc = "Change to tmp_cwd and switch both interfaces to not raising exceptions;\n"
                   "returns None. When a step fails, the steps already made are undone before\n"
                   "the error propagates."},
        &executor_enter);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__exit__",
            .parameters = {"self", "exc_type", "exc_value", "exc_traceback"},
            .doc = "Switch both interfaces to raising exceptions, change back to orig_cwd and\n"
                   "attach the captured output; returns None (exceptions propagate)."},
        &executor_exit);
    return cls;
}

// ---------------------------------------------------------------------------
// run_test

[[noreturn]] void unbound_result() {
    // Raises the error Python gives for reading a local variable that was never assigned.
    pyglue::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'result' where it is not associated with a value");
}

// Resolves the script's path, loads it, calls its test inside two nested contexts and translates
// the returned value. Skips and failures leave as Python exceptions, so a normal return means the
// test passed.
void run_test(py::handle test_spec, py::handle request, py::handle capsys) {
    py::object os_path = g_module.global(PYGLUE_NAME("os")).attr("path");
    py::object fspath = request.attr("fspath");
    if (!PyUnicode_Check(fspath.ptr())) fspath = py::str(fspath);
    // Relative script paths start from the calling test file, not the working directory: for
    // /t/test_a.py, "scripts/b.py" becomes /t/scripts/b.py and test_dir /t/scripts.
    py::object filedir = os_path.attr("abspath")(os_path.attr("dirname")(fspath));

    os_path = g_module.global(PYGLUE_NAME("os")).attr("path");
    // join drops filedir when item 0 is absolute, which is how absolute script paths are
    // supported. An empty test_spec raises here.
    py::object test_filename =
        os_path.attr("abspath")(os_path.attr("join")(filedir, test_spec[py::int_(0)]));
    py::object test_dir =
        g_module.global(PYGLUE_NAME("os")).attr("path").attr("dirname")(test_filename);
    // The null stop and step stand for None, making the slice [1:]: a list holding a path and 230
    // leaves [230], and a path alone leaves an empty list, so test is called without arguments.
    py::object rest = pyglue::steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
    py::object parameters = test_spec[rest];

    // Loading happens before the executor is entered, so top-level code runs with the interfaces'
    // exception switches as the caller left them.
    py::object module = g_module.global(PYGLUE_NAME("get_module"))(test_filename);
    py::object test_function = pyglue::getattr_or_null(module, interned("test"));
    // A script that sets test to None is treated like one that does not define it.
    if (!test_function || test_function.is_none()) {
        g_module.global(PYGLUE_NAME("pytest")).attr("skip")(kNoTestFunction);
        // pytest.skip raises, so this return matters just when the module's pytest name has been
        // rebound to something whose skip comes back.
        return;
    }

    // Made after loading, so if the script's top-level code changed the working directory, that
    // changed directory is the one restored on exit.
    py::object executor = g_module.global(PYGLUE_NAME("ContextTestExecutor"))(test_dir, capsys);
    // Stays a null handle until test returns, which keeps "no value" distinct from a returned
    // None.
    py::object result;
    // The step is nested inside the executor, so it closes first, and the captured output is
    // attached after "Test run" has ended.
    pyglue::with_statement(executor, [&] {
        py::object step = g_module.global(PYGLUE_NAME("allure")).attr("step")("Test run");
        pyglue::with_statement(step, [&] {
            // Converted within both contexts, so an error here still closes the step and runs the
            // executor's exit.
            py::object arguments = pyglue::steal(PySequence_Tuple(parameters.ptr()));
            result = pyglue::call_with(test_function, arguments);
        });
    });
    // Reached with no result when a context swallowed an exception of the body. The executor's own
    // exit returns None and cannot do so, but the step or a rebound executor class might.
    if (!result) unbound_result();

    // Has to come before the truth test, since "skipped" is itself a true value. The whole text
    // must match: "SKIPPED" skips, while "skipped: no device" goes on and passes as non-empty
    // text. A test without a return statement yields None and fails below.
    if (PyUnicode_Check(result.ptr()) &&
        pyglue::compare(pyglue::call_method(result, interned("lower")), interned("skipped"),
                        Py_EQ)) {
        g_module.global(PYGLUE_NAME("pytest")).attr("skip")(kSkippedByScript);
        return;
    }
    // Checked explicitly: a failed script must fail under every optimisation level.
    if (!pyglue::truthy(result)) pyglue::raise(PyExc_AssertionError, kFailedStatus);
}

constexpr const char* kRunTestDoc =
    "Run a user's test script as the body of the calling pytest test.\n"
    "\n"
    "test_spec is a sequence: item 0 the script's path (relative to the directory of\n"
    "the calling test file, or absolute), further items the positional arguments of\n"
    "the script's function test. request and capsys are the calling test's fixtures.\n"
    "The script is loaded (its top-level code runs in the caller's working\n"
    "directory), then test is called inside a ContextTestExecutor and the Allure step\n"
    "\"Test run\". Returns None when test returns a true value; skips the test when\n"
    "the script has no test (\"Test file doesn't have correct main test function\") or\n"
    "test returns a text reading \"skipped\" in any letter case (\"Test code skipped\n"
    "the test.\"); raises AssertionError(\"Test returned Failed status.\") for a false\n"
    "value. Exceptions of loading or of test propagate unchanged.";

}  // namespace

PYBIND11_MODULE(runbox, m) {
    m.doc() = kModuleDoc;
    g_module = m;

    // These bind the names the functions look up at call time; a failed import here makes
    // importing runbox fail.
    pyglue::import_module(m, "sys");
    pyglue::import_module(m, "os");
    pyglue::import_module(m, "pytest");
    pyglue::import_module(m, "allure");
    m.attr("hil") = py::module_::import("korvane.api.hil");
    pyglue::import_from(m, "korvane.api.schematic_editor", "model");

    // The loader is chosen once: importlib's file loaders, or imp where
    // importlib.util cannot be imported.
    bool importlib_form = true;
    try {
        // Imported explicitly because importing importlib alone does not guarantee that its util
        // submodule is loaded, and get_module_importlib reaches it as an attribute.
        py::module_::import("importlib.util");
        m.attr("importlib") = py::module_::import("importlib");
    } catch (py::error_already_set& error) {
        // Any other error raised during the import propagates instead of selecting the fallback.
        if (!error.matches(PyExc_ImportError)) throw;
        importlib_form = false;
    }
    if (importlib_form) {
        pyglue::def_function(
            m, Declaration{.name = "get_module", .parameters = {"filepath"}, .doc = kGetModuleDoc},
            &get_module_importlib);
    } else {
        // The name imp is bound in this branch alone, the one where get_module_imp, its user, is
        // installed.
        pyglue::import_module(m, "imp");
        pyglue::def_function(
            m, Declaration{.name = "get_module", .parameters = {"filepath"}, .doc = kGetModuleDoc},
            &get_module_imp);
    }

    // Published as a module attribute because run_test finds the class there by name at each call.
    m.attr("ContextTestExecutor") = make_executor_class(m);
    pyglue::def_function(m,
                         Declaration{.name = "run_test",
                                     .parameters = {"test_spec", "request", "capsys"},
                                     .doc = kRunTestDoc},
                         &run_test);
}
