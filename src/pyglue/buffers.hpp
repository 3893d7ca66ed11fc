// Reading the buffers of pandas objects (Series samples, time indexes) as
// spans for the C++ core, and making the numpy arrays that results go into.
//
// Every reader checks the dtype, the number of dimensions, the length and
// the memory layout before it hands out a span, and keeps a reference to the
// array that owns the memory for as long as the span is used. A reader that
// cannot give exact values returns nothing, so the caller can fall back to
// comparing Python objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pyglue/errors.hpp"
#include "pyglue/objects.hpp"

namespace pyglue {

namespace py = pybind11;

// Integers up to this magnitude convert to double exactly (2^53).
inline constexpr double kExactIntegerLimit = 9007199254740992.0;

// `obj` as a numpy array, after checking that it is one.
inline py::array checked_array(py::object obj) {
    if (!py::isinstance<py::array>(obj)) {
        raise(PyExc_TypeError, "Expected a numpy array from a conversion of the signal.");
    }
    return py::reinterpret_steal<py::array>(obj.release());
}

// The numpy array behind a pandas Series or Index whose dtype is a numpy
// dtype, without a copy. Nothing for extension dtypes (categorical, nullable
// numbers, time zones, Arrow), whose values are not one numpy buffer.
inline std::optional<py::array> numpy_values(py::handle pandas_object) {
    py::object dtype = pandas_object.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
    py::object values = pandas_object.attr("to_numpy")();
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1) return std::nullopt;
    return array;
}

inline bool is_contiguous_native(const py::array& array) {
    return (array.flags() & py::array::c_style) != 0 && array.dtype().attr("isnative").cast<bool>();
}

// Samples read as doubles, and the array that owns them.
struct Float64Samples {
    py::array owner;
    std::span<const double> values;
};

// A 1-D numeric array as doubles, when every value converts exactly:
// native, contiguous float64 as it is (no copy); float16, float32, bool, and
// integers within +-2^53 converted once. Nothing for other dtypes (objects,
// texts, times, complex, long double) or for integers beyond 2^53.
inline std::optional<Float64Samples> float64_view(const py::array& array) {
    if (array.ndim() != 1) return std::nullopt;
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto itemsize = dtype.itemsize();
    const bool floating = kind == 'f' && itemsize <= 8;
    const bool integral = kind == 'i' || kind == 'u';
    if (!floating && !integral && kind != 'b') return std::nullopt;

    py::array doubles = array;
    if (!(kind == 'f' && itemsize == 8 && is_contiguous_native(array))) {
        doubles =
            checked_array(array.attr("astype")(py::dtype::of<double>(), py::arg("order") = "C"));
    }
    if (doubles.ndim() != 1 || !py::dtype::of<double>().equal(doubles.dtype()) ||
        !is_contiguous_native(doubles) || doubles.shape(0) != array.shape(0)) {
        return std::nullopt;
    }
    const auto* data = static_cast<const double*>(doubles.data());
    const std::span<const double> values(data, static_cast<std::size_t>(doubles.shape(0)));
    if (integral) {
        for (double v : values) {
            if (!(std::fabs(v) < kExactIntegerLimit)) return std::nullopt;
        }
    }
    return Float64Samples{std::move(doubles), values};
}

// The samples of a pandas Series as doubles (see float64_view); nothing when
// they are not plain numbers. `expected_length` is the length of the index
// the samples will be matched with.
inline std::optional<Float64Samples> float64_samples(py::handle series,
                                                     std::size_t expected_length) {
    std::optional<py::array> values = numpy_values(series);
    if (!values) return std::nullopt;
    std::optional<Float64Samples> samples = float64_view(*values);
    if (samples && samples->values.size() != expected_length) {
        raise(PyExc_ValueError, "The samples and the index of the signal differ in length.");
    }
    return samples;
}

// The samples of a pandas Series as a contiguous 1-D array of Python
// objects (missing values as pandas shows them: NaN, None, NaT, NA).
struct ObjectSamples {
    py::array owner;
    std::span<PyObject* const> values;
};

inline ObjectSamples object_samples(py::handle series, std::size_t expected_length) {
    py::object builtins_object = py::module_::import("builtins").attr("object");
    py::object numpy = py::module_::import("numpy");
    py::object values = series.attr("to_numpy")(py::arg("dtype") = builtins_object);
    values = numpy.attr("ascontiguousarray")(values, py::arg("dtype") = builtins_object);
    py::array array = checked_array(values);
    if (array.ndim() != 1 || array.dtype().kind() != 'O') {
        raise(PyExc_TypeError, "The samples of the signal cannot be read as objects.");
    }
    if (static_cast<std::size_t>(array.shape(0)) != expected_length) {
        raise(PyExc_ValueError, "The samples and the index of the signal differ in length.");
    }
    const auto* data = static_cast<PyObject* const*>(array.data());
    return ObjectSamples{array, {data, static_cast<std::size_t>(array.shape(0))}};
}

