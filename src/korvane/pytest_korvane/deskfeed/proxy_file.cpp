// The message proxy file that the option "--msg_proxy_path" names: one
// small JSON object describing the IDE's message proxy. It is read with care,
// since the path comes from outside: only a regular file of a bounded size
// is read, and nothing on the way may block the run.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "deskfeed.hpp"

namespace korvane::deskfeed {

namespace {

// A proxy file is one small JSON object; more than this is no proxy file.
constexpr Py_ssize_t kProxyFileMaxBytes = 64 * 1024;

std::string refusal_text(py::handle path, const char* why) {
    py::object shown = pyglue::repr(path);
    return std::string("The message proxy file ") + std::string(pyglue::utf8(shown)) + " " + why +
           ": IDE messages are not published.";
}

const char* not_regular(mode_t mode) {
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

// The file-system form of `path`; empty when it has none (an embedded NUL).
std::string fs_path(py::handle path) {
    py::object encoded = pyglue::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    const std::string bytes(PyBytes_AS_STRING(encoded.ptr()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return bytes.find('\0') == std::string::npos ? bytes : std::string();
}

// io.open's opener: opens without waiting for a FIFO's writer and refuses,
// after the fact, anything that is not a regular file (the path may have been
// replaced since it was looked at).
py::object guarded_opener(std::shared_ptr<std::string> refusal, py::handle shown) {
    py::object shown_path = py::reinterpret_borrow<py::object>(shown);
    return pyglue::function(pyglue::Declaration{.name = "opener", .parameters = {"path", "flags"}},
                            [refusal, shown_path](py::handle file, py::handle flags) {
                                const std::string path = fs_path(file);
                                if (path.empty()) throw py::value_error("embedded null byte");
                                const int fd = ::open(path.c_str(), flags.cast<int>() | O_NONBLOCK |
                                                                        O_NOCTTY | O_CLOEXEC);
                                if (fd < 0) {
                                    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.ptr());
                                    throw py::error_already_set();
                                }
                                struct stat info{};
                                if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                                    ::close(fd);
                                    *refusal = refusal_text(shown_path, not_regular(info.st_mode));
                                    PyErr_SetString(PyExc_OSError, refusal->c_str());
                                    throw py::error_already_set();
                                }
                                return py::int_(fd);
                            });
}

}  // namespace

// The proxy information read from the file that the option names ("?" stands
// for each blank), parsed as JSON; the file is closed before it is returned.
// Only a regular file of at most kProxyFileMaxBytes is read: ProxyFileRefused
// for anything else but a directory or a missing file.
py::object read_proxy_info(py::handle config) {
    py::object path = attr_of(config, py::str("getoption"))(py::str("--msg_proxy_path"));
    path = path.attr("replace")(py::str("?"), py::str(" "));
    if (!PyUnicode_Check(path.ptr())) throw std::runtime_error("proxy path is no text");
    const std::string fs = fs_path(path);
    struct stat info{};
    if (fs.empty() || ::stat(fs.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        throw std::runtime_error("no proxy file");
    }
    if (!S_ISREG(info.st_mode)) {
        throw ProxyFileRefused(refusal_text(path, not_regular(info.st_mode)));
    }
    const std::string more_than =
        "holds more than " + std::to_string(kProxyFileMaxBytes) + " bytes";
    const std::string too_large = refusal_text(path, more_than.c_str());
    if (info.st_size > kProxyFileMaxBytes) throw ProxyFileRefused(too_large);

    auto refusal = std::make_shared<std::string>();
    py::object io = g_module.global(PYGLUE_NAME("io"));
    py::dict open_kwargs;
    open_kwargs["file"] = path;
    open_kwargs["mode"] = py::str("r");
    open_kwargs["encoding"] = py::str("utf-8");
    open_kwargs["opener"] = guarded_opener(refusal, path);
    py::object file;
    try {
        file = attr_of(io, PYGLUE_NAME("open"))(**open_kwargs);
    } catch (py::error_already_set&) {
        if (!refusal->empty()) throw ProxyFileRefused(*refusal);
        throw;
    }
    py::object file_type = py::type::of(file);
    py::object exit = file_type.attr("__exit__");
    py::object handle = file_type.attr("__enter__")(file);
    py::object proxy_info;
    try {
        // A file that reports a small size may still hold more (it grew, or
        // it is a kernel file whose size says nothing): read one beyond.
        py::object text = handle.attr("read")(kProxyFileMaxBytes + 1);
        if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > kProxyFileMaxBytes)
            throw ProxyFileRefused(too_large);
        proxy_info =
            invoke(attr_of(g_module.global(PYGLUE_NAME("json")), PYGLUE_NAME("loads")), {text});
    } catch (py::error_already_set& error) {
        py::object suppress = exit(file, error.type(), error.value(), error.trace());
        if (!pyglue::truthy(suppress)) throw;
        return py::none();
    } catch (const ProxyFileRefused&) {
        exit(file, py::none(), py::none(), py::none());
        throw;
    }
    exit(file, py::none(), py::none(), py::none());
    return proxy_info;
}

}  // namespace korvane::deskfeed
