// korvane.allure_commons.stepecho: the console echo of a running test as an
// indented tree of Allure steps, their parameters, attachments and fixtures,
// written at INFO to the logger "alluretestlogger", which carries the depth.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/argval_text.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kModuleDoc =
    "Echo of Allure steps, their parameters, attachments and fixture set-ups as an\n"
    "indented tree on the logger \"alluretestlogger\".\n"
    "\n"
    "The depth of the tree lives on the logger as its attribute ``indentation``;\n"
    "a filter stamps it on every record as ``record.indentation`` (a run of\n"
    "blanks), for a formatter such as \"%(indentation)s%(message)s\". No handler\n"
    "is attached here: the host attaches its console handlers to the logger.\n";

constexpr const char* kFilterDoc =
    "Adds an ``indentation`` attribute with the current indentation to the records,\n"
    "so that the formatter can print the message properly.";

constexpr const char* kStepPrefix = "> ";
// Only published as a module attribute: start_step spells the spacing and its gap as one literal,
// so a change here has to be repeated there.
constexpr const char* kStepSpacing = "  ";  // one blank per character of the step prefix
// Starts add this and stops subtract it, so a balanced pair brings the depth back to where it was.
constexpr long kDepthStep = 4;
constexpr const char* kLastGlyph = "\u2514";
constexpr const char* kOtherGlyph = "\u251c";

// Set first thing in the module initialiser; testlogger, PY2 and str are looked up through it by
// name when they are needed.
pyglue::ModuleRef g_module;

py::handle name_testlogger() {
    // A py::handle owns no reference, so the static relies on the interned string staying alive
    // for the process.
    static py::handle name = interned("testlogger");
    return name;
}
py::handle name_indentation() {
    static py::handle name = interned("indentation");
    return name;
}
py::handle name_info() {
    static py::handle name = interned("info");
    return name;
}

py::object testlogger() { return g_module.global(name_testlogger()); }

// logger.info(text), the message handed over as it is (no format arguments).
void log_info(py::handle logger, py::handle text) { pyglue::call1(logger.attr(name_info()), text); }

// format(value, ""), as the empty replacement field of str.format does it.
py::object field_text(py::handle value) {
    static py::handle empty = interned("");
    return pyglue::format(value, empty);
}

// The pieces are borrowed: temporaries such as field_text(...) live until the end of the caller's
// full expression, which covers the join. Each piece must be a str, or the join raises TypeError.
py::object concat(std::initializer_list<py::handle> pieces) {
    // A list made by size starts with null slots, so each one has to be filled before the join
    // reads it.
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) parts[i++] = piece;
    static py::handle empty = interned("");
    return pyglue::steal(PyUnicode_Join(empty.ptr(), parts.ptr()));
}

// The logger's depth moved by `delta` (read, add, write back; no bounds).
void shift_depth(long delta) {
    py::object logger = testlogger();
    py::object depth = logger.attr(name_indentation());
    py::int_ step(delta);
    // The sum is made on Python objects, so the depth is not bound to the range of a C long.
    logger.attr(name_indentation()) = pyglue::steal(PyNumber_Add(depth.ptr(), step.ptr()));
}

// One blank per number in range(depth): nothing for 0 or a negative depth.
py::object blanks(py::handle depth) {
    static std::vector<py::handle> cache;  // texts of 0..kCached blanks, kept for the process
    constexpr Py_ssize_t kCached = 256;
    // PyNumber_Index takes integers only: a float depth raises TypeError rather than being
    // truncated, and one beyond Py_ssize_t raises OverflowError.
    const Py_ssize_t count = PyLong_AsSsize_t(pyglue::steal(PyNumber_Index(depth.ptr())).ptr());
    // -1 is both a possible depth and the error return, so the error indicator decides; a real -1
    // goes on to the empty text.
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count <= 0) return py::reinterpret_borrow<py::object>(interned(""));
    if (count <= kCached) {
        // Filled in one go at the first positive depth, so that entry n holds n blanks: 257
        // entries for 0 to 256.
        if (cache.empty()) {
            for (Py_ssize_t n = 0; n <= kCached; ++n) {
                cache.push_back(
                    pyglue::keep_forever(py::str(std::string(static_cast<std::size_t>(n), ' '))));
            }
        }
        return py::reinterpret_borrow<py::object>(cache[static_cast<std::size_t>(count)]);
    }
    // Deeper texts are built on each call, which keeps the memory held for the process bounded.
    return py::str(std::string(static_cast<std::size_t>(count), ' '));
}

