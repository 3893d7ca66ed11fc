// korvane.env_api.stub: the client of the environment-API server. Every
// attribute that a client lacks is a remote operation: calling it sends one
// request over the request socket of the client's bases and returns the
// reply's "result".
#include <pybind11/pybind11.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/argval_text.hpp"
#include "core/env_request.hpp"
#include "core/json_text.hpp"
#include "korvane/env_api/stub/stub.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace korvane::env_stub {

// Set first thing in the module's init. Code here looks up the module's globals through it at call
// time, so a name rebound on the module is picked up by the next call.
pyglue::ModuleRef g_module;
// zmq.Again, the exception pyzmq raises when a receive runs past the socket's timeout. Like the
// handles below, it is empty until the module's init has run. A py::handle owns no reference, so
// the object is passed through keep_forever before it is stored.
py::handle g_no_reply;
// collections.abc.Mapping, the abstract class, so an isinstance test against it also accepts
// mappings that are not dicts.
py::handle g_mapping;
// The _ReplyDecoder class itself, not an instance, because json.loads takes a class as `cls` and
// creates the decoder from it.
py::handle g_reply_decoder;

}  // namespace korvane::env_stub

namespace py = pybind11;
using namespace korvane::env_stub;
using pyglue::Declaration;
using pyglue::interned;

namespace {

constexpr const char* kModuleDoc = R"(Client of the environment-API server.

    >>> env = clstub(("127.0.0.1", 5555))
    >>> env.set_temperature(value=25.0)

Every operation of the server is a method of the client: it sends the
operation's name and its keyword arguments (positional arguments are not
sent) and returns the reply's "result". An argument that a request cannot
carry (of a type JSON does not take: TypeError; nested more than 500 levels
deep: ValueError) is refused before anything is logged or sent. The reply's
"warnings" are issued as warnings and its "error" as a warning too, or as
EnvApiException when the client's raise_exceptions is true. No reply within
the socket's timeout, or a reply that is not a JSON mapping or is nested more
than 1000 levels deep (the reply mapping counting as one level), raises
EnvApiException; a reply within that depth is read whatever the interpreter's
recursion limit. The client log shows each request and result with
credentials masked and long values cut; its records, and the warnings and
errors made from a reply, show at most about 2000 characters of a value and
200 of an operation's name. A secret value given to a call (of 4 characters
or more) is masked too wherever the call shows it again: in its result,
warnings and errors. Remote calls of all clients of the
process take turns on one lock, so a request and its reply are never split.
)";

py::handle g_make_wrapper;  // (impl, client, name) -> the remote-call function
py::handle g_remote_call;   // the C++ body every remote-call function forwards to
py::handle g_json_decode;   // json.JSONDecoder.decode
py::handle g_json_decode_error;  // json.JSONDecodeError

// Runs the bases' initializer through super(ClientAPIStub, self), then unpacks the pair as
// Python's `ip, port = server_params` would, so any iterable of two items will do. A pair of the
// wrong length is therefore reported only after the bases have been initialized with `log_file`.
void client_init(py::handle self, py::handle server_params, py::handle log_file) {
    static py::handle name_init = interned("__init__");
    py::object super_object = pyglue::call2(reinterpret_cast<PyObject*>(&PySuper_Type),
                                            g_module.global(PYGLUE_NAME("ClientAPIStub")), self);
    super_object.attr(name_init)(py::arg("log_file") = log_file);

    py::iterator items = py::iter(server_params);
    py::object values[2];
    for (int count = 0; count < 2; ++count) {
        PyObject* item = PyIter_Next(items.ptr());
        // PyIter_Next returns null both at the end of the items and when the iterator raises, and
        // only PyErr_Occurred tells them apart. An iterator's own exception is passed on
        // unchanged; a plain end becomes ValueError, so a one-item tuple ends with count 1 and
        // reads "expected 2, got 1".
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                         count);
            throw py::error_already_set();
        }
        values[count] = py::reinterpret_steal<py::object>(item);
    }
    // A third item is asked for only to prove there is none. PyIter_Next gives a new reference,
    // which has to be dropped before raising.
    PyObject* surplus = PyIter_Next(items.ptr());
    if (surplus != nullptr) {
        Py_DECREF(surplus);
        pyglue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    // A null above may also mean that the iterator raised while being asked for the third item;
    // without this test the attributes would be set with a Python error still pending.
    if (PyErr_Occurred()) throw py::error_already_set();

    // The attributes are set only once the whole pair has been read. They must exist on every
    // client: a name the client lacks does not fail but comes back from client_getattr as a
    // function, so a lacking raise_exceptions would read as true and a lacking server_port as not
    // None.
    py::setattr(self, interned("server_ip"), values[0]);
    py::setattr(self, interned("server_port"), values[1]);
    py::setattr(self, interned("raise_exceptions"), py::bool_(false));
}

