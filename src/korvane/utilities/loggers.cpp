// korvane.utilities.loggers: stand-ins for sys.stdout and sys.stderr that
// echo every write to the console stream the interpreter started with and
// append it to a log file (the error variant puts a time-stamped header in
// front of every traceback in its file), and a wrapper that makes any stream
// write-through.
//
// The log file is opened for each write and closed at once. Appends of text
// to a path go straight to the operating system while the module's `io` is
// the standard one; anything else (another `io`, a path that is no str, data
// that is no str) goes through `io.open` as a Python caller's code would.
#include <pybind11/pybind11.h>

#include <string_view>

#include "core/log_files.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;
using pyglue::interned;

namespace {

// Builds the Python classes that redirect output streams, with methods written as C++ functions
// over attributes of the Python instance (`out_stream`, `log`, `sw_version`, `stream`). A logger's
// write turns bytes into text, echoes it if a console is there, then dispatches to write_to_log,
// which in the error class may add a header before handing over to the base class. The handles
// below let the C++ code recognise by pointer that a class member or io.open is still the one seen
// at import and run its own code directly; a replacement is called through Python. The module
// initializer fills them before user code can create an instance.
pyglue::ModuleRef g_module;
py::handle g_io;                  // the io module as imported
py::handle g_io_open;             // io.open as imported
py::handle g_logger;              // _Logger
py::handle g_error_logger;        // StdErrorLogger
// This and the next handle hold the raw objects from the class `__dict__`, the form that a type
// lookup returns, so keeps_member can compare pointers.
py::handle g_base_write_to_log;   // _Logger.write_to_log as created
py::handle g_error_write_to_log;  // StdErrorLogger.write_to_log as created

// UTF-8 view of an exact str, or an empty optional-like null when the text
// cannot be encoded (lone surrogates); the error is cleared.
bool utf8_view(py::handle text, std::string_view& view) {
    Py_ssize_t size = 0;
    // The bytes belong to the str object, which caches them, so the view is valid while the caller
    // keeps `text` alive. The explicit size keeps text with embedded NUL characters whole.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    view = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// Is `name` on `self` the member `original`: found on its class and not
// replaced in its instance dictionary?
bool keeps_member(py::handle self, py::handle name, py::handle original) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // A class with its own `__getattribute__` or `__getattr__` has another slot here and could
    // answer the name in its own way, so the lookups below would prove nothing. The answer false
    // sends the caller to an ordinary attribute call.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // The lookup follows the method resolution order without binding, so an override in a subclass
    // gives a different pointer. The result is a borrowed reference and must not be released.
    if (_PyType_Lookup(type, name.ptr()) != original.ptr()) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict == nullptr || *dict == nullptr) return true;
    // The member is a non-data descriptor, so an entry of the same name in the instance dictionary
    // would win over it. Null means either "no entry" or "lookup failed"; the error indicator
    // tells them apart.
    PyObject* shadow = PyDict_GetItemWithError(*dict, name.ptr());
    if (shadow == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return shadow == nullptr;
}

// ---------------------------------------------------------------------------
// Console echo test, evaluated at every write: a frozen program or a
// windowed interpreter has no console.

bool echo_allowed() {
    static py::handle name_frozen = interned("frozen");
    static py::handle name_executable = interned("executable");
    py::object sys = g_module.global(PYGLUE_NAME("sys"));
    // It is the presence of `sys.frozen` that counts, not its value: even `sys.frozen = False`
    // turns the echo off.
    if (pyglue::getattr_or_null(sys, name_frozen)) return false;
    py::object executable = sys.attr(name_executable);
    if (executable.is_none()) return true;  // no path at all: nothing says "windowed"
    std::string_view path;
    // The view borrows from `executable`, which stays held until the return. A str subclass, a
    // path with lone surrogates or some other object goes on to the slower test below.
    if (PyUnicode_CheckExact(executable.ptr()) && utf8_view(executable, path)) {
        return !korvane::core::is_windowed_interpreter(path);
    }
    static py::handle name_endswith = interned("endswith");
    // Asks the object's own `endswith`. A path ending in "pythonw.exe" gives true and so no echo;
    // one ending in "python.exe" gives false and the echo stays on.
    return !pyglue::truthy(executable.attr(name_endswith)(py::str("pythonw.exe")));
}

// ---------------------------------------------------------------------------
// Appending to the log file

// with io.open(path, "a", encoding="utf-8") as f: f.write(data)
void append_through_io(py::handle io, py::handle path, py::handle data) {
    static py::handle name_close = interned("close");
    py::object file = io.attr(PYGLUE_NAME("open"))(path, "a", py::arg("encoding") = "utf-8");
    try {
        file.attr(PYGLUE_NAME("write"))(data);
    } catch (py::error_already_set&) {
        // The file is closed after a failed write too. A second error from close is dropped so
        // that the caller sees the write error, which is the cause.
        try {
            pyglue::call_method(file, name_close);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    // Here an error from close must reach the caller: buffered text may get to the disk only at
    // this point, so a full disk can show up in close and not in write.
    pyglue::call_method(file, name_close);
}

// Picks between the direct append and `io.open`. Whatever the direct route cannot take falls
// through to the last line, so unusual input gets Python's own result or error. On Windows only
// the `io.open` route is compiled.
void append_to_log(py::handle path, py::handle data) {
    py::object io = g_module.global(PYGLUE_NAME("io"));
#ifndef _WIN32
    // Both the module and its `open` are compared, since a test may replace either one. Exact str
    // is required because a subclass can carry behaviour of its own that `io.open` or `write`
    // would honour.
    if (io.ptr() == g_io.ptr() && io.attr(PYGLUE_NAME("open")).ptr() == g_io_open.ptr() &&
        PyUnicode_CheckExact(path.ptr()) && PyUnicode_CheckExact(data.ptr())) {
        std::string_view text;
        py::object encoded_path =
            py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!encoded_path) PyErr_Clear();
        // A C file name ends at its first NUL, so the byte size must equal the C length: "a", NUL,
        // "b" has size 3 but length 1 and is left to `io.open`. The same goes for an empty path, a
        // path that does not encode and text with lone surrogates.
        if (encoded_path && utf8_view(data, text) &&
            static_cast<std::size_t>(PyBytes_GET_SIZE(encoded_path.ptr())) ==
                std::char_traits<char>::length(PyBytes_AS_STRING(encoded_path.ptr())) &&
            PyBytes_GET_SIZE(encoded_path.ptr()) > 0) {
            const char* file_name = PyBytes_AS_STRING(encoded_path.ptr());
            int error = 0;
            // The interpreter lock is released during the disk write, so no Python call may stand
            // between the two macros. `file_name` and `text` point into `encoded_path` and `data`,
            // which must stay referenced meanwhile. The macro opens a block, hence `error` is
            // declared before it and carries the result out.
            Py_BEGIN_ALLOW_THREADS error = korvane::core::append_to_file(file_name, text);
            Py_END_ALLOW_THREADS if (error != 0) {
                // Python builds the exception from errno, which may have changed while the lock
                // was taken back, so the saved code is restored first. The code also picks the
                // subclass: ENOENT becomes FileNotFoundError, with `path` as its filename.
                errno = error;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
                throw py::error_already_set();
            }
            return;
        }
    }
#endif
    append_through_io(io, path, data);
}

// ---------------------------------------------------------------------------
// _Logger

void logger_init(py::handle self) {
    py::setattr(self, PYGLUE_NAME("out_stream"), py::none());
    py::setattr(self, PYGLUE_NAME("log"), py::none());
}

// `log` is read from the instance at every call, so assigning another path to it redirects the
// next write.
void logger_write_to_log(py::handle self, py::handle data) {
    append_to_log(self.attr(PYGLUE_NAME("log")), data);
}

// The method has to exist because Python calls flush on whatever stands in for sys.stdout, for
// example for `print(..., flush=True)`.
void logger_flush(py::handle /*self*/) {}

void error_logger_write_to_log(py::handle self, py::handle data);

// self.write_to_log(chunk), with the class's own members run directly.
void dispatch_write_to_log(py::handle self, py::handle chunk) {
    // For a StdOutLogger the lookup finds the base member and the first test holds; for a
    // StdErrorLogger it finds the override and the second holds. A subclass's own write_to_log, or
    // one set on the instance, fails both and is called as a Python attribute.
    if (keeps_member(self, PYGLUE_NAME("write_to_log"), g_base_write_to_log)) {
        logger_write_to_log(self, chunk);
    } else if (keeps_member(self, PYGLUE_NAME("write_to_log"), g_error_write_to_log)) {
        error_logger_write_to_log(self, chunk);
    } else {
        pyglue::call1(self.attr(PYGLUE_NAME("write_to_log")), chunk);
    }
}

// Decoding comes first, so bytes that are not valid UTF-8 raise before anything is echoed or
// logged. The echo comes before the log, so an exception from the console stream leaves the log
// file without this message.
void logger_write(py::handle self, py::handle message) {
    py::object chunk;
    if (PyBytes_CheckExact(message.ptr())) {
        chunk = pyglue::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(message.ptr()),
                                                   PyBytes_GET_SIZE(message.ptr()), nullptr));
    } else if (PyBytes_Check(message.ptr())) {
        static py::handle name_decode = interned("decode");
        chunk = message.attr(name_decode)("utf-8");
    } else {
        chunk = py::reinterpret_borrow<py::object>(message);
    }
    if (echo_allowed()) {
        pyglue::call1(self.attr(PYGLUE_NAME("out_stream")).attr(PYGLUE_NAME("write")), chunk);
    }
    dispatch_write_to_log(self, chunk);
}

