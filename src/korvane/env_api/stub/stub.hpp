// Shared by the sources of the compiled module korvane.env_api.stub: the
// module state, the client log's text of values, and the remote call.
//
// The sources:
//   module.cpp       the module table and the class ClientAPIStub
//   log_text.cpp     the client log's form of a request or result, and the
//                    check of a request's arguments
//   remote_call.cpp  one remote operation: request, reply, warnings, errors
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/secret_mask.hpp"
#include "pyglue/objects.hpp"

namespace korvane::env_stub {

namespace py = pybind11;

extern pyglue::ModuleRef g_module;
extern py::handle g_no_reply;  // zmq.Again: a send or receive that timed out
extern py::handle g_mapping;   // collections.abc.Mapping
extern py::handle g_reply_decoder;  // the JSON decoder class of replies

// ---------------------------------------------------------------------------
// log_text.cpp

// UTF-8 of any text; what cannot be encoded is written as a backslash escape.
std::string utf8_of(py::handle text);
// UTF-8 of str(obj).
std::string text_of(py::handle obj);
// UTF-8 of a str key, empty for a key of any other type.
std::string key_text(py::handle key);

// What a log line shows as the mask besides what is secret anyway: values
// met by identity, values under these keyword names, and the secret values
// given to the call wherever they show (`hunter`).
struct LogMasks {
    std::vector<PyObject*> values;  // borrowed, for the length of one log_form
    std::vector<std::string> keys;
    korvane::core::ValueHunter hunter;
};

// A value as str.format would show it in a log line, masked and cut (see
// log_text.cpp). `found`, when given, collects the texts of the values that
// were masked.
std::string log_form(py::handle value, const LogMasks& masks = {},
                     std::vector<std::string>* found = nullptr);
// The same with a text or bytes shown as repr() shows them, in quotes.
std::string log_repr(py::handle value, const LogMasks& masks = {});
// Adds the texts that `value` holds, however many and however it nests, to
// `into`: texts as they are, integers and floats as repr() (and str()) write
// them. These are the secret values a call was given, to be hunted for in
// what it shows again.
void collect_texts(py::handle value, std::vector<std::string>* into);
// Adds the secret values that an argument of no secret name holds anywhere,
// past any cut of the log: what stands under a secret key, after a secret
// flag, as the second item of a pair that names a secret or the value of a
// name/value record that does, and the values that the syntax of its texts
// gives secret names.
void collect_secret_values(py::handle value, std::vector<std::string>* into);
// The same as a str, for the module function _log_text.
py::str log_text(py::handle value);

// Whether a request can carry an argument: only the types its JSON writer
// takes (None, bool, int, float, str; lists, tuples and dicts of them, dict
// keys of the same leaf types), nested no deeper than kMaxArgumentDepth and
// not holding itself. `type` is the type of the first value it cannot carry.
struct ArgumentCheck {
    enum class Verdict { Ok, TooDeep, Unsendable };
    Verdict verdict = Verdict::Ok;
    PyTypeObject* type = nullptr;
};
ArgumentCheck check_argument(py::handle value);

// ---------------------------------------------------------------------------
// remote_call.cpp

// pattern.format(a, b)
py::object format2(py::handle pattern, py::handle a, py::handle b);
[[noreturn]] void raise_env_api(const std::string& text);
// The text of client.server_addr.
std::string address_of(py::handle client);
// The C++ body of every remote-call function: sends operation `name` with
// `kwargs` and returns the reply's "result".
py::object remote_call(py::handle client, py::handle name, py::handle kwargs);
// (impl, client, name) -> the Python function of one remote operation.
py::object make_wrapper_factory(py::handle module_name);

}  // namespace korvane::env_stub
