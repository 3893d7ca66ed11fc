// korvane.env_api.stub: the client log's form of a request or result, and
// the check of a request's arguments (their types and nesting).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/argval_text.hpp"
#include "core/env_request.hpp"
#include "core/secret_mask.hpp"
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

namespace {

// UTF-8 of a text with its lone surrogates kept in their three-byte form,
// so that masking sees the text as it is and nothing is escaped twice.
std::string wtf8_of(py::handle text) {
    py::object encoded =
        pyglue::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

py::object text_of_wtf8(const std::string& wtf8) {
    return pyglue::steal(PyUnicode_DecodeUTF8(wtf8.data(), static_cast<Py_ssize_t>(wtf8.size()),
                                              "surrogatepass"));
}

}  // namespace

std::string key_text(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return {};
    return utf8_of(key);
}

// Walks lists, tuples and dicts with a stack of its own, each container once
// (a part shared many times is read once); only type checks and the repr of
// numbers run, no code of the caller, so borrowed items stay valid.
void collect_texts(py::handle value, std::vector<std::string>* into) {
    std::vector<PyObject*> pending{value.ptr()};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        PyObject* v = pending.back();
        pending.pop_back();
        if (PyUnicode_Check(v)) {
            std::string text = wtf8_of(v);
            // Booleans and null are shown under any name.
            if (!korvane::core::is_bool_or_null_text(text)) into->push_back(std::move(text));
        } else if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) {
            // repr() and str() write an int or a float alike.
            PyObject* digits = PyLong_Check(v) ? PyLong_Type.tp_repr(v) : PyFloat_Type.tp_repr(v);
            if (digits == nullptr) {
                PyErr_Clear();  // more digits than the interpreter converts: not hunted
                continue;
            }
            into->push_back(utf8_of(pyglue::steal(digits)));
        } else if (!seen.insert(v).second) {
            continue;
        } else if (PyDict_Check(v)) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(v, &position, &key, &item)) pending.push_back(item);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
            PyObject** items = PySequence_Fast_ITEMS(v);
            pending.insert(pending.end(), items, items + size);
        }
    }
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
// - the value under a secret key, the second item of a pair whose first
//   names a secret (["password", "x"]), the item after a flag that names a
//   secret (["--password", "x"]), the value of a name/value record whose
//   name is a secret ({"name": "password", "value": "x"}), the secrets in a
//   text or bytes (URL passwords, "password=x", "--password x"), and every
//   value that the masks name (by identity, or by its keyword), and the
//   lines of a PEM private key given as a list of lines, shown as the mask;
//   booleans and None (and the texts "true", "None", ...) are shown under
//   any name;
// - the secret texts given to the call (masks.hunter) masked wherever they
//   show again;
// - each text, and the whole, cut at about kLoggedValueChars characters as
//   the log file shows them (a lone surrogate is its six-character escape;
//   a cut falls between two characters and never inside an escape) with a
//   note of the full size, so a large result does not swell the log;
// - containers walked with a stack of their own, not by recursion: a value
//   nested however deep cannot overflow the C stack. A container met again
//   inside itself shows as the interpreter shows it, "[...]".
class LogText {
public:
    // `found`, when given, collects the texts of the values masked.
    LogText(const LogMasks& masks, std::vector<std::string>* found)
        : masks_(masks), found_(found) {}

    std::string of(py::handle value, bool as_repr) {
        out_.clear();
        chars_ = 0;
        if (is_container(value)) {
            open(value);
            walk();
        } else {
            write_leaf(value, as_repr);
        }
        return std::move(out_);
    }