// Built afresh from the two attributes at each access, so it follows a port that ping_resp_handler
// fills in later.
py::object server_addr(py::handle self) {
    static py::handle address = interned("tcp://{}:{}");
    return format2(address, self.attr(interned("server_ip")), self.attr(interned("server_port")));
}

// A port that is already known is never overwritten: the reply is not even looked at unless
// server_port is None.
void ping_resp_handler(py::handle self, py::handle response) {
    static py::handle name_port = interned("server_port");
    if (!self.attr(name_port).is_none()) return;
    // The port sits under the third item of the result, keyed by server name: with {"result": [a,
    // b, {ENV_API_NAME: {"server_rep_port": 5555}}]} the lookups below arrive at 5555.
    py::object result = response.attr(interned("get"))("result");
    py::object servers = result[py::int_(2)];
    py::object entry = servers[g_module.global(PYGLUE_NAME("ENV_API_NAME"))];
    py::object port = entry[py::str("server_rep_port")];
    // bool is a subclass of int in Python, so without the second test True would pass as port 1.
    bool valid = PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr());
    if (valid) {
        // An int too large for long long sets `overflow` and returns -1 without raising, so 2**70
        // is refused as a bad port instead of surfacing as OverflowError. Since -1 is also a
        // legitimate conversion, it counts as a failure only when an error is pending.
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        valid = overflow == 0 && korvane::core::is_port_number(value);
    }
    // The store below relies on raise_env_api not returning, so server_port stays None after a bad
    // reply and a later ping can still fill it in.
    if (!valid)
        raise_env_api(korvane::core::bad_port_text(address_of(self), log_repr(port)));
    py::setattr(self, name_port, port);
}

// The result of _ping is dropped, which is why connect returns None to Python.
void connect(py::handle self) { pyglue::call_method(self, interned("_ping")); }

// Python calls __getattr__ only after the normal lookup has failed, so methods of the client and
// its bases are never taken for remote operations. The lookup is repeated here first, and its
// result is returned if it succeeds this time. Otherwise a function bound to this client and name
// is built; nothing is sent until that function is called.
py::object client_getattr(py::handle self, py::handle name) {
    static py::handle name_getattribute = interned("__getattribute__");
    py::object found =
        pyglue::call_or_decline(self.attr(name_getattribute), name, {PyExc_BaseException});
    if (found) return found;

    // Protocols such as copy and pickle probe objects for optional __x__ methods and take
    // AttributeError to mean "not supported". Without this refusal every probe would find a
    // function, and calling it would send the probe to the server as an operation.
    if (PyUnicode_Check(name.ptr())) {
        if (korvane::core::is_special_name(pyglue::utf8(name))) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                         Py_TYPE(self.ptr())->tp_name, name.ptr());
            throw py::error_already_set();
        }
    }
    // thread_safe(lock) gives a decorator, which is applied to the new function below. The lock is
    // the module's single one, so calls through different clients also wait for each other.
    py::object decorator = pyglue::call1(g_module.global(PYGLUE_NAME("thread_safe")),
                                         g_module.global(PYGLUE_NAME("lock")));
    // The order has to match the factory's (impl, client, name). The function is not stored on the
    // client, so each access to the same operation builds another one.
    PyObject* parts[] = {g_remote_call.ptr(), self.ptr(), name.ptr()};
    return pyglue::call1(decorator, pyglue::call_vector(g_make_wrapper, parts, 3));
}

