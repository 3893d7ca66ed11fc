// Python exceptions from C++: raising with the system's own texts, and the
// one mapping of C++ exceptions to the interpreter's exception kinds that
// every binding goes through.
//
// The texts live with the module that owns them; `raise` only sets the
// exception so that it reaches the interpreter unchanged (class, single text
// argument), as `raise ValueError(text)` would.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace pyglue {

namespace py = pybind11;

[[noreturn]] inline void raise(PyObject* type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise(PyObject* type, const char* text) { raise(type, py::str(text)); }

[[noreturn]] inline void raise(PyObject* type, const std::string& text) {
    raise(type, text.c_str());
}

namespace detail {

// pybind11 words a failed conversion for its own debugging ("Unable to cast
// Python instance of type <class 'str'> to C++ type '?' (#define ...)"): the
// build hint is dropped, and the text says which call failed.
inline std::string conversion_failure_text(const char* function, const char* what) {
    std::string text = what;
    const std::size_t hint = text.find(" (#define");
    if (hint != std::string::npos) text.erase(hint);
    const std::string prefix =
        function != nullptr && *function ? std::string(function) + "(): " : "";
    const std::string cast_from = "Unable to cast Python instance of type <class '";
    if (text.rfind(cast_from, 0) == 0) {
        const std::size_t end = text.find("'>", cast_from.size());
        if (end != std::string::npos) {
            return prefix + "cannot convert a value of type '" +
                   text.substr(cast_from.size(), end - cast_from.size()) + "'";
        }
    }
    return prefix + "cannot convert a value: " + text;
}

}  // namespace detail

// Sets the Python exception for the exception being handled (call it only
// inside a catch block). The kinds are the interpreter's own:
//   a pending Python exception (py::error_already_set)  restored unchanged
//   pybind11's value_error, type_error, index_error...  their own kinds
//   pybind11 conversion failures (py::cast_error)        TypeError
//   std::bad_alloc                                       MemoryError
//   std::invalid_argument, std::domain_error,
//   std::length_error, std::range_error                  ValueError
//   std::out_of_range                                    IndexError
//   std::overflow_error                                  OverflowError
//   any other std::exception                             RuntimeError
// `function` names the failing function in the conversion-failure text.
inline void set_python_error(const char* function = nullptr) {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::cast_error& error) {
        PyErr_SetString(PyExc_TypeError,
                        detail::conversion_failure_text(function, error.what()).c_str());
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::domain_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::range_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// The result of `body` for a slot of a type written with the C API, which
// must not let a C++ exception out: one thrown becomes the Python error as
// set_python_error maps it, and the slot returns null.
template <typename Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

// Makes pybind11's own dispatcher (py::cpp_function, py::class_ members) of
// the calling module map exceptions as set_python_error does. Called once per
// module by the function helpers; harmless to call again.
inline void install_exception_mapping() {
    static const bool installed = [] {
        py::register_local_exception_translator([](std::exception_ptr pending) {
            if (!pending) return;
            try {
                std::rethrow_exception(pending);
            } catch (...) {
                set_python_error();
            }
        });
        return true;
    }();
    (void)installed;
}

}  // namespace pyglue
