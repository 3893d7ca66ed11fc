// korvane.env_api.stub: the client of the environment-API server. Every
// attribute that a client lacks is a remote operation: calling it sends one
// request over the request socket of the client's bases and returns the
// reply's "result".
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/env_request.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::interned;

namespace {

constexpr const char* kModuleDoc = R"(Client of the environment-API server.

    >>> env = clstub(("127.0.0.1", 5555))
    >>> env.set_temperature(value=25.0)

Every operation of the server is a method of the client: it sends the
operation's name and its keyword arguments (positional arguments are not
sent) and returns the reply's "result". The reply's "warnings" are issued as
warnings and its "error" as a warning too, or as EnvApiException when the
client's raise_exceptions is true. No reply within the socket's timeout, or a
reply that is not a JSON mapping, raises EnvApiException. Remote calls of all
clients of the process take turns on one lock, so a request and its reply are
never split.
)";

py::handle g_module;
py::handle g_make_wrapper;  // (impl, client, name) -> the remote-call function
py::handle g_remote_call;   // the C++ body every remote-call function forwards to
py::handle g_no_reply;      // zmq.Again: a send or receive that timed out
py::handle g_mapping;       // collections.abc.Mapping

py::object global(const char* name) { return pyglue::module_global(g_module, interned(name)); }

// pattern.format(a, b)
py::object format2(py::handle pattern, py::handle a, py::handle b) {
    static py::handle name_format = interned("format");
    return pyglue::call2(pattern.attr(name_format), a, b);
}

[[noreturn]] void raise_env_api(const std::string& text) {
    pyglue::raise(global("EnvApiException").ptr(), text.c_str());
}

// ---------------------------------------------------------------------------
// The client log's form of a request or result