// Needs the three bases to be module globals already, so it has to run after the imports in the
// module's init. Their order is the method resolution order: LoggingMixin is searched before
// ClientStub, and that before ConnectionMixin. Methods defined here take precedence over the same
// names in the bases.
py::object make_client_class(py::module_& m) {
    py::object cls =
        pyglue::make_class(py::module_::import("builtins").attr("type"), "ClientAPIStub",
                           py::make_tuple(g_module.global(PYGLUE_NAME("LoggingMixin")),
                                          g_module.global(PYGLUE_NAME("ClientStub")),
                                          g_module.global(PYGLUE_NAME("ConnectionMixin"))),
                           m);
    pyglue::def_method(
        cls,
        Declaration{.name = "__init__",
                    .parameters = {"self", "server_params", "log_file"},
                    .defaults = {py::str("client.log")},
                    .doc =
                        "Client of the server at `server_params`, a pair (address, port); a port\n"
                        "of None is taken from the server's ping reply. `log_file` is the path of\n"
                        "the client log. Does not connect (see connect). Raises ValueError when\n"
                        "`server_params` does not hold exactly two items."},
        &client_init);
    pyglue::def_property_readonly(cls, "server_addr", &server_addr,
                                  "The server's address, \"tcp://{server_ip}:{server_port}\".");
    pyglue::def_method(
        cls,
        Declaration{.name = "_ping_resp_handler",
                    .parameters = {"self", "response"},
                    .doc = "Takes the server's port from a ping reply while the port is not "
                           "known (server_port is None); the port must be an int from 1 to "
                           "65535, else EnvApiException."},
        &ping_resp_handler);
    pyglue::def_method(
        cls,
        Declaration{.name = "connect",
                    .parameters = {"self"},
                    .doc =
                        "Pings the server (self._ping(); a missing port is taken from the reply); "
                        "returns None. Raises EnvApiException when the server does not answer "
                        "within the socket's timeout."},
        &connect);
    pyglue::def_method(
        cls,
        Declaration{.name = "__getattr__",
                    .parameters = {"self", "name"},
                    .doc = "Any name the client lacks is a remote operation: a function that "
                           "sends its keyword arguments and returns the reply's \"result\". "
                           "Names of the form __x__ raise AttributeError."},
        &client_getattr);
    return cls;
}

// Builds the str from code points rather than by decoding UTF-8, because a decoder would refuse a
// lone surrogate such as U+D83D, which json keeps. Python copies the data and picks the narrowest
// storage itself.
py::object text_of_code_points(const std::u32string& code_points) {
    return pyglue::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, code_points.data(),
                                                   static_cast<Py_ssize_t>(code_points.size())));
}