// What the console stream answers; a logger without one answers as a
// stream that has no console behind it.
py::object logger_encoding(py::handle self) {
    static py::handle name_encoding = interned("encoding");
    py::object stream = self.attr(PYGLUE_NAME("out_stream"));
    if (stream.is_none()) return py::none();
    return stream.attr(name_encoding);
}

py::object logger_isatty(py::handle self) {
    static py::handle name_isatty = interned("isatty");
    py::object stream = self.attr(PYGLUE_NAME("out_stream"));
    if (stream.is_none()) return py::bool_(false);
    return pyglue::call_method(stream, name_isatty);
}

// io.UnsupportedOperation is both an OSError and a ValueError, so callers that probe for a
// descriptor and catch either one can fall back.
py::object logger_fileno(py::handle self) {
    static py::handle name_fileno = interned("fileno");
    static py::handle name_unsupported = interned("UnsupportedOperation");
    py::object stream = self.attr(PYGLUE_NAME("out_stream"));
    if (stream.is_none())
        pyglue::raise(g_module.global(PYGLUE_NAME("io")).attr(name_unsupported).ptr(), "fileno");
    return pyglue::call_method(stream, name_fileno);
}

// ---------------------------------------------------------------------------
// StdOutLogger and StdErrorLogger

void run_base_init(py::handle cls, py::handle self) {
    static py::handle name_init = interned("__init__");
    pyglue::call_method(pyglue::super_attribute(cls, self, name_init), interned("__call__"));
}