// UTF-8 of any text, whatever it holds: what cannot be encoded (a lone
// surrogate, as a server's JSON may carry) is written as a backslash escape.
std::string utf8_of(py::handle text) {
    PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (encoded == nullptr) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(encoded);
    return std::string(PyBytes_AS_STRING(encoded),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

std::string text_of(py::handle obj) { return utf8_of(py::str(obj)); }

std::string key_text(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return {};
    return utf8_of(key);
}

// Writes a value as str.format would show it in a log line (containers in
// their repr form), with
// - the value under a secret-looking key, and every value that `masked_values`
//   or `masked_keys` names, shown as the mask;
// - each text, and the whole, cut at about kLoggedValueChars characters with
//   a note of the full size, so a large result does not swell the log;
// - containers walked with a stack of their own, not by recursion: a value
//   nested however deep cannot overflow the C stack. A container met again
//   inside itself shows as the interpreter shows it, "[...]".
class LogText {
public:
    // Values of a secret operation's arguments: masked wherever they are met
    // (by identity), and under their keyword names.
    std::vector<PyObject*> masked_values;
    std::vector<std::string> masked_keys;

    std::string of(py::handle value) {
        out_.clear();
        if (is_container(value)) {
            open(value);
            walk();
        } else {
            write_leaf(value, /*as_repr=*/false);
        }
        return std::move(out_);
    }

private:
    enum class Kind { List, Tuple, Dict };

    struct Frame {
        py::object container;
        Kind kind;
        Py_ssize_t next = 0;      // index (list, tuple) or PyDict_Next position
        Py_ssize_t written = 0;   // items written so far
    };

    static bool is_container(py::handle value) {
        return PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    }

    static Kind kind_of(py::handle value) {
        if (PyDict_Check(value.ptr())) return Kind::Dict;
        return PyList_Check(value.ptr()) ? Kind::List : Kind::Tuple;
    }

    static Py_ssize_t size_of(const Frame& frame) {
        switch (frame.kind) {
            case Kind::Dict: return PyDict_GET_SIZE(frame.container.ptr());
            case Kind::List: return PyList_GET_SIZE(frame.container.ptr());
            default: return PyTuple_GET_SIZE(frame.container.ptr());
        }
    }

    static const char* opening(Kind kind) {
        return kind == Kind::Dict ? "{" : (kind == Kind::List ? "[" : "(");
    }

    static const char* closing(Kind kind) {
        return kind == Kind::Dict ? "}" : (kind == Kind::List ? "]" : ")");
    }

    bool on_path(PyObject* obj) const {
        return std::any_of(stack_.begin(), stack_.end(),
                           [obj](const Frame& frame) { return frame.container.ptr() == obj; });
    }

    void open(py::handle value) {
        const Kind kind = kind_of(value);
        if (on_path(value.ptr())) {
            out_ += opening(kind);
            out_ += "...";
            out_ += closing(kind);
            return;
        }
        out_ += opening(kind);
        stack_.push_back(Frame{py::reinterpret_borrow<py::object>(value), kind});
    }

    void close_top(bool cut = false) {
        const Frame& frame = stack_.back();
        if (frame.kind == Kind::Tuple && frame.written == 1 && !cut) out_ += ',';
        out_ += closing(frame.kind);
        stack_.pop_back();
    }

    // The next item of the top container, or false at its end. Lists can
    // change while their items' repr runs, so every step is checked.
    bool next_item(Frame& frame, py::object& key, py::object& item) {
        if (frame.kind == Kind::Dict) {
            PyObject* k = nullptr;
            PyObject* v = nullptr;
            if (!PyDict_Next(frame.container.ptr(), &frame.next, &k, &v)) return false;
            key = py::reinterpret_borrow<py::object>(k);
            item = py::reinterpret_borrow<py::object>(v);
            return true;
        }
        if (frame.next >= size_of(frame)) return false;
        PyObject* container = frame.container.ptr();
        PyObject* v = frame.kind == Kind::List ? PyList_GET_ITEM(container, frame.next)
                                               : PyTuple_GET_ITEM(container, frame.next);
        ++frame.next;
        item = py::reinterpret_borrow<py::object>(v);
        return true;
    }

    bool is_masked(py::handle key, py::handle item) const {
        if (std::find(masked_values.begin(), masked_values.end(), item.ptr()) !=
            masked_values.end()) {
            return true;
        }
        if (!key || !PyUnicode_Check(key.ptr())) return false;
        const std::string name = key_text(key);
        if (korvane::core::is_secret_key(name)) return true;
        return std::find(masked_keys.begin(), masked_keys.end(), name) != masked_keys.end();
    }

    void walk() {
        py::object key;
        py::object item;
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            key = py::object();
            if (!next_item(frame, key, item)) {
                close_top();
                continue;
            }
            if (frame.written > 0) out_ += ", ";
            // The brackets still to close count against the budget too.
            if (out_.size() + stack_.size() >= korvane::core::kLoggedValueChars) {
                out_ += korvane::core::cut_items_note(static_cast<std::size_t>(size_of(frame)));
                close_top(/*cut=*/true);
                continue;
            }
            ++frame.written;
            if (key) {
                write_leaf(key, /*as_repr=*/true);
                out_ += ": ";
            }
            if (is_masked(key, item)) {
                out_ += '\'';
                out_ += korvane::core::kMaskedValue;
                out_ += '\'';
            } else if (is_container(item)) {
                open(item);  // may change the stack: `frame` is not used after this
            } else {
                write_leaf(item, /*as_repr=*/true);
            }
        }
    }

    // What is left of the budget for one text, with room for a short start
    // of it even when the budget is spent.
    std::size_t room() const {
        constexpr std::size_t kLeast = 64;
        const std::size_t used = out_.size() + stack_.size();
        return used >= korvane::core::kLoggedValueChars
                   ? kLeast
                   : std::max(kLeast, korvane::core::kLoggedValueChars - used);
    }

    void write_leaf(py::handle value, bool as_repr) {
        const std::size_t limit = room();
        PyObject* v = value.ptr();
        // Long texts and bytes: only their start is converted.
        if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) {
            const Py_ssize_t size =
                PyUnicode_Check(v) ? PyUnicode_GET_LENGTH(v) : PyObject_Length(v);
            if (size < 0) throw py::error_already_set();
            if (static_cast<std::size_t>(size) > limit) {
                py::object start =
                    pyglue::steal(PySequence_GetSlice(v, 0, static_cast<Py_ssize_t>(limit)));
                out_ += utf8_of(as_repr || !PyUnicode_Check(v) ? py::repr(start) : py::str(start));
                out_ += korvane::core::cut_text_note(static_cast<std::size_t>(size),
                                                     PyUnicode_Check(v) ? "characters" : "bytes");
                return;
            }
        }
        const std::string text = utf8_of(as_repr ? py::repr(value) : py::str(value));
        if (text.size() > limit) {
            out_.append(text, 0, limit);
            out_ += korvane::core::cut_text_note(text.size(), "characters");
        } else {
            out_ += text;
        }
    }

    std::string out_;
    std::vector<Frame> stack_;
};

