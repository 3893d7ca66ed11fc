// korvane.env_api.stub: the client of the environment-API server. Every
// attribute that a client lacks is a remote operation: calling it sends one
// request over the request socket of the client's bases and returns the
// reply's "result".
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/env_request.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/valuetypes.hpp"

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

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

// pattern.format(a, b)
py::object format2(py::handle pattern, py::handle a, py::handle b) {
    static py::handle name_format = interned("format");
    return pyglue::call2(pattern.attr(name_format), a, b);
}

[[noreturn]] void raise_env_api(const std::string& text) {
    pyglue::raise(global("EnvApiException").ptr(), text.c_str());
}

// ---------------------------------------------------------------------------
// Masking secrets for the log

// A copy of a request or result in which every value under a secret-looking
// key is replaced; containers without secrets are returned as they are.
// `active` holds the containers on the current path: a container met again
// inside itself shows as "..." instead of recursing.
py::object masked(py::handle value, std::vector<PyObject*>& active) {
    const bool is_dict = PyDict_Check(value.ptr());
    const bool is_list = PyList_Check(value.ptr());
    const bool is_tuple = PyTuple_Check(value.ptr());
    if (!is_dict && !is_list && !is_tuple) return py::reinterpret_borrow<py::object>(value);
    if (std::find(active.begin(), active.end(), value.ptr()) != active.end()) return py::str("...");
    active.push_back(value.ptr());
    struct Leave {
        std::vector<PyObject*>& active;
        ~Leave() { active.pop_back(); }
    } leave{active};

    bool changed = false;
    if (is_dict) {
        static py::handle mask = interned(std::string(korvane::core::kMaskedValue).c_str());
        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object entry;
            Py_ssize_t size = 0;
            const char* key = PyUnicode_Check(item.first.ptr())
                                  ? PyUnicode_AsUTF8AndSize(item.first.ptr(), &size)
                                  : nullptr;
            if (key == nullptr) PyErr_Clear();
            if (key != nullptr && korvane::core::is_secret_key(std::string_view(key, size))) {
                entry = py::reinterpret_borrow<py::object>(mask);
            } else {
                entry = masked(item.second, active);
            }
            changed = changed || !entry.is(item.second);
            copy[item.first] = entry;
        }
        return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(value);
    }
    py::list items;
    for (py::handle item : value) {
        py::object entry = masked(item, active);
        changed = changed || !entry.is(item);
        items.append(entry);
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    return is_list ? py::object(items) : py::object(py::tuple(items));
}

py::object masked(py::handle value) {
    std::vector<PyObject*> active;
    return masked(value, active);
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

    py::tuple args = py::make_tuple(name);
    py::object msg =
        pyglue::steal(PyObject_Call(client.attr(name_build).ptr(), args.ptr(), kwargs.ptr()));

    pyglue::call1(client.attr(name_log), format2(message_line, name, masked(msg)));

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

    pyglue::call1(client.attr(name_log), format2(status_line, name, masked(result)));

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
