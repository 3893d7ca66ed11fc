// korvane.utilities.bits: testing, setting, clearing and toggling single bits
// of an integer, and splitting integers into 32-bit words or n-bit chunks.
//
// Every operation goes through the interpreter's number protocol, so any
// object with the operators used is accepted and a result has the type those
// operators give. Exact integers that fit in 64 bits are split by the core.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bits.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/functions.hpp"
#include "pyglue/objects.hpp"

namespace py = pybind11;
using pyglue::Declaration;

namespace {

py::object number(long long value) { return pyglue::steal(PyLong_FromLongLong(value)); }
py::object unsigned_number(unsigned long long value) {
    return pyglue::steal(PyLong_FromUnsignedLongLong(value));
}

bool less_than(py::handle a, py::handle b) { return pyglue::compare(a, b, Py_LT); }
bool at_most(py::handle a, py::handle b) { return pyglue::compare(a, b, Py_LE); }

// 1 << offset, the mask of one bit (ValueError for a negative offset,
// TypeError for one that is not an integer).
py::object bit_mask(py::handle offset) {
    static py::handle one = number(1).release();
    return pyglue::steal(PyNumber_Lshift(one.ptr(), offset.ptr()));
}

// An int of a subclass of int as a plain int, read from its digits once
// (every arithmetic operation on a subclass instance would copy it again);
// anything else as it is.
py::object plain_int(py::handle obj) {
    if (!PyLong_Check(obj.ptr()) || PyLong_CheckExact(obj.ptr())) {
        return py::reinterpret_borrow<py::object>(obj);
    }
    return pyglue::steal(PyNumber_Index(obj.ptr()));
}

// An exact int that fits in a long long, or nothing.
bool as_int64(py::handle obj, long long& value) {
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// ---------------------------------------------------------------------------
// Single bits

py::object test_bit(py::handle int_type, py::handle offset) {
    return pyglue::steal(PyNumber_And(int_type.ptr(), bit_mask(offset).ptr()));
}

py::object set_bit(py::handle int_type, py::handle offset) {
    return pyglue::steal(PyNumber_Or(int_type.ptr(), bit_mask(offset).ptr()));
}

py::object clear_bit(py::handle int_type, py::handle offset) {
    py::object inverted = pyglue::steal(PyNumber_Invert(bit_mask(offset).ptr()));
    return pyglue::steal(PyNumber_And(int_type.ptr(), inverted.ptr()));
}

py::object toggle_bit(py::handle int_type, py::handle offset) {
    return pyglue::steal(PyNumber_Xor(int_type.ptr(), bit_mask(offset).ptr()));
}

// ---------------------------------------------------------------------------
// split_int64

py::tuple split_int64(py::handle int64) {
    long long value = 0;
    if (as_int64(int64, value)) {
        const korvane::core::Int64Halves halves = korvane::core::split_int64(value);
        return py::make_tuple(unsigned_number(halves.high), unsigned_number(halves.low));
    }
    static py::handle word_span = unsigned_number(4294967296ULL).release();
    py::object low = pyglue::steal(PyNumber_Remainder(int64.ptr(), word_span.ptr()));
    low = pyglue::steal(PyNumber_Absolute(pyglue::steal(PyNumber_Long(low.ptr())).ptr()));
    py::object high = pyglue::steal(PyNumber_FloorDivide(int64.ptr(), word_span.ptr()));
    high = pyglue::steal(PyNumber_Absolute(pyglue::steal(PyNumber_Long(high.ptr())).ptr()));
    return py::make_tuple(high, low);
}

// ---------------------------------------------------------------------------
// split_int

// The little-endian bytes of a non-negative exact int, `size` bytes long
// (int.to_bytes; the value must fit).
py::bytes bytes_of(py::handle value, long long size) {
    static py::handle name_to_bytes = pyglue::interned("to_bytes");
    static py::handle little = pyglue::interned("little");
    py::object count = number(size);
    py::object data = pyglue::call_method(value, name_to_bytes, count, little);
    return py::reinterpret_borrow<py::bytes>(data);
}

std::span<const std::uint8_t> bytes_span(const py::bytes& data) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

// A width above the widest split is refused before any arithmetic is done
// with it: the number of parts comes from it, and with it the time taken.
void check_split_width(py::handle width) {
    if (PyFloat_Check(width.ptr()) && std::isnan(PyFloat_AS_DOUBLE(width.ptr()))) {
        pyglue::raise(PyExc_ValueError,
                      py::str("split_int(): max_num_of_bits must be a number of bits, got {!r}")
                          .format(width));
    }
    static py::handle widest = number(korvane::core::kMaxSplitBits).release();
    if (!at_most(width, widest)) {
        pyglue::raise(
            PyExc_OverflowError,
            py::str("split_int(): max_num_of_bits must be at most {} ({} parts of 32 "
                    "bits), got {!r}")
                .format(korvane::core::kMaxSplitBits, korvane::core::kMaxSplitWords, width));
    }
}

py::list split_int(py::handle given, py::handle max_num_of_bits) {
    static py::handle thirty_two = number(32).release();
    if (at_most(max_num_of_bits, thirty_two)) {
        py::list single;
        single.append(given);
        return single;
    }
    check_split_width(max_num_of_bits);
    const py::object int_num = plain_int(given);
    // Number of parts: the smallest n with 32 * n >= width.
    py::object quotient =
        pyglue::steal(PyNumber_TrueDivide(max_num_of_bits.ptr(), thirty_two.ptr()));
    py::object parts = pyglue::steal(PyNumber_Long(quotient.ptr()));
    py::object remainder =
        pyglue::steal(PyNumber_Remainder(max_num_of_bits.ptr(), thirty_two.ptr()));
    if (PyFloat_Check(remainder.ptr())) {
        // A whole width given as a float (48.0) splits as the integer would.
        py::object whole = pyglue::steal(PyNumber_Long(remainder.ptr()));
        if (pyglue::compare(whole, remainder, Py_EQ)) remainder = whole;
    }
    static py::handle zero = number(0).release();
    const bool partial_top = less_than(zero, remainder);
    if (partial_top) parts = pyglue::steal(PyNumber_Add(parts.ptr(), number(1).ptr()));

    const long long count = PyLong_AsLongLong(parts.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A number type whose comparison and division disagree must not slip
    // past the width check.
    if (count < 1 || count > korvane::core::kMaxSplitWords) {
        pyglue::raise(PyExc_OverflowError,
                      py::str("split_int(): max_num_of_bits {!r} gives {} parts of 32 bits; at "
                              "most {} can be made")
                          .format(max_num_of_bits, count, korvane::core::kMaxSplitWords));
    }

    long long value = 0;
    long long remainder_bits = 0;
    if (PyLong_CheckExact(int_num.ptr()) && (!partial_top || as_int64(remainder, remainder_bits))) {
        const unsigned top_bits = partial_top ? static_cast<unsigned>(remainder_bits) : 32u;
        std::vector<std::uint32_t> split;
        if (as_int64(int_num, value)) {
            split = korvane::core::split_words(value, static_cast<unsigned>(count), top_bits);
        } else {
            // Wider than 64 bits: the low 32 * count bits of the two's-complement
            // pattern, taken in one pass instead of one shift per word.
            py::object low_mask = pyglue::steal(
                PyNumber_Subtract(bit_mask(number(32 * count)).ptr(), number(1).ptr()));
            py::object low_bits = pyglue::steal(PyNumber_And(int_num.ptr(), low_mask.ptr()));
            const py::bytes pattern = bytes_of(low_bits, 4 * count);
            split = korvane::core::words_of_bytes(bytes_span(pattern), static_cast<unsigned>(count),
                                                  top_bits);
        }
        py::list words(static_cast<py::ssize_t>(split.size()));
        for (std::size_t i = 0; i < split.size(); ++i) {
            words[i] = unsigned_number(split[i]);
        }
        return words;
    }

    // Generic path: the words from the highest to the lowest, then reversed;
    // the highest keeps only the bits left above the full words.
    static py::handle word_mask = unsigned_number(0xFFFFFFFFULL).release();
    py::list words;
    for (long long k = count - 1; k >= 0; --k) {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        py::object shifted = pyglue::steal(PyNumber_Rshift(int_num.ptr(), number(32 * k).ptr()));
        py::object mask = py::reinterpret_borrow<py::object>(word_mask);
        if (k == count - 1 && partial_top) {
            mask = pyglue::steal(PyNumber_Subtract(bit_mask(remainder).ptr(), number(1).ptr()));
        }
        words.append(pyglue::steal(PyNumber_And(shifted.ptr(), mask.ptr())));
    }
    if (PyList_Reverse(words.ptr()) < 0) throw py::error_already_set();
    return words;
}

// ---------------------------------------------------------------------------
// split_bits

// The `n`-bit chunks of a positive plain int, most significant first, in
// one pass over its bytes; a chunk as wide as the value is the value.
py::list split_int_bits(const py::object& value, const py::object& n) {
    static py::handle name_bit_length = pyglue::interned("bit_length");
    const py::object bit_length = pyglue::call_method(value, name_bit_length);
    py::list chunks;
    if (at_most(bit_length, n)) {
        chunks.append(value);
        return chunks;
    }
    // n is now below the width, so both fit in 64 bits.
    const auto width = bit_length.cast<std::uint64_t>();
    const auto bits = n.cast<std::uint64_t>();
    if (width <= 64) {
        const unsigned long long raw = PyLong_AsUnsignedLongLong(value.ptr());
        if (raw == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        for (std::uint64_t chunk : korvane::core::split_bits(raw, static_cast<unsigned>(bits))) {
            chunks.append(unsigned_number(chunk));
        }
        return chunks;
    }
    const py::bytes pattern = bytes_of(value, static_cast<long long>((width + 7) / 8));
    const std::span<const std::uint8_t> data = bytes_span(pattern);
    if (bits <= 64) {
        for (std::uint64_t chunk : korvane::core::split_bits(data, static_cast<unsigned>(bits))) {
            chunks.append(unsigned_number(chunk));
        }
        return chunks;
    }
    const std::uint64_t count = (width + bits - 1) / bits;
    std::vector<std::uint8_t> field((std::min(bits, width) + 7) / 8);
    for (std::uint64_t k = count; k-- > 0;) {
        const std::uint64_t taken = std::min(bits, width - k * bits);
        korvane::core::copy_bits(data, k * bits, taken, field);
        chunks.append(pyglue::steal(
            _PyLong_FromByteArray(field.data(), (taken + 7) / 8, /*little_endian=*/1,
                                  /*is_signed=*/0)));
    }
    return chunks;
}

[[noreturn]] void refuse_negative_value(py::handle value) {
    pyglue::raise(PyExc_ValueError,
                  py::str("split_bits(): value must not be negative, got {!r}").format(value));
}

py::list split_bits(py::handle value, py::handle n) {
    static py::handle zero = number(0).release();
    if (PyLong_Check(n.ptr()) && less_than(n, zero)) {
        pyglue::raise(PyExc_ValueError,
                      py::str("split_bits(): n must be at least 1, got {!r}").format(n));
    }
    // Ints (of any subclass) are split from their bytes: no mask as wide as n
    // is made, and no shift per chunk, whose time grows with the square of
    // the width.
    if (PyLong_Check(value.ptr()) && PyLong_Check(n.ptr()) && less_than(zero, n)) {
        const py::object plain = plain_int(value);
        if (less_than(plain, zero)) {
            refuse_negative_value(value);
        }
        if (!pyglue::truthy(plain)) return py::list();
        return split_int_bits(plain, plain_int(n));
    }
    py::object mask = pyglue::steal(PyNumber_Subtract(bit_mask(n).ptr(), number(1).ptr()));
    py::list chunks;
    if (!pyglue::truthy(value)) return chunks;
    // Shifting right by 0 bits, or a negative value by any count, never
    // reaches zero.
    if (!pyglue::truthy(mask)) {
        pyglue::raise(
            PyExc_ValueError,
            py::str("split_bits(): n must be at least 1 to split a non-zero value, got {!r}")
                .format(n));
    }
    if (less_than(value, zero)) {
        refuse_negative_value(value);
    }
    py::object rest = py::reinterpret_borrow<py::object>(value);
    while (pyglue::truthy(rest)) {
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        chunks.append(pyglue::steal(PyNumber_And(rest.ptr(), mask.ptr())));
        rest = pyglue::steal(PyNumber_Rshift(rest.ptr(), n.ptr()));
    }
    if (PyList_Reverse(chunks.ptr()) < 0) throw py::error_already_set();
    return chunks;
}

constexpr const char* kSplitInt64Doc = R"(Splits one int64 number to two int32 numbers.

Args:
    int64 (int): number to split

Returns:
    tuple: (high part, low part) of the number
)";

constexpr const char* kSplitIntDoc = R"(Converts an integer to a list of 32-bit numbers.

A 48-bit number, for example, gives two 32-bit numbers.

Args:
    int_num (int): number to convert
    max_num_of_bits (int): width of the number in bits; decides how many
        32-bit numbers are produced

Returns:
    list: the 32-bit numbers, from the low to the high parts
)";

constexpr const char* kSplitBitsDoc = R"(Splits value into a list of n-bit integers.

Args:
    value (int): number to split, zero or positive
    n (int): width of each part in bits, at least 1

Returns:
    list: the n-bit parts, the most significant first

Raises:
    ValueError: value is negative, or n is 0 while value is not 0; n is negative
)";

}  // namespace

