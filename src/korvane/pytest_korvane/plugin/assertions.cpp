// The assertion hooks (a failed comparison of an analysis verdict explained,
// a passing assertion recorded as an Allure step), the test_info fixture and
// the collection filter around the runner file.
#include <pybind11/pybind11.h>

#include <string>

#include "core/report_texts.hpp"
#include "plugin.hpp"

namespace korvane::pytest_plugin {

namespace {

namespace core = korvane::core;

constexpr const char* kIgnoreCollectDoc =
    "pytest hook: True (do not collect) for a path whose directory also holds the runner\n"
    "file \"test_executor_tests.py\" (test_executor_name), unless the path's name contains\n"
    "that file name; None (no opinion) otherwise. `collection_path` is a pathlib.Path or a\n"
    "text; `config` is not used.";
constexpr const char* kAssertreprCompareDoc =
    "pytest hook: for `left == right` between an analysis result (AnalysisResult) and a bool,\n"
    "the lines that explain the failed comparison (the analysis' title, its verdict and the\n"
    "expected one); None for any other comparison.";
constexpr const char* kAssertionPassDoc =
    "pytest hook: records a passing assertion as an Allure step titled by its source text\n"
    "`orig`, with a nested step for the explanation `expl` when that differs. `item` and\n"
    "`lineno` are not used. Returns None.";
constexpr const char* kTestInfoDoc =
    "The test's own name (test_id), its function name (test_name) and the Allure results "
    "directory (alluredir, None without --alluredir).";

py::object pytest_ignore_collect(py::handle collection_path, py::handle /*config*/) {
    py::object os = g_module.global("os");
    py::object ospath = os.attr("path");
    py::object path = py::isinstance<py::str>(collection_path)
                          ? py::reinterpret_borrow<py::object>(collection_path)
                          : py::object(py::str(collection_path));
    py::object directory;
    if (pyglue::truthy(ospath.attr("isfile")(path))) {
        directory = ospath.attr("dirname")(path);
    } else if (pyglue::truthy(ospath.attr("isdir")(path))) {
        // The parent is worked out on the text of the path: /p/sub becomes /p/sub/.. and then /p.
        // A trailing separator does not matter here, whereas dirname would turn /p/sub/ into
        // /p/sub.
        directory = ospath.attr("abspath")(ospath.attr("join")(path, ".."));
    } else {
        // isfile and isdir follow symbolic links, so a dangling link ends here, as does a path
        // that no longer exists.
        return py::none();
    }
    py::object runner = g_module.global("test_executor_name");
    // pytest offers every entry of a directory, so listing the directory for
    // each would cost the square of its size (a results directory inside the
    // project holds thousands of files). A directory without an entry of the
    // runner's name cannot list it; only one that has such an entry is listed
    // for the exact name.
    if (!pyglue::truthy(ospath.attr("lexists")(ospath.attr("join")(directory, runner))))
        return py::none();
    // On a file system that ignores case, lexists also accepts a name spelled with other capitals;
    // the listing gives the spelling on disk.
    py::object entries = os.attr("listdir")(directory);
    // This test must come before the one for True, or the runner file would be ignored because of
    // its own presence. It looks for a substring, so my_test_executor_tests.py is let through as
    // well.
    if (py::bool_(ospath.attr("basename")(path).attr("__contains__")(runner))) return py::none();
    if (py::bool_(entries.attr("__contains__")(runner))) return py::bool_(true);
    return py::none();
}

// The analysis result must come first, on whichever side of the comparison it stood, because title
// and result are read from it.
py::object verdict_lines(py::handle result, py::handle expected) {
    const auto lines = core::verdict_explanation(
        formatted(result.attr("title")), formatted(result.attr("result")), formatted(expected));
    py::list explanation;
    for (const std::string& line : lines) explanation.append(from_utf8(line));
    return explanation;
}

py::object pytest_assertrepr_compare(py::handle op, py::handle left, py::handle right) {
    // Other operators, such as != or is, keep pytest's own explanation.
    if (!pyglue::compare(op, py::str("=="), Py_EQ)) return py::none();
    // No analysis result exists before the analysis module is loaded, and a
    // failed comparison of a plain test does not load it.
    if (!py::module_::import("sys").attr("modules").contains("korvane.test.signals.impl"))
        return py::none();
    // Only True and False pass: `result == 1` gets no explanation here, although 1 equals True in
    // Python.
    auto is_bool = [](py::handle value) { return PyBool_Check(value.ptr()) != 0; };
    if (py::isinstance(left, companion({"test", "signals", "impl", "AnalysisResult"})) &&
        is_bool(right)) {
        return verdict_lines(left, right);
    }
    // The mirrored form, `True == result`: the arguments are swapped so that the verdict and the
    // expected value keep their roles.
    if (py::isinstance(right, companion({"test", "signals", "impl", "AnalysisResult"})) &&
        is_bool(left)) {
        return verdict_lines(right, left);
    }
    return py::none();
}

// Does by hand what `with step(title):` does in Python. For orig "total == 3" and expl "3 == 3"
// the outer step gets a nested one; equal texts leave it without.
void pytest_assertion_pass(py::handle, py::handle, py::handle orig, py::handle expl) {
    py::object context =
        g_module.global("step")(from_utf8(core::passed_step_title(formatted(orig))));
    // As in a with statement, the special methods are taken from the type, so the context is
    // passed to them explicitly.
    py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(context));
    // Fetched before the step is entered, so that a missing __exit__ fails while no step is open.
    py::object exit = kind.attr("__exit__");
    kind.attr("__enter__")(context);
    try {
        if (pyglue::compare(expl, orig, Py_NE)) {
            g_module.global("empty_step")(from_utf8(core::details_step_title(formatted(expl))));
        }
    } catch (py::error_already_set& error) {
        // A true result from __exit__ swallows the error, as Python's protocol has it; otherwise
        // the same error goes on.
        if (!pyglue::truthy(exit(context, error.type(), error.value(), error.trace()))) throw;
        return;
    }
    // Outside the try block, so that an error raised by __exit__ itself does not call it a second
    // time.
    exit(context, py::none(), py::none(), py::none());
}

py::dict test_info(py::handle request) {
    py::dict info;
    py::object node = request.attr("node");
    info["test_id"] = node.attr("name");
    // For a parametrized test, name is test_add[1-2] while originalname stays test_add.
    info["test_name"] = node.attr("originalname");
    // getoption raises ValueError when no plugin has registered the option, so the fixture relies
    // on the Allure plugin being there.
    info["alluredir"] = request.attr("config").attr("getoption")("--alluredir");
    return info;
}
}  // namespace

// pytest passes hook arguments and fixtures by name, so the parameter names below must stay as
// pytest spells them, in the order of the C++ parameters.
void register_assertion_hooks(py::module_& m) {
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_ignore_collect",
                                             .parameters = {"collection_path", "config"},
                                             .doc = kIgnoreCollectDoc,
                                             .hook = true},
                         &pytest_ignore_collect);
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_assertrepr_compare",
                                             .parameters = {"op", "left", "right"},
                                             .doc = kAssertreprCompareDoc,
                                             .hook = true},
                         &pytest_assertrepr_compare);
    // pytest calls this hook only when the ini option enable_assertion_pass_hook is on.
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "pytest_assertion_pass",
                                             .parameters = {"item", "lineno", "orig", "expl"},
                                             .doc = kAssertionPassDoc,
                                             .hook = true},
                         &pytest_assertion_pass);
    // pytest.fixture is looked up during registration, so the module's global "pytest" must be set
    // before this runs.
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "test_info",
                                             .parameters = {"request"},
                                             .doc = kTestInfoDoc,
                                             .marker = g_module.global("pytest").attr("fixture")},
                         &test_info);
}

}  // namespace korvane::pytest_plugin