py::handle g_out_logger;

// The base initializer has to run first, because it sets `out_stream` and `log` to None and would
// wipe the values assigned here.
void out_logger_init(py::handle self, py::handle filename) {
    static py::handle name_stdout = interned("__stdout__");
    run_base_init(g_out_logger, self);
    // Takes `sys.__stdout__` and not `sys.stdout`: the latter may be this very logger once it is
    // installed, and an echo to it would call itself.
    py::setattr(self, PYGLUE_NAME("out_stream"),
                g_module.global(PYGLUE_NAME("sys")).attr(name_stdout));
    py::setattr(self, PYGLUE_NAME("log"), filename);
}

// Follows the same order as out_logger_init. `sw_version` is just stored here; it is read again at
// each traceback, so a later change shows in the next header.
void error_logger_init(py::handle self, py::handle filename, py::handle sw_version) {
    static py::handle name_stderr = interned("__stderr__");
    static py::handle name_sw_version = interned("sw_version");
    run_base_init(g_error_logger, self);
    py::setattr(self, PYGLUE_NAME("out_stream"),
                g_module.global(PYGLUE_NAME("sys")).attr(name_stderr));
    py::setattr(self, PYGLUE_NAME("log"), filename);
    py::setattr(self, name_sw_version, sw_version);
}