// Integers go through Python's own parser, so values beyond 64 bits stay exact.
py::object number_of(korvane::core::JsonEventReader::Event event, std::string_view text) {
    if (event == korvane::core::JsonEventReader::Event::Integer) {
        const std::string digits(text);  // PyLong_FromString reads up to a NUL
        return pyglue::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    }
    if (text == "NaN") return py::float_(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity") return py::float_(std::numeric_limits<double>::infinity());
    if (text == "-Infinity") return py::float_(-std::numeric_limits<double>::infinity());
    // Parsed as Python's float() does it, independent of the C locale; a number out of range such
    // as 1e400 becomes inf instead of raising.
    return pyglue::steal(PyFloat_FromString(py::str(std::string(text)).ptr()));
}

// The Python value of a JSON reply, read as json's decoder reads it (dicts,
// lists, str, int, float, bool, None; NaN and Infinity; lone surrogates of
// \u escapes kept), but built with a stack of its own: no recursion on the
// Python or the C stack, so a reply within kMaxReplyDepth is read whatever
// the recursion limit and in any thread. Deeper replies are refused with
// RecursionError before anything is built.
py::object read_reply(py::handle text) {
    // The UTF-8 form is cached inside the str object, so `data` is borrowed and stays valid while
    // `text` lives.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // Declared outside the branch because `json` below views its bytes until the function returns.
    std::string encoded;
    if (data == nullptr) {  // lone surrogates: read them in their three-byte form
        // The failed conversion left an exception set, and it must be cleared before further
        // Python calls are made.
        PyErr_Clear();
        py::object bytes =
            pyglue::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        encoded.assign(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
        data = encoded.data();
        size = static_cast<Py_ssize_t>(encoded.size());
    }
    const std::string_view json(data, static_cast<std::size_t>(size));
    // The limit also bounds the `open` stack below, which holds one entry for each container not
    // yet closed.
    if (korvane::core::json_nested_deeper_than(json, korvane::core::kMaxReplyDepth)) {
        pyglue::raise(PyExc_RecursionError,
                      korvane::core::too_deep_reply_reason(korvane::core::kMaxReplyDepth));
    }
    using Event = korvane::core::JsonEventReader::Event;
    korvane::core::JsonEventReader reader(json);
    // One container still being filled. The parent, or `result`, holds a reference to the same
    // object, so what is added here shows up there and nothing needs attaching when the container
    // closes.
    struct Open {
        py::object container;
        py::object key;  // a dict's member name, until its value comes
    };
    std::vector<Open> open;
    py::object result;
    // Puts a finished or newly begun value where it belongs: as the result when no container is
    // open, else into the innermost one. A repeated member name overwrites the earlier value, as
    // in json. The dict case needs `key` to have been set by a Key event, and clears it once used.
    auto add = [&](py::object value) {
        if (open.empty()) {
            result = std::move(value);
            return;
        }
        Open& top = open.back();
        if (PyDict_Check(top.container.ptr())) {
            if (PyDict_SetItem(top.container.ptr(), top.key.ptr(), value.ptr()) != 0) {
                throw py::error_already_set();
            }
            top.key = py::object();
        } else if (PyList_Append(top.container.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    };
    // For {"a": [1, 2]}: BeginObject makes the dict the result and pushes it, Key stores "a",
    // BeginArray puts an empty list under "a" and pushes it, the two integers are appended to that
    // list, the two End events pop both entries, and End returns the dict.
    while (true) {
        const Event event = reader.next();
        switch (event) {
            case Event::BeginArray:
            case Event::BeginObject: {
                py::object container =
                    event == Event::BeginArray ? py::object(py::list()) : py::object(py::dict());
                // Attach first, then push: `add` targets the innermost open container, so after a
                // push the container would be added to itself. `add` receives its own reference,
                // which leaves this one free to be moved onto the stack.
                add(container);
                open.push_back(Open{std::move(container), py::object()});
                break;
            }
            case Event::EndArray:
            // Here and for Key the stack must not be empty, which rests on the reader pairing
            // Begin and End events and reporting a Key only inside an object.
            case Event::EndObject: open.pop_back(); break;
            case Event::Key: open.back().key = text_of_code_points(reader.string()); break;
            case Event::String: add(text_of_code_points(reader.string())); break;
            case Event::Integer:
            case Event::Float: add(number_of(event, reader.number())); break;
            case Event::True: add(py::bool_(true)); break;
            case Event::False: add(py::bool_(false)); break;
            case Event::Null: add(py::none()); break;
            case Event::End: return result;
            case Event::Error: {
                // The position in characters, as json's own error gives it.
                const std::size_t position =
                    korvane::core::utf8_length(json.substr(0, reader.error_offset()));
                PyObject* error_class = g_json_decode_error.ptr();
                // JSONDecodeError takes (message, document, position) and works out line and
                // column from the document, so it needs the original text and not the encoded
                // bytes.
                py::object error = pyglue::call(error_class, py::str(reader.error()), text,
                                                py::int_(position));
                PyErr_SetObject(error_class, error.ptr());
                throw py::error_already_set();
            }
        }
    }
}

// The decoder's decode: a text (what json.loads hands it) is read by
// read_reply; anything else goes to JSONDecoder.decode, which refuses it.
py::object reply_decode(py::handle self, py::handle text) {
    // `self` is not consulted for a str, so decoder options such as object_hook given to
    // json.loads have no effect on a reply.
    if (PyUnicode_Check(text.ptr())) return read_reply(text);
    return pyglue::call2(g_json_decode, self, text);
}

py::object make_reply_decoder(py::module_& m) {
    py::object decoder = py::module_::import("json").attr("JSONDecoder");
    // Taken from the class, so it is a plain function that needs `self` passed explicitly, and it
    // reaches the base's decode without coming back to the override below.
    g_json_decode = pyglue::keep_forever(decoder.attr("decode"));
    g_json_decode_error =
        pyglue::keep_forever(py::module_::import("json").attr("JSONDecodeError"));
    py::dict ns;
    ns["__doc__"] = py::str(
        "JSON decoder of the server's replies (for recv_json(cls=...)): reads without "
        "recursion, so a reply nested up to 1000 levels deep (the reply itself counting as "
        "one) is read whatever the recursion limit; a deeper one raises RecursionError "
        "before it is read.");
    py::object cls = pyglue::make_class(py::module_::import("builtins").attr("type"),
                                        "_ReplyDecoder", py::make_tuple(decoder), m, ns);
    pyglue::def_method(
        cls,
        Declaration{.name = "decode",
                    .parameters = {"self", "s"},
                    .doc = "The Python value of the JSON text `s`, as json.JSONDecoder gives "
                           "it; RecursionError when it nests more than 1000 levels deep, "
                           "json.JSONDecodeError (a ValueError) when it is no JSON."},
        &reply_decode);
    return cls;
}

// Both names are looked up on the module at each call. This is the innermost layer of clstub; the
// environment check and the cache are wrapped around it in the module's init.
py::object clstub_body(py::handle server_params) {
    return pyglue::call2(g_module.global(PYGLUE_NAME("init_stub")),
                         g_module.global(PYGLUE_NAME("ClientAPIStub")), server_params);
}

}  // namespace

PYBIND11_MODULE(stub, m) {
    m.doc() = kModuleDoc;
    // Must precede everything that calls g_module.global, including the class and decorator
    // construction below.
    g_module = m;

    // These imports become attributes of this module, and the steps below depend on them: the lock
    // needs threading, the client class its three bases, and clstub the lru_cache and
    // check_environ_vars decorators.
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
    // `kwargs` is an ordinary third parameter here, not a ** one, so the wrapper hands over a
    // call's keyword arguments as one object.
    g_remote_call = pyglue::keep_forever(pyglue::function(
        Declaration{.name = "remote_call", .parameters = {"client", "name", "kwargs"}},
        &remote_call));

    g_reply_decoder = pyglue::keep_forever(make_reply_decoder(m));
    m.attr("_ReplyDecoder") = g_reply_decoder;
    // Reentrant, so a thread that already holds it can make another remote call without
    // deadlocking on itself.
    m.attr("lock") = m.attr("threading").attr("RLock")();
    pyglue::def_function(m,
                         Declaration{.name = "_log_text",
                                     .parameters = {"value"},
                                     .doc = "The client log's text of `value`: values under "
                                            "secret keys, the second item of a pair whose first "
                                            "names a secret, the item after a secret flag, the "
                                            "value of a name/value record naming a secret, the "
                                            "lines of a PEM private key given as a list, and "
                                            "secrets in texts and in the text that bytes hold "
                                            "(URL passwords, name=value, name: value, --flag "
                                            "value, PEM private keys; each value read as its "
                                            "syntax gives it) masked, booleans and None shown "
                                            "under any name; long texts and "
                                            "containers cut at about 2000 characters however "
                                            "deep they nest (between characters, never inside an "
                                            "escape) with a note of their full size, the bound "
                                            "counting the text as the log file writes it."},
                         &log_text);
    // Stored under this name because client_init and clstub_body both look the class up as a
    // module global.
    m.attr("ClientAPIStub") = make_client_class(m);

    // maxsize=None sets no limit on the number of clients kept, in line with the promise that
    // equal parameters give the same client for the life of the process.
    py::object cache = g_module.global(PYGLUE_NAME("lru_cache"))(py::arg("maxsize") = py::none());
    py::object check = g_module.global(PYGLUE_NAME("check_environ_vars"))(
        py::arg("server_type") = g_module.global(PYGLUE_NAME("ENV_API_NAME")));
    py::object plain = pyglue::function(
        Declaration{
            .name = "clstub",
            .parameters = {"server_params"},
            .doc = "The client of the environment-API server at server_params, a pair (address, "
                   "port); a port of None is taken from the server's ping reply. Equal parameters "
                   "give the same client for the life of the process."},
        &clstub_body, m.attr("__name__"));
    // The cache is the outermost layer: a call it can answer reaches neither the environment check
    // nor clstub_body. On a first call the order is cache, check, clstub_body, init_stub.
    m.attr("clstub") = pyglue::call1(cache, pyglue::call1(check, plain));
}