// The log's form of one value, for the lines of a client that has no
// operation at hand (the ping reply).
py::str log_text(py::handle value) { return py::str(LogText().of(value)); }

// The deepest nesting of lists, tuples and dicts in `value`, or more than
// kMaxArgumentDepth when it is deeper (or holds itself). Each container is
// walked again only when met at a greater depth, so shared parts cost little.
// Only type checks run, no code of the caller, so borrowed items stay valid.
bool is_nesting(PyObject* obj) {
    return PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj);
}

bool nested_too_deep(py::handle value) {
    if (!is_nesting(value.ptr())) return false;
    std::vector<std::pair<PyObject*, int>> pending{{value.ptr(), 0}};
    std::unordered_map<PyObject*, int> deepest;
    while (!pending.empty()) {
        auto [obj, depth] = pending.back();
        pending.pop_back();
        const bool is_dict = PyDict_Check(obj);
        if (depth >= korvane::core::kMaxArgumentDepth) return true;
        auto [seen, fresh] = deepest.try_emplace(obj, depth);
        if (!fresh) {
            if (seen->second >= depth) continue;
            seen->second = depth;
        }
        if (is_dict) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(obj, &position, &key, &item)) {
                if (is_nesting(item)) pending.emplace_back(item, depth + 1);
            }
        } else {
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
            PyObject** items = PySequence_Fast_ITEMS(obj);
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (is_nesting(items[i])) pending.emplace_back(items[i], depth + 1);
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The remote call

// The socket's timeout option in seconds, or -1 when it cannot be read.
double timeout_of(py::handle socket, const char* option) {
    try {
        const long milliseconds = socket.attr(option).cast<long>();
        return milliseconds < 0 ? -1.0 : static_cast<double>(milliseconds) / 1000.0;
    } catch (py::error_already_set&) {
        return -1.0;
    } catch (const py::cast_error&) {
        return -1.0;
    }
}

std::string address_of(py::handle client) {
    static py::handle name = interned("server_addr");
    return text_of(client.attr(name));
}

void issue_warning(const std::string& text) {
    // Points at the caller of the operation, past this call's forwarding
    // function and the lock decorator around it.
    global("warn")(text, py::arg("stacklevel") = 3);
}

py::object remote_call(py::handle client, py::handle name, py::handle kwargs) {
    static py::handle name_build = interned("build_req_msg");
    static py::handle name_log = interned("log");
    static py::handle name_socket = interned("_req_socket");
    static py::handle name_send = interned("send_json");
    static py::handle name_recv = interned("recv_json");
    static py::handle name_get = interned("get");
    static py::handle name_raise = interned("raise_exceptions");
    static py::handle message_line = interned("{} message: {}");
    static py::handle status_line = interned("{} status: {}");
    static py::handle key_result = interned("result");
    static py::handle key_error = interned("error");
    static py::handle key_warnings = interned("warnings");

    const std::string operation = text_of(name);
    const bool secret_operation = korvane::core::is_secret_operation(operation);
    // An argument nested deeper than a request can carry is refused before
    // anything is built, logged or sent, naming the argument.
    LogText request_text;
    {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs.ptr(), &position, &key, &value)) {
            if (nested_too_deep(value)) {
                pyglue::raise(PyExc_ValueError,
                              korvane::core::too_deep_argument_text(
                                  operation, text_of(key), korvane::core::kMaxArgumentDepth));
            }
            if (secret_operation) {
                request_text.masked_values.push_back(value);
                request_text.masked_keys.push_back(key_text(key));
            }
        }
    }

    py::tuple args = py::make_tuple(name);
    py::object msg =
        pyglue::steal(PyObject_Call(client.attr(name_build).ptr(), args.ptr(), kwargs.ptr()));

    pyglue::call1(client.attr(name_log),
                  format2(message_line, name, py::str(request_text.of(msg))));
    request_text.masked_values.clear();  // borrowed: not to be used past this point

    {
        py::object socket = client.attr(name_socket);
        try {
            pyglue::call1(socket.attr(name_send), msg);
        } catch (py::error_already_set& error) {
            if (!error.matches(g_no_reply)) throw;
            const std::string text = korvane::core::not_sent_text(text_of(name), address_of(client),
                                                                  timeout_of(socket, "sndtimeo"));
            py::raise_from(error, global("EnvApiException").ptr(), text.c_str());
            throw py::error_already_set();
        }
    }

    py::object response;
    {
        py::object socket = client.attr(name_socket);
        try {
            response = pyglue::call_method(socket, name_recv);
        } catch (py::error_already_set& error) {
            std::string text;
            if (error.matches(g_no_reply)) {
                text = korvane::core::no_reply_text(text_of(name), address_of(client),
                                                    timeout_of(socket, "rcvtimeo"));
            } else if (error.matches(PyExc_RecursionError)) {
                text = korvane::core::too_deep_reply_text(text_of(name), address_of(client),
                                                          text_of(error.value()));
            } else if (error.matches(PyExc_ValueError)) {
                text = korvane::core::not_json_text(text_of(name), address_of(client),
                                                    text_of(error.value()));
            } else {
                throw;
            }
            py::raise_from(error, global("EnvApiException").ptr(), text.c_str());
            throw py::error_already_set();
        }
    }
    if (!PyDict_Check(response.ptr()) && !pyglue::is_instance(response, g_mapping)) {
        raise_env_api(korvane::core::not_mapping_text(text_of(name), address_of(client),
                                                      Py_TYPE(response.ptr())->tp_name));
    }

    py::object get = response.attr(name_get);
    py::object result = pyglue::call1(get, key_result);
    py::object error = pyglue::call1(get, key_error);
    py::object warnings = pyglue::call2(get, key_warnings, py::list());

    // What a secret operation returns is as secret as what it is given; only
    // None says nothing.
    const std::string result_text =
        secret_operation && !result.is_none() ? std::string(korvane::core::kMaskedValue)
                                              : LogText().of(result);
    pyglue::call1(client.attr(name_log), format2(status_line, name, py::str(result_text)));

    if (PyList_Check(warnings.ptr()) || PyTuple_Check(warnings.ptr())) {
        for (py::handle warning : warnings) {
            issue_warning(korvane::core::server_warning_text(text_of(name), text_of(warning)));
        }
    } else if (pyglue::truthy(warnings)) {
        issue_warning(korvane::core::server_warning_text(text_of(name), text_of(warnings)));
    }
    if (!error.is_none() && pyglue::truthy(error)) {
        const std::string text =
            korvane::core::server_error_text(text_of(name), address_of(client), text_of(error));
        if (pyglue::truthy(client.attr(name_raise))) raise_env_api(text);
        issue_warning(text);
    }
    return result;
}