// Looks at the start of the chunk. Text that is no exact str, or that has no UTF-8 form, is asked
// through its own `startswith`.
bool begins_traceback(py::handle data) {
    std::string_view text;
    if (PyUnicode_CheckExact(data.ptr()) && utf8_view(data, text)) {
        return korvane::core::begins_traceback(text);
    }
    static py::handle name_startswith = interned("startswith");
    return pyglue::truthy(data.attr(name_startswith)(py::str("Traceback")));
}

// Passes `data` on unchanged unless it begins a traceback, in which case the formatted header text
// with `data` in it replaces it. Both cases end in one base class call, so header and traceback
// start go to the log in a single append.
void error_logger_write_to_log(py::handle self, py::handle data) {
    py::object chunk = py::reinterpret_borrow<py::object>(data);
    if (begins_traceback(data)) {
        static py::handle name_datetime = interned("datetime");
        static py::handle name_now = interned("now");
        static py::handle name_strftime = interned("strftime");
        static py::handle name_sw_version = interned("sw_version");
        static py::handle name_format = interned("format");
        py::object now =
            pyglue::call_method(g_module.global(name_datetime).attr(name_datetime), name_now);
        py::object time_text = now.attr(name_strftime)(korvane::core::kHeaderTimeFormat);
        py::object sw_version = self.attr(name_sw_version);
        // With the default version "" the header has two fields, time and data; with "1.2" it has
        // three: time, version, data. Both templates are read from the module at each traceback,
        // so a replaced template takes effect, provided it keeps this order of fields.
        if (pyglue::truthy(sw_version)) {
            chunk = g_module.global(PYGLUE_NAME("PREFIX_WITH_SW_VER"))
                        .attr(name_format)(time_text, sw_version, data);
        } else {
            chunk = g_module.global(PYGLUE_NAME("PREFIX")).attr(name_format)(time_text, data);
        }
    }
    // The base class's write_to_log, as super() finds it.
    py::object base = pyglue::super_attribute(g_error_logger, self, PYGLUE_NAME("write_to_log"));
    // The class member is an instancemethod object, and binding it through super() gives a method
    // around the function inside it, so that inner function is what gets compared. Under multiple
    // inheritance super() may find another class's write_to_log, which is then called through
    // Python.
    if (PyMethod_Check(base.ptr()) &&
        PyMethod_GET_FUNCTION(base.ptr()) ==
            PyInstanceMethod_GET_FUNCTION(g_base_write_to_log.ptr())) {
        logger_write_to_log(self, chunk);
    } else {
        pyglue::call1(base, chunk);
    }
}

// ---------------------------------------------------------------------------
// UnbufferedStreamWrapper

void wrapper_init(py::handle self, py::handle stream) {
    py::setattr(self, PYGLUE_NAME("stream"), stream);
}