// The int64 ticks of a time index (timedelta64 or time-zone-free
// datetime64, any unit), without a copy; `dtype` is the index's own dtype.
// NaT reads as the smallest int64. Nothing for any other index.
struct TimeTicks {
    py::array owner;
    py::dtype dtype;
    std::span<const std::int64_t> ticks;
};

inline std::optional<TimeTicks> time_ticks(py::handle index) {
    std::optional<py::array> values = numpy_values(index);
    if (!values) return std::nullopt;
    const py::dtype dtype = values->dtype();
    if ((dtype.kind() != 'm' && dtype.kind() != 'M') || dtype.itemsize() != 8) return std::nullopt;
    py::array array = *values;
    if (!is_contiguous_native(array)) {
        array = checked_array(
            array.attr("astype")(dtype.attr("newbyteorder")("="), py::arg("order") = "C"));
        if (array.ndim() != 1 || array.shape(0) != values->shape(0)) return std::nullopt;
    }
    const auto* data = static_cast<const std::int64_t*>(array.data());
    return TimeTicks{array, array.dtype(), {data, static_cast<std::size_t>(array.shape(0))}};
}

// The nanoseconds of a TimedeltaIndex (other units converted by pandas,
// which refuses values that do not fit). TypeError for any other index.
inline TimeTicks timedelta_nanoseconds(py::handle index) {
    std::optional<py::array> values = numpy_values(index);
    if (!values || values->dtype().kind() != 'm') {
        raise(PyExc_TypeError, "The signal's index should be a TimedeltaIndex.");
    }
    py::object in_ns = py::reinterpret_borrow<py::object>(index);
    if (!py::dtype("m8[ns]").equal(values->dtype())) in_ns = index.attr("as_unit")("ns");
    std::optional<TimeTicks> ticks = time_ticks(in_ns);
    if (!ticks || !py::dtype("m8[ns]").equal(ticks->dtype)) {
        raise(PyExc_TypeError, "The signal's index should be a TimedeltaIndex.");
    }
    return *ticks;
}

// A new, zero-filled numpy array of `length` bools, and its bytes.
struct BoolArray {
    py::array array;
    std::span<std::uint8_t> bytes;
};

inline BoolArray new_bool_array(std::size_t length) {
    py::array_t<bool> array(static_cast<py::ssize_t>(length));
    auto* data = reinterpret_cast<std::uint8_t*>(array.mutable_data());
    std::span<std::uint8_t> bytes(data, length);
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return BoolArray{std::move(array), bytes};
}

// A new numpy array of `length` 8-byte values of `dtype` (a time dtype), and
// its int64 ticks to fill.
struct TickArray {
    py::array array;
    std::span<std::int64_t> ticks;
};

inline TickArray new_tick_array(const py::dtype& dtype, std::size_t length) {
    if (dtype.itemsize() != 8) raise(PyExc_TypeError, "Time values should be 8 bytes wide.");
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(length)};
    py::array array(dtype, shape);
    auto* data = static_cast<std::int64_t*>(array.mutable_data());
    return TickArray{std::move(array), {data, length}};
}

// A pandas TimedeltaIndex or DatetimeIndex (time-zone free) named `name`
// over `values`, a new 1-D array of a time dtype that nothing else holds.
// The public constructors check and convert such values once more, which
// costs as much as a small search; pandas' own internal constructors take
// them as they are. Where this pandas lacks those, the public constructor
// builds the index, without a copy.
inline py::object time_index_over(py::handle pandas, const py::array& values, py::handle name) {
    const bool spans = values.dtype().kind() == 'm';
    py::object index_class = pandas.attr(spans ? "TimedeltaIndex" : "DatetimeIndex");
    py::object arrays = getattr_or_null(pandas, interned("arrays"));
    py::object array_class =
        arrays ? getattr_or_null(arrays, interned(spans ? "TimedeltaArray" : "DatetimeArray"))
               : py::object();
    py::object wrap_values =
        array_class ? getattr_or_null(array_class, interned("_simple_new")) : py::object();
    py::object wrap_index = getattr_or_null(index_class, interned("_simple_new"));
    if (!wrap_values || !wrap_index) {
        return index_class(values, py::arg("name") = name, py::arg("copy") = false);
    }
    py::object array = wrap_values(values, py::arg("dtype") = values.dtype());
    return wrap_index(array, py::arg("name") = name);
}

}  // namespace pyglue