// ---------------------------------------------------------------------------
// ClientAPIStub

void client_init(py::handle self, py::handle server_params, py::handle log_file) {
    static py::handle name_init = interned("__init__");
    py::object super_object =
        pyglue::call2(reinterpret_cast<PyObject*>(&PySuper_Type), global("ClientAPIStub"), self);
    super_object.attr(name_init)(py::arg("log_file") = log_file);

    py::iterator items = py::iter(server_params);
    py::object values[2];
    for (int count = 0; count < 2; ++count) {
        PyObject* item = PyIter_Next(items.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                         count);
            throw py::error_already_set();
        }
        values[count] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* surplus = PyIter_Next(items.ptr());
    if (surplus != nullptr) {
        Py_DECREF(surplus);
        pyglue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::setattr(self, interned("server_ip"), values[0]);
    py::setattr(self, interned("server_port"), values[1]);
    py::setattr(self, interned("raise_exceptions"), py::bool_(false));
}

py::object server_addr(py::handle self) {
    static py::handle address = interned("tcp://{}:{}");
    return format2(address, self.attr(interned("server_ip")), self.attr(interned("server_port")));
}

void ping_resp_handler(py::handle self, py::handle response) {
    static py::handle name_port = interned("server_port");
    if (!self.attr(name_port).is_none()) return;
    py::object result = response.attr(interned("get"))("result");
    py::object servers = result[py::int_(2)];
    py::object entry = servers[global("ENV_API_NAME")];
    py::object port = entry[py::str("server_rep_port")];
    bool valid = PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr());
    if (valid) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        valid = overflow == 0 && korvane::core::is_port_number(value);
    }
    if (!valid)
        raise_env_api(korvane::core::bad_port_text(address_of(self), text_of(py::repr(port))));
    py::setattr(self, name_port, port);
}