// Without a console the data is dropped and the stream is not touched. The flush after each write
// is what makes the stream write-through.
void wrapper_write(py::handle self, py::handle data) {
    if (!echo_allowed()) return;
    try {
        py::object stream = self.attr(PYGLUE_NAME("stream"));
        pyglue::call1(stream.attr(PYGLUE_NAME("write")), data);
        pyglue::call_method(stream, PYGLUE_NAME("flush"));
    } catch (py::error_already_set& error) {
        // Exceptions outside the Exception family, such as KeyboardInterrupt and SystemExit, go on
        // to the caller; a ValueError from a closed stream, for instance, ends here.
        if (!error.matches(PyExc_Exception)) throw;
    }
}

// Python calls this after normal lookup has failed, so `write` and `stream` are the wrapper's own
// while `flush` or `encoding` come from the wrapped stream. `stream` can be missing when
// `__init__` has not run, as when copying creates a bare instance; an ordinary lookup would then
// recurse.
py::object wrapper_getattr(py::handle self, py::handle attr) {
    // The wrapper's own `stream`, read without coming back here when it is
    // missing.
    py::object stream =
        pyglue::steal(PyObject_GenericGetAttr(self.ptr(), PYGLUE_NAME("stream").ptr()));
    return pyglue::steal(PyObject_GetAttr(stream.ptr(), attr.ptr()));
}

// ---------------------------------------------------------------------------

py::object type_object() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
}

py::object new_class(py::module_& m, const char* name, py::tuple bases, const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    return pyglue::make_class(type_object(), name, std::move(bases), m, ns);
}

// Reads the class `__dict__` because plain attribute access on the class would bind the
// instancemethod and return the function inside it. The pointer tests in keeps_member and
// error_logger_write_to_log need the raw object.
py::handle class_member(py::handle cls, const char* name) {
    return pyglue::keep_forever(py::dict(cls.attr("__dict__"))[name]);
}

py::object object_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
}

py::object make_logger(py::module_& m) {
    py::object cls =
        new_class(m, "_Logger", py::make_tuple(object_type()),
                  "Base class for redirecting output streams (stdout, stderr) to the file");
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__init__",
            .parameters = {"self"},
            .doc = "Sets out_stream and log to None: no console stream and no log file yet."},
        &logger_init);
    pyglue::def_method(cls,
                       Declaration{.name = "write_to_log",
                                   .parameters = {"self", "data"},
                                   .doc = "Appends data (a text) to the log file."},
                       &logger_write_to_log);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "flush", .parameters = {"self"}, .doc = "Does nothing: nothing is buffered."},
        &logger_flush);
    pyglue::def_method(
        cls,
        Declaration{.name = "write",
                    .parameters = {"self", "message"},
                    .doc = "Echoes message (a text, or UTF-8 bytes) to the console stream and "
                           "appends it to the log file."},
        &logger_write);
    pyglue::def_property_readonly(cls, "encoding", &logger_encoding,
                                  "Encoding of the console stream (None without one).");
    pyglue::def_method(
        cls,
        Declaration{.name = "isatty",
                    .parameters = {"self"},
                    .doc = "Whether the console stream is a terminal (False without one)."},
        &logger_isatty);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "fileno",
            .parameters = {"self"},
            .doc = "File descriptor of the console stream (io.UnsupportedOperation without one)."},
        &logger_fileno);
    // Has to follow the definition of write_to_log above, since the member is taken from the
    // finished class dictionary.
    g_base_write_to_log = class_member(cls, "write_to_log");
    return cls;
}

py::object make_out_logger(py::module_& m, py::handle base) {
    py::object cls =
        new_class(m, "StdOutLogger", py::make_tuple(base), "Redirect standard output to log file");
    pyglue::def_method(
        cls,
        Declaration{.name = "__init__",
                    .parameters = {"self", "filename"},
                    .defaults = {py::str("default.log")},
                    .doc =
                        "Echoes to the interpreter's own standard output (sys.__stdout__) and\n"
                        "appends to the log file at the path `filename` (opened for each write).\n"
                        "Install it with sys.stdout = StdOutLogger(...)."},
        &out_logger_init);
    return cls;
}