    // What collect_secret_values says: the secret values that `value` holds
    // anywhere, read from the objects, not from the cut text of the log.
    static void collect_secrets(py::handle value, std::vector<std::string>* into) {
        std::vector<PyObject*> pending{value.ptr()};
        std::unordered_set<PyObject*> seen;
        while (!pending.empty()) {
            py::handle v = pending.back();
            pending.pop_back();
            if (PyUnicode_Check(v.ptr())) {
                korvane::core::masked_text_secrets(wtf8_of(v), false, into);
                continue;
            }
            if (!is_container(v) || !seen.insert(v.ptr()).second) continue;
            const Kind kind = kind_of(v);
            if (kind == Kind::Dict) {
                const bool record = is_secret_record(v, kind);
                Py_ssize_t position = 0;
                PyObject* key = nullptr;
                PyObject* item = nullptr;
                while (PyDict_Next(v.ptr(), &position, &key, &item)) {
                    const bool secret = (PyUnicode_Check(key) &&
                                         korvane::core::is_secret_key(key_text(key))) ||
                                        (record && is_record_value_key(key));
                    if (secret) {
                        collect_texts(item, into);
                    } else {
                        pending.push_back(item);
                    }
                }
                continue;
            }
            const bool pair = is_secret_pair(v, kind);
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(v.ptr());
            PyObject** items = PySequence_Fast_ITEMS(v.ptr());
            bool after_flag = false;
            for (Py_ssize_t index = 0; index < size; ++index) {
                if ((pair && index == 1) || after_flag) {
                    collect_texts(items[index], into);
                } else {
                    pending.push_back(items[index]);
                }
                after_flag = PyUnicode_Check(items[index]) &&
                             korvane::core::is_secret_flag(line_of(items[index]));
            }
        }
    }

private:
    enum class Kind { List, Tuple, Dict };

    struct Frame {
        py::object container;
        Kind kind;
        bool secret_pair = false;    // a pair whose second item is a secret
        bool secret_record = false;  // a name/value record that names a secret
        bool after_flag = false;     // the last item written was a secret flag
        bool in_private_key = false; // items are lines of a PEM private key's body
        Py_ssize_t next = 0;         // index (list, tuple) or PyDict_Next position
        Py_ssize_t written = 0;      // items written so far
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

    // A dict such as {"name": "password", "value": "x"}: a member that names
    // the record holds a text that names a secret.
    static bool is_secret_record(py::handle value, Kind kind) {
        // A record has a few members; a large mapping is data, not a record,
        // and is not read twice.
        constexpr Py_ssize_t kMaxRecordMembers = 32;
        if (kind != Kind::Dict || PyDict_GET_SIZE(value.ptr()) > kMaxRecordMembers) return false;
        static constexpr std::string_view kNameKeys[] = {
            "name", "key", "field", "param", "parameter", "variable", "var", "option",
            "setting", "header", "attribute", "property"};
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        while (PyDict_Next(value.ptr(), &position, &key, &item)) {
            if (!PyUnicode_Check(key) || !PyUnicode_Check(item)) continue;
            const std::string name = lowered(key_text(key));
            if (std::find(std::begin(kNameKeys), std::end(kNameKeys), name) == std::end(kNameKeys)) {
                continue;
            }
            const std::string text = key_text(item);
            if (korvane::core::is_secret_key(text) || korvane::core::is_secret_flag(text)) {
                return true;
            }
        }
        return false;
    }

    static bool is_record_value_key(py::handle key) {
        static constexpr std::string_view kValueKeys[] = {"value", "val", "values", "data",
                                                          "content"};
        if (!key || !PyUnicode_Check(key.ptr())) return false;
        const std::string name = lowered(key_text(key));
        return std::find(std::begin(kValueKeys), std::end(kValueKeys), name) != std::end(kValueKeys);
    }

    static std::string lowered(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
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
                               is_secret_pair(value, kind), is_secret_record(value, kind)});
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

    // The text of an item of a list or tuple that may be a line of a PEM
    // block or a flag: a text's, or the bytes'; empty for anything else, and
    // for a text longer than any such line (it is not converted twice).
    static std::string line_of(py::handle item) {
        constexpr Py_ssize_t kLongestLine = 4096;
        PyObject* v = item.ptr();
        if (PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) <= kLongestLine) return key_text(item);
        if (PyBytes_Check(v) && PyBytes_GET_SIZE(v) <= kLongestLine) {
            return std::string(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
        }
        return {};
    }