PYBIND11_MODULE(bits, m) {
    m.doc() = "Bit tests and changes, and splitting of integers into words and bit chunks.";
    pyglue::def_function(
        m,
        Declaration{
            .name = "test_bit",
            .parameters = {"int_type", "offset"},
            .doc = "testBit() returns a nonzero result, 2**offset, if the bit at 'offset' is one."},
        &test_bit);
    pyglue::def_function(
        m,
        Declaration{.name = "set_bit",
                    .parameters = {"int_type", "offset"},
                    .doc = "setBit() returns an integer with the bit at 'offset' set to 1."},
        &set_bit);
    pyglue::def_function(
        m,
        Declaration{.name = "clear_bit",
                    .parameters = {"int_type", "offset"},
                    .doc = "clearBit() returns an integer with the bit at 'offset' cleared."},
        &clear_bit);
    pyglue::def_function(m,
                         Declaration{.name = "toggle_bit",
                                     .parameters = {"int_type", "offset"},
                                     .doc = "toggleBit() returns an integer with the bit at "
                                            "'offset' inverted,\n0 -> 1 and 1 -> 0."},
                         &toggle_bit);
    pyglue::def_function(
        m, Declaration{.name = "split_int64", .parameters = {"int64"}, .doc = kSplitInt64Doc},
        &split_int64);
    pyglue::def_function(
        m,
        Declaration{
            .name = "split_int", .parameters = {"int_num", "max_num_of_bits"}, .doc = kSplitIntDoc},
        &split_int);
    pyglue::def_function(
        m, Declaration{.name = "split_bits", .parameters = {"value", "n"}, .doc = kSplitBitsDoc},
        &split_bits);
}