// The default `sw_version` is the empty text, which counts as false and so selects the header
// without a version.
py::object make_error_logger(py::module_& m, py::handle base) {
    py::object cls =
        new_class(m, "StdErrorLogger", py::make_tuple(base), "Redirect standard error to log file");
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__init__",
            .parameters = {"self", "filename", "sw_version"},
            .defaults = {py::str("error.log"), py::str("")},
            .doc =
                "Echoes to the interpreter's own standard error (sys.__stderr__) and appends to\n"
                "the log file at the path `filename` (opened for each write). `sw_version`, when\n"
                "true, is shown in the header written before each traceback."},
        &error_logger_init);
    pyglue::def_method(
        cls,
        Declaration{.name = "write_to_log",
                    .parameters = {"self", "data"},
                    .doc = "Appends data (a text) to the log file, with a time-stamped header "
                           "in front of a traceback."},
        &error_logger_write_to_log);
    // This is the override just defined on this class, a different object from the base member,
    // which is how dispatch_write_to_log tells the two apart.
    g_error_write_to_log = class_member(cls, "write_to_log");
    return cls;
}

// The class derives from object and not from _Logger, so `isatty`, `fileno` and `encoding` are not
// found on it and reach the wrapped stream through `__getattr__`. Names that object itself
// defines, such as `__repr__`, stay the wrapper's.
py::object make_wrapper(py::module_& m) {
    py::object cls = new_class(m, "UnbufferedStreamWrapper", py::make_tuple(object_type()),
                               "Wrapper that allows un-buffered stream");
    pyglue::def_method(
        cls,
        Declaration{.name = "__init__",
                    .parameters = {"self", "stream"},
                    .doc = "Wraps `stream` (any object with write and flush), kept as `stream`."},
        &wrapper_init);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "write",
            .parameters = {"self", "data"},
            .doc = "Writes data to the stream and flushes it; errors of the stream are swallowed."},
        &wrapper_write);
    pyglue::def_method(
        cls,
        Declaration{
            .name = "__getattr__",
            .parameters = {"self", "attr"},
            .doc = "Any other attribute is the wrapped stream's; AttributeError when it lacks it."},
        &wrapper_getattr);
    return cls;
}

}  // namespace

// The order matters: g_module comes first because the methods find their globals through it, the
// base class exists before the two derived from it, and each class handle is set before its class
// is published under its name.
PYBIND11_MODULE(loggers, m) {
    m.doc() =
        "Standard output and standard error redirected to log files, and a write-through stream "
        "wrapper.";
    g_module = m;
    g_io = pyglue::keep_forever(pyglue::import_module(m, "io"));
    // Taken once at import as the reference for append_to_log; if `io.open` is replaced later, the
    // pointers differ and the replacement is used.
    g_io_open = pyglue::keep_forever(g_io.attr("open"));
    pyglue::import_module(m, "sys");
    pyglue::import_module(m, "datetime");
    m.attr("PREFIX_WITH_SW_VER") = py::str(std::string(korvane::core::kTracebackHeaderWithVersion));
    m.attr("PREFIX") = py::str(std::string(korvane::core::kTracebackHeader));

    py::object logger = make_logger(m);
    g_logger = pyglue::keep_forever(logger);
    m.attr("_Logger") = logger;
    py::object out_logger = make_out_logger(m, logger);
    g_out_logger = pyglue::keep_forever(out_logger);
    m.attr("StdOutLogger") = out_logger;
    py::object error_logger = make_error_logger(m, logger);
    g_error_logger = pyglue::keep_forever(error_logger);
    m.attr("StdErrorLogger") = error_logger;
    m.attr("UnbufferedStreamWrapper") = make_wrapper(m);
}
