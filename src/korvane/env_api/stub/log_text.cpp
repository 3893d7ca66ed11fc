// korvane.env_api.stub: the client log's form of a request or result, and
// the check of a request's arguments (their types and nesting).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/argval_text.hpp"
#include "core/env_request.hpp"
#include "korvane/env_api/stub/stub.hpp"
#include "pyglue/objects.hpp"

namespace korvane::env_stub {

// UTF-8 of any text, whatever it holds: what cannot be encoded (a lone
// surrogate, as a server's JSON may carry) is written as a backslash escape.
std::string utf8_of(py::handle text) {
    py::object encoded =
        pyglue::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::string text_of(py::handle obj) { return utf8_of(py::str(obj)); }

std::string key_text(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return {};
    return utf8_of(key);
}

namespace {

// The text of a value of one of the types a request carries, as that type
// itself shows it: a subclass's own __repr__ or __str__ never runs (a request
// carries the value, not what its class makes of it). Any other value as
// repr() or str() shows it.
py::object leaf_text(py::handle value, bool as_repr) {
    PyObject* v = value.ptr();
    if (PyBool_Check(v) || v == Py_None) return pyglue::repr(value);
    if (PyLong_Check(v)) return pyglue::steal(PyLong_Type.tp_repr(v));
    if (PyFloat_Check(v)) return pyglue::steal(PyFloat_Type.tp_repr(v));
    return as_repr ? pyglue::repr(value) : pyglue::str(value);
}

// Writes a value as str.format would show it in a log line (containers in
// their repr form), with
// - the value under a secret-looking key, the second item of a pair whose
//   first names a secret (["password", "x"]), the password of a URL in a
//   text, and every value that the masks name (by identity, or by its
//   keyword), shown as the mask;
// - each text, and the whole, cut at about kLoggedValueChars characters
//   (always between two characters) with a note of the full size, so a large
//   result does not swell the log;
// - containers walked with a stack of their own, not by recursion: a value
//   nested however deep cannot overflow the C stack. A container met again
//   inside itself shows as the interpreter shows it, "[...]".
class LogText {
public:
    explicit LogText(const LogMasks& masks) : masks_(masks) {}

    std::string of(py::handle value) {
        out_.clear();
        chars_ = 0;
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
        bool secret_pair = false;  // a pair whose second item is a secret
        Py_ssize_t next = 0;       // index (list, tuple) or PyDict_Next position
        Py_ssize_t written = 0;    // items written so far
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

    // A list or tuple of two items whose first is a text naming a secret.
    static bool is_secret_pair(py::handle value, Kind kind) {
        if (kind == Kind::Dict || PySequence_Fast_GET_SIZE(value.ptr()) != 2) return false;
        PyObject* first = PySequence_Fast_ITEMS(value.ptr())[0];
        return PyUnicode_Check(first) && korvane::core::is_secret_key(key_text(first));
    }

    void put(std::string_view text) {
        out_ += text;
        chars_ += korvane::core::utf8_length(text);
    }

    bool on_path(PyObject* obj) const {
        return std::any_of(stack_.begin(), stack_.end(),
                           [obj](const Frame& frame) { return frame.container.ptr() == obj; });
    }

    void open(py::handle value) {
        const Kind kind = kind_of(value);
        if (on_path(value.ptr())) {
            put(opening(kind));
            put("...");
            put(closing(kind));
            return;
        }
        put(opening(kind));
        stack_.push_back(Frame{py::reinterpret_borrow<py::object>(value), kind,
                               is_secret_pair(value, kind)});
    }

    void close_top(bool cut = false) {
        const Frame& frame = stack_.back();
        if (frame.kind == Kind::Tuple && frame.written == 1 && !cut) put(",");
        put(closing(frame.kind));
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

    bool is_masked(const Frame& frame, py::handle key, py::handle item) const {
        if (std::find(masks_.values.begin(), masks_.values.end(), item.ptr()) !=
            masks_.values.end()) {
            return true;
        }
        if (frame.secret_pair && frame.next == 2) return true;
        if (!key || !PyUnicode_Check(key.ptr())) return false;
        const std::string name = key_text(key);
        if (korvane::core::is_secret_key(name)) return true;
        return std::find(masks_.keys.begin(), masks_.keys.end(), name) != masks_.keys.end();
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
            if (frame.written > 0) put(", ");
            // The brackets still to close count against the budget too.
            if (chars_ + stack_.size() >= korvane::core::kLoggedValueChars) {
                put(korvane::core::cut_items_note(static_cast<std::size_t>(size_of(frame))));
                close_top(/*cut=*/true);
                continue;
            }
            ++frame.written;
            if (key) {
                write_leaf(key, /*as_repr=*/true);
                put(": ");
            }
            if (is_masked(frame, key, item)) {
                put("'");
                put(korvane::core::kMaskedValue);
                put("'");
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
        const std::size_t used = chars_ + stack_.size();
        return used >= korvane::core::kLoggedValueChars
                   ? kLeast
                   : std::max(kLeast, korvane::core::kLoggedValueChars - used);
    }

    // `text` whole, or its first `limit` characters and a note of
    // `full_size`, the size of the value it shows.
    void put_cut(const std::string& text, std::size_t limit, std::size_t full_size,
                 std::string_view unit) {
        if (korvane::core::utf8_length(text) <= limit) {
            put(text);
            return;
        }
        put(std::string_view(text).substr(0, korvane::core::utf8_offset(text, limit)));
        put(korvane::core::cut_text_note(full_size, unit));
    }

    void write_leaf(py::handle value, bool as_repr) {
        const std::size_t limit = room();
        PyObject* v = value.ptr();
        if (PyUnicode_Check(v)) {
            write_text(v, as_repr, limit);
            return;
        }
        // Long bytes: only their start is converted.
        if (PyBytes_Check(v) || PyByteArray_Check(v)) {
            const Py_ssize_t size = PyObject_Length(v);
            if (size < 0) throw py::error_already_set();
            if (static_cast<std::size_t>(size) > limit) {
                py::object start =
                    pyglue::steal(PySequence_GetSlice(v, 0, static_cast<Py_ssize_t>(limit)));
                put(utf8_of(pyglue::repr(start)));
                put(korvane::core::cut_text_note(static_cast<std::size_t>(size), "bytes"));
                return;
            }
        }
        const std::string text =
            korvane::core::masked_url_passwords(utf8_of(leaf_text(value, as_repr)));
        put_cut(text, limit, korvane::core::utf8_length(text), "characters");
    }

    // A text, of which only the start is converted when it is long; the
    // password of a URL in it is masked before it is quoted.
    void write_text(PyObject* v, bool as_repr, std::size_t limit) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(v);
        const bool cut = static_cast<std::size_t>(size) > limit;
        py::object shown = pyglue::steal(
            PyUnicode_Substring(v, 0, cut ? static_cast<Py_ssize_t>(limit) : size));
        const std::string plain = utf8_of(shown);
        std::string masked = korvane::core::masked_url_passwords(plain, cut);
        if (as_repr) {
            if (masked != plain) shown = py::str(masked);
            masked = utf8_of(pyglue::steal(PyUnicode_Type.tp_repr(shown.ptr())));
        }
        if (cut) {
            put(masked);
            put(korvane::core::cut_text_note(static_cast<std::size_t>(size), "characters"));
        } else {
            put_cut(masked, limit, static_cast<std::size_t>(size), "characters");
        }
    }

    const LogMasks& masks_;
    std::string out_;
    std::size_t chars_ = 0;  // characters (code points) in out_
    std::vector<Frame> stack_;
};

}  // namespace

std::string log_form(py::handle value, const LogMasks& masks) { return LogText(masks).of(value); }

// The log's form of one value, for the lines of a client that has no
// operation at hand (the ping reply).
py::str log_text(py::handle value) { return py::str(log_form(value)); }

namespace {

bool is_nesting(PyObject* obj) {
    return PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj);
}

// The values a request's JSON writer takes besides containers; dict keys
// are taken of the same types.
bool is_json_leaf(PyObject* obj) {
    return obj == Py_None || PyBool_Check(obj) || PyUnicode_Check(obj) || PyLong_Check(obj) ||
           PyFloat_Check(obj);
}

}  // namespace

// Walks lists, tuples and dicts with a stack of its own. Each container is
// walked again only when met at a greater depth, so shared parts cost little.
// Only type checks run, no code of the caller, so borrowed items stay valid.
ArgumentCheck check_argument(py::handle value) {
    if (!is_nesting(value.ptr())) {
        if (is_json_leaf(value.ptr())) return {};
        return {ArgumentCheck::Verdict::Unsendable, Py_TYPE(value.ptr())};
    }
    std::vector<std::pair<PyObject*, int>> pending{{value.ptr(), 0}};
    std::unordered_map<PyObject*, int> deepest;
    auto unsendable = [](PyObject* obj) {
        return ArgumentCheck{ArgumentCheck::Verdict::Unsendable, Py_TYPE(obj)};
    };
    while (!pending.empty()) {
        auto [obj, depth] = pending.back();
        pending.pop_back();
        if (depth >= korvane::core::kMaxArgumentDepth) {
            return {ArgumentCheck::Verdict::TooDeep, nullptr};
        }
        auto [seen, fresh] = deepest.try_emplace(obj, depth);
        if (!fresh) {
            if (seen->second >= depth) continue;
            seen->second = depth;
        }
        auto take = [&](PyObject* item) {
            if (is_nesting(item)) {
                pending.emplace_back(item, depth + 1);
                return true;
            }
            return is_json_leaf(item);
        };
        if (PyDict_Check(obj)) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(obj, &position, &key, &item)) {
                if (!is_json_leaf(key)) return unsendable(key);
                if (!take(item)) return unsendable(item);
            }
        } else {
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
            PyObject** items = PySequence_Fast_ITEMS(obj);
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!take(items[i])) return unsendable(items[i]);
            }
        }
    }
    return {};
}

}  // namespace korvane::env_stub
