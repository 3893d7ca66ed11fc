// korvane.env_api.stub: one remote operation. The request goes over the
// client's request socket; the reply's "warnings" become warnings and its
// "error" a warning or EnvApiException.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "core/env_request.hpp"
#include "core/secret_mask.hpp"
#include "korvane/env_api/stub/stub.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"
#include "pyglue/shim.hpp"

namespace korvane::env_stub {

using pyglue::interned;

py::object format2(py::handle pattern, py::handle a, py::handle b) {
    static py::handle name_format = interned("format");
    return pyglue::call2(pattern.attr(name_format), a, b);
}

[[noreturn]] void raise_env_api(const std::string& text) {
    pyglue::raise(g_module.global(PYGLUE_NAME("EnvApiException")).ptr(), text.c_str());
}

namespace {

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

void issue_warning(const std::string& text) {
    // Points at the caller of the operation, past this call's forwarding
    // function and the lock decorator around it.
    g_module.global(PYGLUE_NAME("warn"))(text, py::arg("stacklevel") = 3);
}

}  // namespace

std::string address_of(py::handle client) {
    static py::handle name = interned("server_addr");
    return text_of(client.attr(name));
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

    const std::string full_name = text_of(name);
    const bool secret_operation = korvane::core::is_secret_operation(full_name);
    // The name as every record and message shows it, cut when long.
    const std::string operation = korvane::core::logged_name(full_name);
    // An argument that a request cannot carry (nested too deeply, or of a
    // type its JSON writer does not take) is refused before anything is
    // built, logged or sent, naming the argument: the log must not have to
    // write what would never be sent.
    LogMasks masks;
    std::vector<std::string> secrets;  // the secret texts the call is given
    {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs.ptr(), &position, &key, &value)) {
            const ArgumentCheck check = check_argument(value);
            if (check.verdict == ArgumentCheck::Verdict::TooDeep) {
                pyglue::raise(PyExc_ValueError,
                              korvane::core::too_deep_argument_text(
                                  operation, korvane::core::logged_name(text_of(key)),
                                  korvane::core::kMaxArgumentDepth));
            }
            if (check.verdict == ArgumentCheck::Verdict::Unsendable) {
                pyglue::raise(PyExc_TypeError, korvane::core::unsendable_argument_text(
                                                   operation,
                                                   korvane::core::logged_name(text_of(key)),
                                                   check.type->tp_name));
            }
            if (secret_operation) {
                masks.values.push_back(value);
                masks.keys.push_back(key_text(key));
            }
            if (secret_operation || korvane::core::is_secret_key(key_text(key))) {
                collect_texts(value, &secrets);
            } else {
                collect_secret_values(value, &secrets);
            }
        }
    }

    py::tuple args = py::make_tuple(name);
    py::object msg = pyglue::call_with(client.attr(name_build), args, kwargs);

    // The secret arguments, and whatever else the request line masks, are
    // hunted for in everything the call shows later: the server may quote a
    // secret back ("invalid password hunter2").
    const py::str shown_name(operation);
    pyglue::call1(client.attr(name_log),
                  format2(message_line, shown_name, py::str(log_form(msg, masks, &secrets))));
    masks.values.clear();  // borrowed: not to be used past this point
    masks.hunter = korvane::core::ValueHunter(secrets);

    {
        py::object socket = client.attr(name_socket);
        try {
            pyglue::call1(socket.attr(name_send), msg);
        } catch (py::error_already_set& error) {
            if (!error.matches(g_no_reply)) throw;
            const std::string text = korvane::core::not_sent_text(operation, address_of(client),
                                                                  timeout_of(socket, "sndtimeo"));
            py::raise_from(error, g_module.global(PYGLUE_NAME("EnvApiException")).ptr(),
                           text.c_str());
            throw py::error_already_set();
        }
    }

    py::object response;
    {
        py::object socket = client.attr(name_socket);
        try {
            // The decoder reads without recursion and refuses a reply nested
            // deeper than kMaxReplyDepth before reading it, as RecursionError.
            response = socket.attr(name_recv)(py::arg("cls") = g_reply_decoder);
        } catch (py::error_already_set& error) {
            std::string text;
            if (error.matches(g_no_reply)) {
                text = korvane::core::no_reply_text(operation, address_of(client),
                                                    timeout_of(socket, "rcvtimeo"));
            } else if (error.matches(PyExc_RecursionError)) {
                text = korvane::core::too_deep_reply_text(operation, address_of(client),
                                                          text_of(error.value()));
            } else if (error.matches(PyExc_ValueError)) {
                text = korvane::core::not_json_text(operation, address_of(client),
                                                    text_of(error.value()));
            } else {
                throw;
            }
            py::raise_from(error, g_module.global(PYGLUE_NAME("EnvApiException")).ptr(),
                           text.c_str());
            throw py::error_already_set();
        }
    }
    if (!PyDict_Check(response.ptr()) && !pyglue::is_instance(response, g_mapping)) {
        raise_env_api(korvane::core::not_mapping_text(operation, address_of(client),
                                                      Py_TYPE(response.ptr())->tp_name));
    }

    py::object get = response.attr(name_get);
    py::object result = pyglue::call1(get, key_result);
    py::object error = pyglue::call1(get, key_error);
    py::object warnings = pyglue::call2(get, key_warnings, py::list());

    // What a secret operation returns is as secret as what it is given; only
    // None and booleans say nothing.
    const bool says_nothing = result.is_none() || PyBool_Check(result.ptr());
    const std::string result_text = secret_operation && !says_nothing
                                        ? std::string(korvane::core::kMaskedValue)
                                        : log_form(result, masks);
    pyglue::call1(client.attr(name_log), format2(status_line, shown_name, py::str(result_text)));

    // Warnings and errors read as the log shows values: cut when long, and
    // written without recursion however deep the server nested them.
    if (PyList_Check(warnings.ptr()) || PyTuple_Check(warnings.ptr())) {
        for (py::handle warning : warnings) {
            issue_warning(korvane::core::server_warning_text(operation, log_form(warning, masks)));
        }
    } else if (pyglue::truthy(warnings)) {
        issue_warning(korvane::core::server_warning_text(operation, log_form(warnings, masks)));
    }
    if (!error.is_none() && pyglue::truthy(error)) {
        const std::string text = korvane::core::server_error_text(operation, address_of(client),
                                                                  log_form(error, masks));
        if (pyglue::truthy(client.attr(name_raise))) raise_env_api(text);
        issue_warning(text);
    }
    return result;
}

// The remote-call functions are Python functions, so that they read as the
// closure they are (name, qualified name, signature) to the decorator and to
// tools; each only forwards to the C++ body. Positional arguments are taken
// and not sent.
constexpr const char* kWrapperSource = R"(class ClientAPIStub:
    def __getattr__(_impl, _client, _name):
        def wrapper(*args, **kwargs):
            return _impl(_client, _name, kwargs)
        return wrapper
)";

py::object make_wrapper_factory(py::handle module_name) {
    py::dict scope = pyglue::run_shim(kWrapperSource, module_name);
    return py::object(scope["ClientAPIStub"]).attr("__dict__")["__getattr__"];
}

}  // namespace korvane::env_stub