    // Booleans and None say whether, not what: shown under any name, as are
    // the texts that spell them.
    static bool is_bool_or_null(py::handle item) {
        PyObject* v = item.ptr();
        return PyBool_Check(v) || v == Py_None ||
               (PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) <= 5 &&
                korvane::core::is_bool_or_null_text(key_text(item)));
    }

    bool is_masked(const Frame& frame, py::handle key, py::handle item) const {
        if (is_bool_or_null(item)) return false;
        if (std::find(masks_.values.begin(), masks_.values.end(), item.ptr()) !=
            masks_.values.end()) {
            return true;
        }
        if (frame.secret_pair && frame.next == 2) return true;
        if (frame.after_flag || frame.in_private_key) return true;
        if (frame.secret_record && is_record_value_key(key)) return true;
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
            // The brackets still to close count against the budget too. Once
            // it is spent the walk ends: the container being written gets the
            // note, and the ones around it are closed without notes of their
            // own, so that deep nesting cannot multiply the note.
            if (chars_ + stack_.size() >= korvane::core::kLoggedValueChars) {
                put(korvane::core::cut_items_note(static_cast<std::size_t>(size_of(frame))));
                while (!stack_.empty()) close_top(/*cut=*/true);
                return;
            }
            ++frame.written;
            if (key) {
                write_leaf(key, /*as_repr=*/true);
                put(": ");
            }
            const std::string line = frame.kind == Kind::Dict ? std::string() : line_of(item);
            // The line that ends the key may hold the last of its body before
            // its "-----END": that much of it is masked.
            const bool key_end = frame.in_private_key && korvane::core::closes_private_key(line);
            if (key_end) frame.in_private_key = false;
            const bool masked = is_masked(frame, key, item);
            frame.after_flag = PyUnicode_Check(item.ptr()) && korvane::core::is_secret_flag(line);
            if (!frame.in_private_key) {
                frame.in_private_key = korvane::core::opens_private_key(line);
            }
            if (masked) {
                if (found_ != nullptr) collect_texts(item, found_);
                put("'");
                put(korvane::core::kMaskedValue);
                put("'");
            } else if (is_container(item)) {
                open(item);  // may change the stack: `frame` is not used after this
            } else if (key_end) {
                const std::string shown = korvane::core::masked_private_key_end(line);
                const auto length = static_cast<Py_ssize_t>(shown.size());
                write_leaf(pyglue::steal(PyUnicode_Check(item.ptr())
                                             ? PyUnicode_DecodeUTF8(shown.data(), length,
                                                                    "surrogatepass")
                                             : PyBytes_FromStringAndSize(shown.data(), length)),
                           /*as_repr=*/true);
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

    // `written` (the text as the log shows it) whole, or its first `limit`
    // characters (without splitting an escape) and `closing` (the quote
    // that ends a repr), and a note of `full_size`, the size of the value it
    // shows. A text already cut (`cut`) always gets the note. The masks may
    // lengthen a text by a few characters over the limit.
    void put_bounded(const std::string& written, std::size_t limit, bool cut,
                     std::size_t full_size, std::string_view unit, std::string_view closing) {
        const std::size_t length = korvane::core::utf8_length(written);
        if (length <= limit + korvane::core::kMaskedValue.size()) {
            put(written);
        } else {
            const std::size_t keep = limit > closing.size() ? limit - closing.size() : 0;
            put(std::string_view(written).substr(0, korvane::core::escape_safe_offset(written, keep)));
            put(closing);
            cut = true;
        }
        if (cut) put(korvane::core::cut_text_note(full_size, unit));
    }

    // The repr of bytes (or a bytearray) with the secrets in the text they
    // hold masked, read before repr escapes its tabs and line ends; and in
    // `closing`, what ends the repr after the last byte ("'", "')").
    std::string masked_bytes_repr(py::handle bytes, bool cut, std::string* closing) {
        PyObject* v = bytes.ptr();
        const bool is_bytes = PyBytes_Check(v);
        const char* data = is_bytes ? PyBytes_AS_STRING(v) : PyByteArray_AS_STRING(v);
        const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v);
        const std::string_view raw(data, static_cast<std::size_t>(size));
        const std::string masked = masked_secrets(raw, cut);
        // Of the exact type, so that the repr is the built-in one.
        const auto length = static_cast<Py_ssize_t>(masked.size());
        py::object shown =
            pyglue::steal(is_bytes ? PyBytes_FromStringAndSize(masked.data(), length)
                                   : PyByteArray_FromStringAndSize(masked.data(), length));
        const std::string repr = utf8_of(pyglue::repr(shown));
        const std::size_t quote = repr.find_last_of("'\"");
        *closing = quote == std::string::npos ? std::string() : repr.substr(quote);
        return repr;
    }

    void write_leaf(py::handle value, bool as_repr) {
        const std::size_t limit = room();
        PyObject* v = value.ptr();
        if (PyUnicode_Check(v)) {
            write_text(v, as_repr, limit);
            return;
        }
        std::string closing;
        if (PyBytes_Check(v) || PyByteArray_Check(v)) {
            // Long bytes: only their start is converted.
            const Py_ssize_t size = PyObject_Length(v);
            if (size < 0) throw py::error_already_set();
            const bool cut = static_cast<std::size_t>(size) > limit;
            py::object shown = cut ? pyglue::steal(PySequence_GetSlice(
                                         v, 0, static_cast<Py_ssize_t>(limit)))
                                   : py::reinterpret_borrow<py::object>(value);
            const std::string written = masked_bytes_repr(shown, cut, &closing);
            put_bounded(written, limit, cut,
                        cut ? static_cast<std::size_t>(size) : korvane::core::utf8_length(written),
                        cut ? "bytes" : "characters", closing);
            return;
        }
        const std::string written = masked_secrets(utf8_of(leaf_text(value, as_repr)), false);
        put_bounded(written, limit, false, korvane::core::utf8_length(written), "characters", "");
    }

    // `text` with the secrets its syntax marks and the secret texts given to
    // the call masked.
    std::string masked_secrets(std::string_view text, bool cut) {
        return masks_.hunter.masked(korvane::core::masked_text_secrets(text, cut, found_), cut);
    }

    // A text, of which only the start is converted when it is long; the
    // secrets in it are masked before it is quoted, and its lone surrogates
    // written as escapes once (by repr, or as the log file writes them).
    void write_text(PyObject* v, bool as_repr, std::size_t limit) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(v);
        const bool cut = static_cast<std::size_t>(size) > limit;
        py::object shown = pyglue::steal(
            PyUnicode_Substring(v, 0, cut ? static_cast<Py_ssize_t>(limit) : size));
        const std::string plain = wtf8_of(shown);
        const std::string masked = masked_secrets(plain, cut);
        std::string written;
        std::string closing;
        if (as_repr) {
            if (masked != plain) shown = text_of_wtf8(masked);
            written = utf8_of(pyglue::steal(PyUnicode_Type.tp_repr(shown.ptr())));
            closing = written.substr(written.size() - 1);
        } else {
            written = korvane::core::escaped_lone_surrogates(masked);
        }
        put_bounded(written, limit, cut, static_cast<std::size_t>(size), "characters", closing);
    }

    const LogMasks& masks_;
    std::vector<std::string>* found_;
    std::string out_;
    std::size_t chars_ = 0;  // characters (code points) in out_
    std::vector<Frame> stack_;
};

}  // namespace

std::string log_form(py::handle value, const LogMasks& masks, std::vector<std::string>* found) {
    return LogText(masks, found).of(value, /*as_repr=*/false);
}

void collect_secret_values(py::handle value, std::vector<std::string>* into) {
    LogText::collect_secrets(value, into);
}

std::string log_repr(py::handle value, const LogMasks& masks) {
    return LogText(masks, nullptr).of(value, /*as_repr=*/true);
}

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