// IndentationFilter.filter(self, record)
py::object indentation_filter(py::handle /*self*/, py::handle record) {
    // The depth is read while the record is being logged, so a line shows the depth of that moment
    // and later shifts do not touch it.
    py::object depth = testlogger().attr(name_indentation());
    record.attr(name_indentation()) = blanks(depth);
    // A false result would make logging drop the record.
    return py::bool_(true);
}

// `name, value = item`, with the interpreter's errors for anything else.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    // Only an exact tuple takes the short way; a subclass may define its own iteration, which the
    // general path below respects.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    }
    PyObject* iterator = PyObject_GetIter(item.ptr());
    if (iterator == nullptr) {
        // Only a TypeError gets the interpreter's unpacking message; any other error raised by
        // __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(iterator);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* value = PyIter_Next(iter.ptr());
        if (value == nullptr) {
            // A null from PyIter_Next means either the end or a failure, and only the error
            // indicator tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(value);
    }
    // A third fetch is the only way to learn that the iterator is exhausted; if it fails instead,
    // the check after this block passes that error on.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

py::object slice_of(py::handle start, py::handle stop) {
    return pyglue::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

// _format_argval(argval)
py::object format_argval(py::handle argval) {
    static py::handle line_feed = interned("\n");
    static py::handle blank = interned(" ");
    py::object line = argval.attr("replace")(line_feed, blank);
    if (!PyUnicode_CheckExact(line.ptr())) {
        // A replace() of some other type: the same rule through the object's own operations.
        const Py_ssize_t length = PyObject_Length(line.ptr());
        if (length < 0) throw py::error_already_set();
        if (length <= static_cast<Py_ssize_t>(korvane::core::kMaxArgLength)) return line;
        py::object head = line[slice_of(py::none(), py::int_(korvane::core::kArgHeadLength))];
        py::object tail =
            line[slice_of(py::int_(-static_cast<long>(korvane::core::kMaxArgLength)), py::none())];
        py::object separator = py::str(std::string(korvane::core::kArgCutSeparator));
        return head + separator + tail;
    }
    // The length counts code points, as Python's len does, not the bytes of the UTF-8 form made
    // below.
    if (PyUnicode_GET_LENGTH(line.ptr()) <= static_cast<Py_ssize_t>(korvane::core::kMaxArgLength))
        return line;
    // Lone surrogates travel through the core in their three-byte form.
    py::bytes utf8 = pyglue::steal(PyUnicode_AsEncodedString(line.ptr(), "utf-8", "surrogatepass"));
    const std::string cut = korvane::core::one_line_argval(std::string_view(utf8));
    return pyglue::steal(
        PyUnicode_DecodeUTF8(cut.data(), static_cast<Py_ssize_t>(cut.size()), "surrogatepass"));
}

// log(msg)
void echo_line(py::handle msg) { log_info(testlogger(), msg); }

// start_step(title, params)
void start_step(py::handle title, py::handle params) {
    static py::handle prefix = interned(kStepPrefix);
    static py::handle spacing_and_gap =
        interned("    ");  // step spacing, then the two blanks of the line format
    static py::handle last_glyph = interned(kLastGlyph);
    static py::handle other_glyph = interned(kOtherGlyph);
    static py::handle dash = interned("- ");
    static py::handle equals = interned(" = ");
    static py::handle items_name = interned("items");
    static py::handle name_py2 = interned("PY2");
    static py::handle name_str = interned("str");
    static py::handle name_encoding = interned("encoding");

    log_info(testlogger(), concat({prefix, field_text(title)}));
    // None and an empty mapping both end here, before items() is looked up.
    if (pyglue::truthy(params)) {
        // Copied into a list because a mapping's items view cannot be indexed, and the last item
        // is needed on every turn.
        py::object items =
            pyglue::steal(PySequence_List(pyglue::call_method(params, items_name).ptr()));
        const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
        // Formatting and logging run Python code inside the loop and PyList_GET_ITEM checks no
        // bounds, so the current size is tested along with the first count.
        for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::handle item = PyList_GET_ITEM(items.ptr(), i);
            auto [name, value] = unpack_pair(item);
            // The name of the last item, unpacked like every item.
            py::object last_name = unpack_pair(py::object(items[py::int_(-1)])).first;
            // The glyph follows the name, not the position. {"a": 1, "b": 2} gives U+251C for a
            // and U+2514 for b; if items() yields a name twice and it is also the last one, both
            // lines get U+2514.
            py::handle glyph = pyglue::compare(name, last_name, Py_EQ) ? last_glyph : other_glyph;
            if (pyglue::truthy(g_module.global(name_py2))) {
                py::dict kwargs;
                kwargs[name_encoding] = py::str("utf-8");
                value = g_module.global(name_str)(value, **kwargs);
            }
            log_info(testlogger(), concat({spacing_and_gap, glyph, dash, field_text(name), equals,
                                           field_text(value)}));
        }
    }
    // Shifted only after the title and parameter lines, which therefore sit at the outer depth. An
    // error raised above leaves the depth as it was.
    shift_depth(kDepthStep);
}

// There is no floor: a stop without a start takes 0 to -4, which prints like 0, and the next start
// only brings it back to 0.
void stop_step() { shift_depth(-kDepthStep); }

// start_fixture(fixture_name)
void start_fixture(py::handle fixture_name) {
    static py::handle fixture_prefix = interned("[Fixture] ");
    log_info(testlogger(), concat({fixture_prefix, field_text(fixture_name)}));
    shift_depth(kDepthStep);
}

void stop_fixture() { shift_depth(-kDepthStep); }

}  // namespace

