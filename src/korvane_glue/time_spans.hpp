// Time values as korvane counts them: every time position (tick values,
// spans, window ends, markers) in integer nanoseconds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"

namespace korvane_glue {

namespace py = pybind11;

// The nanoseconds of a pandas Timedelta (its integer `value`); nothing for
// any other object, or for a `value` that is not an int.
inline std::optional<std::int64_t> timedelta_nanoseconds(py::handle value) {
    static py::handle timedelta_class =
        pyglue::keep_forever(py::module_::import("pandas").attr("Timedelta"));
    static py::handle name_value = pyglue::interned("value");
    if (!pyglue::is_instance(value, timedelta_class)) return std::nullopt;
    py::object ns = value.attr(name_value);
    if (!PyLong_Check(ns.ptr())) return std::nullopt;
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(ns.ptr(), &overflow);
    if (whole == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    return whole;
}

// The nanosecond length (`value`) of any time span; `what` names it in the
// errors: TypeError when `value` is not a whole number, OverflowError when it
// does not fit in 64 bits.
inline std::int64_t span_nanoseconds(py::handle span, const char* what) {
    static py::handle name_value = pyglue::interned("value");
    py::object value = span.attr(name_value);
    PyObject* whole = PyNumber_Index(value.ptr());
    if (whole == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        pyglue::raise(PyExc_TypeError, std::string(what) +
                                           ".value must be a whole number of nanoseconds, not " +
                                           Py_TYPE(value.ptr())->tp_name);
    }
    py::object owned = py::reinterpret_steal<py::object>(whole);
    int overflow = 0;
    const long long ns = PyLong_AsLongLongAndOverflow(owned.ptr(), &overflow);
    if (ns == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
        pyglue::raise(PyExc_OverflowError,
                      std::string(what) + ".value is outside the range of time spans");
    }
    return ns;
}

// Raw time values (a numpy timedelta64 scalar or array) in nanoseconds.
// Values of a coarser time index (milliseconds, say) would otherwise be
// counted in that index's own unit, and float() refuses such a scalar
// outright. Anything else is returned as it is.
inline py::object time_values_in_ns(py::object raw) {
    static py::handle name_dtype = pyglue::interned("dtype");
    static py::handle name_kind = pyglue::interned("kind");
    static py::handle name_astype = pyglue::interned("astype");
    py::object dtype = pyglue::getattr_or_null(raw, name_dtype);
    if (!dtype || !pyglue::compare(dtype.attr(name_kind), py::str("m"), Py_EQ)) return raw;
    static py::handle nanoseconds =
        pyglue::keep_forever(py::module_::import("numpy").attr("dtype")("m8[ns]"));
    if (pyglue::compare(dtype, nanoseconds, Py_EQ)) return raw;
    return raw.attr(name_astype)(nanoseconds);
}

}  // namespace korvane_glue
