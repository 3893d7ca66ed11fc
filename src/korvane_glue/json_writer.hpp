// Writes Python values as JSON text exactly as the standard library's
// `json.dumps` writes them with its default options (ASCII only, ", " and
// ": " as separators, keys in insertion order, NaN and infinities allowed,
// circular references refused), with a C++ replacement for the encoder's
// `default` hook.
//
// Nesting is bounded twice: by the interpreter's recursion limit, as in the
// interpreter's encoder, and by kMaxDepth levels whatever that limit is, since
// each level is a few C frames and a raised limit would let a deeply nested
// value overflow the C stack.
//
// The hook is handed every value that JSON cannot write by itself and writes
// what stands in its place (calling `write` for nested values), as the value
// returned by a Python `default` would be written. The same errors arise, with
// the same texts.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"

namespace korvane_glue {

namespace py = pybind11;

class JsonWriter;

// Writes the stand-in for `obj`, a value that JSON cannot write by itself.
// Returning normally means the stand-in was written.
class JsonDefault {
public:
    virtual ~JsonDefault() = default;
    virtual void write_default(JsonWriter& writer, py::handle obj) = 0;
};

class JsonWriter {
public:
    // The deepest nesting written: containers and stand-ins from `default`.
    static constexpr int kMaxDepth = 1000;

    explicit JsonWriter(JsonDefault& fallback) : default_(fallback) {}

    void write(py::handle obj) {
        PyObject* o = obj.ptr();
        if (o == Py_None) {
            out_ += "null";
        } else if (o == Py_True) {
            out_ += "true";
        } else if (o == Py_False) {
            out_ += "false";
        } else if (PyUnicode_Check(o)) {
            write_string(obj);
        } else if (PyLong_Check(o)) {
            write_int(obj);
        } else if (PyFloat_Check(o)) {
            write_float(obj);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            write_sequence(obj);
        } else if (PyDict_Check(o)) {
            write_dict(obj);
        } else {
            Marker marker(*this, o);
            Recursion guard(*this);
            default_.write_default(*this, obj);
        }
    }

    // A str (or subclass), as its characters.
    void write_string(py::handle text) {
        PyObject* s = text.ptr();
        if (PyUnicode_READY(s) < 0) throw py::error_already_set();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                korvane::core::append_json_string(
                    out_, std::span<const std::uint8_t>(PyUnicode_1BYTE_DATA(s),
                                                        static_cast<std::size_t>(n)));
                break;
            case PyUnicode_2BYTE_KIND:
                korvane::core::append_json_string(
                    out_, std::span<const std::uint16_t>(PyUnicode_2BYTE_DATA(s),
                                                         static_cast<std::size_t>(n)));
                break;
            default:
                korvane::core::append_json_string(
                    out_, std::span<const std::uint32_t>(
                              reinterpret_cast<const std::uint32_t*>(PyUnicode_4BYTE_DATA(s)),
                              static_cast<std::size_t>(n)));
                break;
        }
    }

    // Text that is already JSON (a key with its separator, a brace).
    void raw(const char* text) { out_ += text; }

    // Marks `obj` as being written until the marker goes away: meeting it again
    // inside itself is a circular reference.
    class Marker {
    public:
        Marker(JsonWriter& writer, PyObject* obj) : writer_(writer) {
            for (PyObject* active : writer_.active_) {
                if (active == obj) pyglue::raise(PyExc_ValueError, "Circular reference detected");
            }
            writer_.active_.push_back(obj);
        }
        ~Marker() { writer_.active_.pop_back(); }
        Marker(const Marker&) = delete;
        Marker& operator=(const Marker&) = delete;

    private:
        JsonWriter& writer_;
    };

    py::str text() const {
        return pyglue::steal(
            PyUnicode_DecodeASCII(out_.data(), static_cast<Py_ssize_t>(out_.size()), nullptr));
    }

private:
    // Deep nesting ends in RecursionError, as in the interpreter's encoder.
    class Recursion {
    public:
        explicit Recursion(JsonWriter& writer) : writer_(writer) {
            if (writer_.depth_ >= kMaxDepth) {
                PyErr_Format(PyExc_RecursionError,
                             "maximum nesting depth of %d levels exceeded while encoding a JSON "
                             "object",
                             kMaxDepth);
                throw py::error_already_set();
            }
            if (Py_EnterRecursiveCall(" while encoding a JSON object"))
                throw py::error_already_set();
            ++writer_.depth_;
        }
        ~Recursion() {
            --writer_.depth_;
            Py_LeaveRecursiveCall();
        }
        Recursion(const Recursion&) = delete;
        Recursion& operator=(const Recursion&) = delete;

    private:
        JsonWriter& writer_;
    };

    void write_int(py::handle value) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            korvane::core::append_json_int(out_, v);
            return;
        }
        append_ascii(pyglue::steal(PyLong_Type.tp_repr(value.ptr())));
    }

    void write_float(py::handle value) {
        const double v = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(v)) {
            out_ += v > 0 ? "Infinity" : (v < 0 ? "-Infinity" : "NaN");
            return;
        }
        char* digits = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (digits == nullptr) throw py::error_already_set();
        out_ += digits;
        PyMem_Free(digits);
    }

    void write_sequence(py::handle seq) {
        py::object fast =
            pyglue::steal(PySequence_Fast(seq.ptr(), "_iterencode_list needs a sequence"));
        if (PySequence_Fast_GET_SIZE(fast.ptr()) == 0) {
            out_ += "[]";
            return;
        }
        Marker marker(*this, seq.ptr());
        out_ += '[';
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
            if (i > 0) out_ += ", ";
            py::object item =
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            Recursion guard(*this);
            write(item);
        }
        out_ += ']';
    }

    void write_dict(py::handle dict) {
        if (PyDict_GET_SIZE(dict.ptr()) == 0) {
            out_ += "{}";
            return;
        }
        Marker marker(*this, dict.ptr());
        py::object items = pyglue::steal(PyMapping_Items(dict.ptr()));
        out_ += '{';
        bool first = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                pyglue::raise(PyExc_ValueError, "items must return 2-tuples");
            }
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0));
            py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 1));
            if (!first) out_ += ", ";
            first = false;
            write_key(key);
            out_ += ": ";
            Recursion guard(*this);
            write(value);
        }
        out_ += '}';
    }

    void write_key(py::handle key) {
        PyObject* k = key.ptr();
        if (PyUnicode_Check(k)) {
            write_string(key);
            return;
        }
        // Other keys are written as the text of their JSON form.
        out_ += '"';
        if (PyFloat_Check(k)) {
            write_float(key);
        } else if (k == Py_True || k == Py_False || k == Py_None) {
            out_ += k == Py_True ? "true" : (k == Py_False ? "false" : "null");
        } else if (PyLong_Check(k)) {
            write_int(key);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(k)->tp_name);
            throw py::error_already_set();
        }
        out_ += '"';
    }

    void append_ascii(const py::object& text) {
        out_ += pyglue::utf8(text);
    }

    JsonDefault& default_;
    std::string out_;
    std::vector<PyObject*> active_;
    int depth_ = 0;
};

}  // namespace korvane_glue