PYBIND11_MODULE(stepecho, m) {
    m.doc() = kModuleDoc;
    // Comes before the rest because the functions registered below reach the logger through it.
    g_module = m;

    pyglue::import_from(m, "builtins", "str");
    pyglue::import_from(m, "builtins", "range");
    pyglue::import_from(m, "future", "standard_library").attr("install_aliases")();
    py::object logging = pyglue::import_module(m, "logging");
    pyglue::import_from(m, "korvane.utils", "PY2");

    py::object logger = logging.attr("getLogger")("alluretestlogger");
    // Keeps the records from the handlers of ancestor loggers, so only handlers attached to this
    // logger print them.
    logger.attr("propagate") = false;
    // Must exist before the first record, since the filter and shift_depth read it. getLogger
    // returns the same object for the same name, so running this initialiser again puts the depth
    // back to 0.
    logger.attr("indentation") = 0;
    m.attr("testlogger") = logger;
    m.attr("step_prefix") = kStepPrefix;
    m.attr("step_spacing") = kStepSpacing;
    m.attr("max_arg_length") = korvane::core::kMaxArgLength;

    py::dict ns;
    ns["__doc__"] = kFilterDoc;
    // The metaclass is taken from logging.Filter itself, so the subclass is made the way a class
    // statement would make it.
    py::object filter_class =
        pyglue::make_class(py::type::of(logging.attr("Filter")), "IndentationFilter",
                           py::make_tuple(logging.attr("Filter")), m, ns);
    pyglue::def_method(
        filter_class,
        Declaration{
            .name = "filter",
            .parameters = {"self", "record"},
            .doc =
                "Set record.indentation to one blank per unit of the logger's depth; always true."},
        &indentation_filter);
    m.attr("IndentationFilter") = filter_class;
    // Attached to the logger, not to a handler, so the stamp is set before any handler formats the
    // record. Logger filters do not run for records that come up from child loggers.
    logger.attr("addFilter")(filter_class());

    // start_step does not apply this cut to parameter values; a caller that wants short values has
    // to apply it first.
    pyglue::def_function(m,
                         Declaration{.name = "_format_argval",
                                     .parameters = {"argval"},
                                     .doc = "Remove newlines and limit max length"},
                         &format_argval);
    pyglue::def_function(
        m,
        Declaration{
            .name = "log",
            .parameters = {"msg"},
            .doc =
                "Log msg at INFO on the echo logger as it is (no format arguments). Returns None."},
        &echo_line);
    pyglue::def_function(
        m,
        Declaration{
            .name = "start_step",
            .parameters = {"title", "params"},
            .doc =
                "Log the step's title line \"> {title}\" and, for a non-empty mapping params,\n"
                "one line per parameter in item order (\"\u2514\" for the last name, \"\u251c\"\n"
                "otherwise), then deepen the tree by 4. Returns None."},
        &start_step);
    pyglue::def_function(
        m, Declaration{.name = "stop_step", .doc = "Make the tree 4 shallower. Returns None."},
        &stop_step);
    // Fixtures and steps move the same depth, so steps started inside a fixture nest under its
    // line, and each start needs one matching stop.
    pyglue::def_function(
        m,
        Declaration{
            .name = "start_fixture",
            .parameters = {"fixture_name"},
            .doc = "Log \"[Fixture] {fixture_name}\", then deepen the tree by 4. Returns None."},
        &start_fixture);
    pyglue::def_function(
        m, Declaration{.name = "stop_fixture", .doc = "Make the tree 4 shallower. Returns None."},
        &stop_fixture);
}