void connect(py::handle self) { pyglue::call_method(self, interned("_ping")); }

py::object client_getattr(py::handle self, py::handle name) {
    static py::handle name_getattribute = interned("__getattribute__");
    PyObject* found = PyObject_CallOneArg(self.attr(name_getattribute).ptr(), name.ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    PyErr_Clear();

    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (text == nullptr) throw py::error_already_set();
        if (korvane::core::is_special_name(std::string_view(text, size))) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                         Py_TYPE(self.ptr())->tp_name, name.ptr());
            throw py::error_already_set();
        }
    }
    py::object decorator = pyglue::call1(global("thread_safe"), global("lock"));
    PyObject* parts[] = {g_remote_call.ptr(), self.ptr(), name.ptr()};
    PyObject* made = PyObject_Vectorcall(g_make_wrapper.ptr(), parts, 3, nullptr);
    if (made == nullptr) throw py::error_already_set();
    return pyglue::call1(decorator, py::reinterpret_steal<py::object>(made));
}

// The remote-call functions are Python functions, so that they read as the
// closure they are (name, qualified name, signature) to the decorator and to
// tools; each only forwards to the C++ body. Positional arguments are taken
// and not sent.
py::object make_wrapper_factory(py::handle module_name) {
    py::dict scope;
    scope["__name__"] = module_name;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
class ClientAPIStub:
    def __getattr__(_impl, _client, _name):
        def wrapper(*args, **kwargs):
            return _impl(_client, _name, kwargs)
        return wrapper
)",
             scope);
    return scope["ClientAPIStub"].attr("__dict__")["__getattr__"];
}

