// korvane.utilities.dotquad: the IPv4 dotted-quad check.
#include <pybind11/pybind11.h>

#include <string>

#include "core/dotquad.hpp"
#include "pyglue/argtypes.hpp"
#include "pyglue/functions.hpp"

namespace py = pybind11;

namespace {

// The text as the core reads it: decimal digits of every script as ASCII
// digits (a regular expression's \d and int() both accept them), dots and
// newlines kept, anything else as a character that fails the form.
bool ascii_form(py::handle text, std::string& form) {
    PyObject* str = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    // The length is tested before anything is copied, so the work stays bounded however long the
    // text is. It counts characters, not bytes, and a text that is too long ends as None in
    // is_dotquad_valid, like one without the form.
    if (static_cast<std::size_t>(length) > korvane::core::kDotquadMaxLength) return false;
    // ASCII text is copied unchanged, letters and signs included; check_dotquad judges them.
    if (PyUnicode_IS_ASCII(str)) {
        form.assign(reinterpret_cast<const char*>(PyUnicode_DATA(str)),
                    static_cast<std::size_t>(length));
        return true;
    }
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    form.resize(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        const int digit = Py_UNICODE_TODECIMAL(ch);
        // Gives 0 to 9 for a decimal digit of any script and -1 otherwise: U+0663, the
        // Arabic-Indic three, gives 3 and is stored as '3'.
        if (digit >= 0) {
            form[static_cast<std::size_t>(i)] = static_cast<char>('0' + digit);
        } else if (ch == '.' || ch == '\n') {
            form[static_cast<std::size_t>(i)] = static_cast<char>(ch);
        } else {
            form[static_cast<std::size_t>(i)] = '?';
        }
    }
    return true;
}

py::object is_dotquad_valid(py::handle dotquad) {
    pyglue::require_str_or_none("dotquad", dotquad);
    // None must be tested first, because PyUnicode_GET_LENGTH may only be used on a str. Empty
    // text gives False here, while other text without the form gives None below.
    if (dotquad.is_none() || PyUnicode_GET_LENGTH(dotquad.ptr()) == 0) return py::bool_(false);
    std::string form;
    if (!ascii_form(dotquad, form)) return py::none();
    switch (korvane::core::check_dotquad(form)) {
        case korvane::core::DotquadVerdict::NoMatch: return py::none();  // the failed match itself
        case korvane::core::DotquadVerdict::OutOfRange: return py::bool_(false);
        case korvane::core::DotquadVerdict::Valid: break;
    }
    return py::bool_(true);
}

constexpr const char* kIsDotquadValidDoc = R"(Validates an IP address text.

Args:
    dotquad (str): IPv4 address as four dot-separated decimal numbers

Returns:
    bool: True when every number is from 0 to 255, False when one is above
    255 or the text is None or empty; None when the text does not have the
    dotted-quad form.

Raises:
    TypeError: dotquad is neither None nor a str
)";

}  // namespace

PYBIND11_MODULE(dotquad, m) {
    m.doc() = "Utility functions for IP addresses.";
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "is_dotquad_valid",
                                             .parameters = {"dotquad"},
                                             .doc = kIsDotquadValidDoc,
                                             .annotations = {"str"},
                                             .returns = "bool"},
                         &is_dotquad_valid);
}
