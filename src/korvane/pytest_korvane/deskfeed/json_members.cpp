// What the IDE's JSON texts hold of a pytest report and of a collection
// node: the members the encoders' `default` gives, read from the object or,
// while pytest's own property stands behind a name, computed here the way
// that property computes it (which spares building pytest's objects).
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "deskfeed.hpp"

namespace korvane::deskfeed {

namespace {

using pyglue::getattr_or_null;
using pyglue::is_instance;

// pytest's report properties as the report class defines them; while a report
// resolves a name to these, its value is computed here the same way.
struct ReportMembers {
    py::handle longreprtext, caplog, capstdout, capstderr, passed, failed, skipped;
    py::handle toterminal, get_sections;
};
ReportMembers g_report_props;

// `obj.name` is the function `original` bound to `obj` (no instance override).
bool bound_to_original(py::handle obj, py::handle name, py::handle original) {
    py::object bound = attr_of(obj, name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == obj.ptr();
}

// ---------------------------------------------------------------------------
// Reading a report's members.

// `"<sep>".join(content for prefix, content in report.get_sections(prefix))`,
// computed from `report.sections` while `get_sections` is pytest's own and
// the sections are a plain list of (str, str) pairs; empty when that is not so.
py::object joined_sections(py::handle report, py::handle prefix, py::handle separator) {
    if (!bound_to_original(report, PYGLUE_NAME("get_sections"), g_report_props.get_sections))
        return py::object();
    py::object sections = attr_of(report, PYGLUE_NAME("sections"));
    if (!PyList_CheckExact(sections.ptr())) return py::object();
    py::list contents;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sections.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(sections.ptr(), i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return py::object();
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        PyObject* content = PyTuple_GET_ITEM(pair, 1);
        if (!PyUnicode_CheckExact(name) || !PyUnicode_Check(content)) return py::object();
        const Py_ssize_t match = PyUnicode_Tailmatch(name, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (match < 0) throw py::error_already_set();
        if (match) contents.append(py::reinterpret_borrow<py::object>(content));
    }
    return pyglue::steal(PyUnicode_Join(separator.ptr(), contents.ptr()));
}

// self.outcome == word
py::object outcome_is(py::handle report, py::handle word) {
    py::object outcome = attr_of(report, PYGLUE_NAME("outcome"));
    return pyglue::rich_compare(outcome, word, Py_EQ);
}

// The text of longrepr as the report writes it to a terminal, computed here
// when there is none to write (no longrepr, no worker node); else empty.
py::object empty_longreprtext(py::handle report) {
    if (bound_to_original(report, PYGLUE_NAME("toterminal"), g_report_props.toterminal) &&
        !getattr_or_null(report, PYGLUE_NAME("node")) &&
        attr_of(report, PYGLUE_NAME("longrepr")).is_none()) {
        return py::reinterpret_borrow<py::object>(PYGLUE_NAME(""));
    }
    return py::object();
}

// report.<name> for one of pytest's report properties: computed here while the
// report's class resolves the name to pytest's own property, else read.
py::object report_property(py::handle report, py::handle name, py::handle original) {
    if (type_lookup(py::type::handle_of(report), name) == original.ptr()) {
        const PyObject* n = name.ptr();
        py::object value;
        if (n == PYGLUE_NAME("passed").ptr()) return outcome_is(report, PYGLUE_NAME("passed"));
        if (n == PYGLUE_NAME("failed").ptr()) return outcome_is(report, PYGLUE_NAME("failed"));
        if (n == PYGLUE_NAME("skipped").ptr()) return outcome_is(report, PYGLUE_NAME("skipped"));
        if (n == PYGLUE_NAME("longreprtext").ptr()) value = empty_longreprtext(report);
        if (n == PYGLUE_NAME("caplog").ptr())
            value = joined_sections(report, PYGLUE_NAME("Captured log"), PYGLUE_NAME("\n"));
        if (n == PYGLUE_NAME("capstdout").ptr())
            value = joined_sections(report, PYGLUE_NAME("Captured stdout"), PYGLUE_NAME(""));
        if (n == PYGLUE_NAME("capstderr").ptr())
            value = joined_sections(report, PYGLUE_NAME("Captured stderr"), PYGLUE_NAME(""));
        if (value) return value;
    }
    return attr_of(report, name);
}

}  // namespace

// The members of a report object, in order; the class name is given.
std::array<py::object, kReportMembers> report_members(py::handle o, py::object class_name) {
    return {std::move(class_name),
            attr_of(o, PYGLUE_NAME("nodeid")),
            attr_of(o, PYGLUE_NAME("fspath")),
            attr_of(o, PYGLUE_NAME("duration")),
            report_property(o, PYGLUE_NAME("failed"), g_report_props.failed),
            report_property(o, PYGLUE_NAME("longreprtext"), g_report_props.longreprtext),
            report_property(o, PYGLUE_NAME("passed"), g_report_props.passed),
            report_property(o, PYGLUE_NAME("skipped"), g_report_props.skipped),
            report_property(o, PYGLUE_NAME("caplog"), g_report_props.caplog),
            report_property(o, PYGLUE_NAME("capstdout"), g_report_props.capstdout),
            report_property(o, PYGLUE_NAME("capstderr"), g_report_props.capstderr),
            attr_of(o, PYGLUE_NAME("when"))};
}

// obj.__class__.__name__
py::object class_name(py::handle obj) {
    return attr_of(attr_of(obj, PYGLUE_NAME("__class__")), PYGLUE_NAME("__name__"));
}

void capture_report_properties(py::handle test_report) {
    auto lookup = [&](const char* name) {
        PyObject* value = type_lookup(test_report, py::str(name));
        if (value == nullptr) throw std::runtime_error(std::string("pytest reports lack ") + name);
        return py::handle(value).inc_ref();
    };
    g_report_props =
        ReportMembers{lookup("longreprtext"), lookup("caplog"),     lookup("capstdout"),
                      lookup("capstderr"),    lookup("passed"),     lookup("failed"),
                      lookup("skipped"),      lookup("toterminal"), lookup("get_sections")};
}

namespace {

// ---------------------------------------------------------------------------
// Reading a collection node.

// pytest.<name>, or an empty object when pytest has no such name. A plain
// module without a module-level __getattr__ is read from its dictionary,
// which spares building the AttributeError of a missing name.
py::object pytest_class(py::handle pytest, py::handle name) {
    if (PyModule_CheckExact(pytest.ptr())) {
        PyObject* dict = PyModule_GetDict(pytest.ptr());
        PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyDict_GetItemWithError(dict, PYGLUE_NAME("__getattr__").ptr()) == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
    }
    return getattr_or_null(pytest, name);
}

py::object required_pytest_class(py::handle pytest, py::handle name) {
    py::object cls = pytest_class(pytest, name);
    if (!cls) return attr_of(pytest, name);  // raises pytest's AttributeError
    return cls;
}

}  // namespace

// The node-class tests in their order, each class looked up on the pytest
// module when its test is reached. pytest no longer has an Instance node (a
// test method's parent is its Class); its test is made only where it exists.
// Directories are Dir nodes: matched by exact class, as modules and packages.
NodeKind node_kind(py::handle o) {
    py::object pytest = g_module.global(PYGLUE_NAME("pytest"));
    if (is_instance(o, required_pytest_class(pytest, PYGLUE_NAME("Session"))))
        return NodeKind::Root;
    if (is_instance(o, required_pytest_class(pytest, PYGLUE_NAME("Function"))))
        return NodeKind::Node;
    if (is_instance(o, required_pytest_class(pytest, PYGLUE_NAME("Class")))) return NodeKind::Node;
    if (py::object instance = pytest_class(pytest, PYGLUE_NAME("Instance"))) {
        if (is_instance(o, instance)) return NodeKind::Instance;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
    if (type == required_pytest_class(pytest, PYGLUE_NAME("Module")).ptr()) return NodeKind::Node;
    if (type == required_pytest_class(pytest, PYGLUE_NAME("Package")).ptr()) return NodeKind::Node;
    if (py::object dir = pytest_class(pytest, PYGLUE_NAME("Dir"))) {
        if (type == dir.ptr()) return NodeKind::Node;
    }
    return NodeKind::Other;
}

namespace {

// pytest's legacy file-path attribute of nodes: a property that makes a
// legacy path object from `node.path`, whose `strpath` is the absolute,
// normalised text of that path. What it is made of, as found at first use.
struct LegacyFspath {
    bool usable = false;
    py::handle node_fspath;                   // the property's getter
    py::handle legacypath_dict, legacy_path;  // its module and the wrapper it calls
    py::handle compat_dict, local_path;       // the wrapper's module and the class it makes
    py::handle local_path_init, path_dict, abspath;
};

LegacyFspath& legacy_fspath() {
    static LegacyFspath parts = [] {
        LegacyFspath p;
        try {
            py::module_ legacypath = py::module_::import("_pytest.legacypath");
            py::module_ compat = py::module_::import("_pytest.compat");
            py::module_ path = py::module_::import("_pytest._py.path");
            p.node_fspath = pyglue::keep_forever(legacypath.attr("Node_fspath"));
            p.legacypath_dict = pyglue::keep_forever(legacypath.attr("__dict__"));
            p.legacy_path = pyglue::keep_forever(compat.attr("legacy_path"));
            p.compat_dict = pyglue::keep_forever(compat.attr("__dict__"));
            p.local_path = pyglue::keep_forever(path.attr("LocalPath"));
            p.local_path_init = type_lookup(p.local_path, PYGLUE_NAME("__init__"));
            p.path_dict = pyglue::keep_forever(path.attr("__dict__"));
            p.abspath = pyglue::keep_forever(py::module_::import("os.path").attr("abspath"));
            p.usable = p.local_path_init &&
                       compat.attr("LEGACY_PATH").ptr() == p.local_path.ptr() &&
                       path.attr("abspath").ptr() == p.abspath.ptr();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        return p;
    }();
    return parts;
}

bool dict_holds(py::handle dict, const char* name, py::handle value) {
    PyObject* found = PyDict_GetItemString(dict.ptr(), name);
    return found == value.ptr();
}

// A text that the path normalisation leaves as it is: absolute, one leading
// slash, no empty, "." or ".." component, no trailing slash.
bool is_normal_absolute_path(std::string_view path) {
    if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path.back() == '/')
        return path == "/";
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// node.fspath.strpath: computed from node.path while every piece of pytest's
// legacy path attribute is the one found at first use, else read.
py::object fspath_text(py::handle node) {
    const LegacyFspath& p = legacy_fspath();
    if (p.usable) {
        PyObject* resolved = type_lookup(py::type::handle_of(node), PYGLUE_NAME("fspath"));
        if (resolved != nullptr && Py_IS_TYPE(resolved, &PyProperty_Type) &&
            attr_of(resolved, PYGLUE_NAME("fget")).ptr() == p.node_fspath.ptr() &&
            dict_holds(p.legacypath_dict, "legacy_path", p.legacy_path) &&
            dict_holds(p.compat_dict, "LEGACY_PATH", p.local_path) &&
            dict_holds(p.path_dict, "abspath", p.abspath) &&
            type_lookup(p.local_path, PYGLUE_NAME("__init__")) == p.local_path_init.ptr() &&
            type_lookup(p.local_path, PYGLUE_NAME("strpath")) == nullptr) {
            py::object path = attr_of(node, PYGLUE_NAME("path"));
            py::object fs_text = pyglue::steal(PyOS_FSPath(path.ptr()));
            if (PyUnicode_Check(fs_text.ptr())) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(fs_text.ptr(), &size);
                if (utf8 == nullptr) {
                    PyErr_Clear();
                } else if (is_normal_absolute_path(
                               std::string_view(utf8, static_cast<std::size_t>(size)))) {
                    return fs_text;
                }
            }
        }
    }
    return attr_of(attr_of(node, PYGLUE_NAME("fspath")), PYGLUE_NAME("strpath"));
}

}  // namespace

std::array<py::object, kNodeMembers> node_members(py::handle o, NodeKind kind,
                                                  py::object class_name) {
    py::object nodeid = attr_of(o, PYGLUE_NAME("nodeid"));
    py::object fspath = fspath_text(o);
    py::object name = attr_of(o, PYGLUE_NAME("name"));
    py::object parent = attr_of(o, PYGLUE_NAME("parent"));
    if (kind == NodeKind::Instance) parent = attr_of(parent, PYGLUE_NAME("parent"));
    return {std::move(class_name), std::move(nodeid), std::move(fspath), std::move(name),
            std::move(parent)};
}

}  // namespace korvane::deskfeed