py::object make_client_class(py::module_& m) {
    py::object cls = pyglue::make_class(
        py::module_::import("builtins").attr("type"), "ClientAPIStub",
        py::make_tuple(global("LoggingMixin"), global("ClientStub"), global("ConnectionMixin")), m);
    pyglue::def_fast_method<3>(
        cls,
        {"__init__",
         {"self", "server_params", "log_file"},
         {py::str("client.log")},
         false,
         false,
         "Client of the server at `server_params`, a pair (address, port); a port\n"
         "of None is taken from the server's ping reply. `log_file` is the path of\n"
         "the client log. Does not connect (see connect). Raises ValueError when\n"
         "`server_params` does not hold exactly two items."},
        &client_init);
    pyglue::def_fast_property_readonly(
        cls, "server_addr", &server_addr,
        "The server's address, \"tcp://{server_ip}:{server_port}\".");
    pyglue::def_fast_method<2>(cls,
                               {"_ping_resp_handler",
                                {"self", "response"},
                                {},
                                false,
                                false,
                                "Takes the server's port from a ping reply while the port is not "
                                "known (server_port is None); the port must be an int from 1 to "
                                "65535, else EnvApiException."},
                               &ping_resp_handler);
    pyglue::def_fast_method<1>(
        cls,
        {"connect",
         {"self"},
         {},
         false,
         false,
         "Pings the server (self._ping(); a missing port is taken from the reply); "
         "returns None. Raises EnvApiException when the server does not answer "
         "within the socket's timeout."},
        &connect);
    pyglue::def_fast_method<2>(cls,
                               {"__getattr__",
                                {"self", "name"},
                                {},
                                false,
                                false,
                                "Any name the client lacks is a remote operation: a function that "
                                "sends its keyword arguments and returns the reply's \"result\". "
                                "Names of the form __x__ raise AttributeError."},
                               &client_getattr);
    return cls;
}

py::object clstub_body(py::handle server_params) {
    return pyglue::call2(global("init_stub"), global("ClientAPIStub"), server_params);
}

}  // namespace

PYBIND11_MODULE(stub, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    g_module = m.inc_ref();

    pyglue::import_module(m, "threading");
    pyglue::import_from(m, "korvane.api.common", "thread_safe");
    pyglue::import_from(m, "korvane.api.common", "LoggingMixin");
    pyglue::import_from(m, "korvane.api.common", "ConnectionMixin");
    pyglue::import_from(m, "korvane.api.common", "ClientStub");
    pyglue::import_from(m, "korvane.api.constants", "ENV_API_NAME");
    pyglue::import_from(m, "korvane.env_api.exceptions", "EnvApiException");
    pyglue::import_from(m, "korvane.api.utils", "check_environ_vars");
    pyglue::import_from(m, "korvane.api.utils", "init_stub");
    pyglue::import_from(m, "korvane.api.utils", "lru_cache");
    pyglue::import_from(m, "warnings", "warn");

    g_no_reply = pyglue::keep_forever(py::module_::import("zmq").attr("Again"));
    g_mapping = pyglue::keep_forever(py::module_::import("collections.abc").attr("Mapping"));
    g_make_wrapper = pyglue::keep_forever(make_wrapper_factory(m.attr("__name__")));
    g_remote_call = pyglue::keep_forever(
        pyglue::fast_function<3>({"remote_call", {"client", "name", "kwargs"}}, &remote_call));

    m.attr("lock") = m.attr("threading").attr("RLock")();
    pyglue::def_fast_function<1>(
        m,
        {"_log_text",
         {"value"},
         {},
         false,
         false,
         "The client log's text of `value`: values under secret-looking keys masked, long texts "
         "and containers cut with a note of their full size."},
        &log_text);
    m.attr("ClientAPIStub") = make_client_class(m);

    py::object cache = global("lru_cache")(py::arg("maxsize") = py::none());
    py::object check =
        global("check_environ_vars")(py::arg("server_type") = global("ENV_API_NAME"));
    // A forwarding function, so that the decorators and tools see a Python
    // function named clstub with its one parameter.
    py::object plain = pyglue::forwarding_function(
        {"clstub",
         {"server_params"},
         false,
         "The client of the environment-API server at server_params, a pair (address, port); a "
         "port "
         "of None is taken from the server's ping reply. Equal parameters give the same client for "
         "the life of the process."},
        pyglue::fast_function<1>({"clstub", {"server_params"}}, &clstub_body), m.attr("__name__"));
    m.attr("clstub") = pyglue::call1(cache, pyglue::call1(check, plain));
}
