import subprocess
import sys

import numpy as np
import pytest

from korvane.utilities.bits import (
    clear_bit, set_bit, split_bits, split_int, split_int64, test_bit as bit_test, toggle_bit,
)


def test_docstrings():
    assert bit_test.__doc__ == "testBit() returns a nonzero result, 2**offset, if the bit at 'offset' is one."
    assert toggle_bit.__doc__ == "toggleBit() returns an integer with the bit at 'offset' inverted,\n0 -> 1 and 1 -> 0."


@pytest.mark.parametrize("func, value, offset, expected", [
    (bit_test, 5, 0, 1), (bit_test, 5, 1, 0), (bit_test, 5, 2, 4), (bit_test, -1, 100, 2**100),
    (set_bit, 0, 3, 8), (set_bit, 1, 64, 2**64 + 1), (set_bit, 8, 3, 8),
    (clear_bit, 15, 0, 14), (clear_bit, -1, 0, -2), (clear_bit, 2**70, 70, 0),
    (toggle_bit, 0, 3, 8), (toggle_bit, 8, 3, 0), (toggle_bit, -1, 1, -3),
], ids=lambda v: getattr(v, "__name__", repr(v)))
def test_single_bit_operations(func, value, offset, expected):
    assert func(value, offset) == expected
    assert func(int_type=value, offset=offset) == expected


def test_single_bit_operations_keep_the_operand_type():
    result = set_bit(np.int64(1), 3)
    assert result == 9 and isinstance(result, np.integer)


@pytest.mark.parametrize("func", [bit_test, set_bit, clear_bit, toggle_bit], ids=lambda f: f.__name__)
@pytest.mark.parametrize("offset, error", [(-1, ValueError), (1.5, TypeError)], ids=["negative", "float"])
def test_single_bit_bad_offsets(func, offset, error):
    with pytest.raises(error):
        func(5, offset)


def test_single_bit_operation_without_the_operator():
    with pytest.raises(TypeError):
        set_bit("5", 1)


@pytest.mark.parametrize("value, expected", [
    (3 * 2**32 + 7, (3, 7)), (0, (0, 0)), (-1, (1, 4294967295)), (2**64, (4294967296, 0)),
    (-4294967296, (1, 0)), (-(2**32 + 1), (2, 4294967295)), (2**64 - 1, (4294967295, 4294967295)),
    (2**100 + 5, (2**68, 5)), (2.5, (0, 2)), (True, (0, 1)), (np.int64(3 * 2**32 + 7), (3, 7)),
], ids=repr)
def test_split_int64(value, expected):
    high, low = split_int64(value)
    assert (high, low) == expected
    assert type(high) is int and type(low) is int


def test_split_int64_needs_a_number():
    with pytest.raises(TypeError):
        split_int64("12")


@pytest.mark.parametrize("value", [12, 2**80, -7, "text", None], ids=repr)
@pytest.mark.parametrize("width", [32, 0, -5, 16], ids=repr)
def test_split_int_up_to_32_bits_returns_the_value_itself(value, width):
    result = split_int(value, width)
    assert result == [value] and result[0] is value


@pytest.mark.parametrize("value, width, expected", [
    (3 * 2**32 + 7, 64, [7, 3]),
    (5 * 2**64 + 6 * 2**32 + 7, 96, [7, 6, 5]),
    (-1, 64, [4294967295, 4294967295]),
    (2**64 + 5, 64, [5, 0]),
    (7, 96, [7, 0, 0]),
    (-2, 96, [4294967294, 4294967295, 4294967295]),
    (2**200 + 2**100 + 1, 128, [1, 0, 0, 16]),
    # A width that is not a multiple of 32: the top part keeps only the bits
    # left above the full words.
    (0x123456789ABC, 48, [0x56789ABC, 0x1234]),
    (0xFF123456789ABC, 48, [0x56789ABC, 0x1234]),
    (-1, 36, [4294967295, 15]),
    (-1, 33, [4294967295, 1]),
    (2**90 - 1, 70, [4294967295, 4294967295, 63]),
    (0x123456789ABC, 48.0, [0x56789ABC, 0x1234]),
    (3 * 2**32 + 7, 64.0, [7, 3]),
], ids=lambda v: hex(v) if isinstance(v, int) and v > 1000 else repr(v))
def test_split_int_above_32_bits(value, width, expected):
    assert split_int(value, width) == expected
    assert split_int(int_num=value, max_num_of_bits=width) == expected


def test_split_int_of_numpy_integers_splits_through_their_operators():
    assert split_int(np.int64(3 * 2**32 + 7), 64) == [7, 3]


@pytest.mark.parametrize("value, n, expected", [
    (0x1234, 4, [1, 2, 3, 4]), (0x0102, 4, [1, 0, 2]), (255, 8, [255]), (256, 8, [1, 0]),
    (0, 8, []), (0, 0, []), (5, 1, [1, 0, 1]), (2**64 - 1, 64, [2**64 - 1]), (2**64, 64, [1, 0]),
    (2**130 + 3, 65, [1, 0, 3]), (12345, 200, [12345]), (np.int64(0x1234), 4, [1, 2, 3, 4]),
], ids=repr)
def test_split_bits(value, n, expected):
    assert split_bits(value, n) == expected


@pytest.mark.parametrize("value, n, text", [
    (-1, 4, "value must not be negative, got -1"),
    (-256, 8, "value must not be negative, got -256"),
    (5, 0, "n must be at least 1 to split a non-zero value, got 0"),
    (5, -1, "n must be at least 1, got -1"),
    (0, -1, "n must be at least 1, got -1"),
], ids=["minus-one", "negative", "zero-width", "negative-width", "zero-value-negative-width"])
def test_split_bits_refuses_what_would_never_end(value, n, text):
    with pytest.raises(ValueError, match=text):
        split_bits(value, n)


def test_split_bits_needs_an_integer_width():
    with pytest.raises(TypeError):
        split_bits(5, 1.5)


# Widths whose part count cannot be made. Before they were refused, 2**63 and
# 1e20 looped for ever without seeing Ctrl+C and 2**64 overflowed a signed
# multiplication, so the cases run in a child process with a timeout.
UNSPLITTABLE = [
    ("2**64", "OverflowError"), ("2**63", "OverflowError"), ("1e20", "OverflowError"),
    ("float('inf')", "OverflowError"), ("2**25 + 1", "OverflowError"), ("float('nan')", "ValueError"),
]

_REFUSALS = """
from korvane.utilities.bits import split_int
for width in [{widths}]:
    try:
        split_int(1, width)
    except Exception as error:
        print(type(error).__name__, error)
    else:
        print("no error")
"""


def test_split_int_refuses_widths_it_cannot_split_at_once():
    code = _REFUSALS.format(widths=", ".join(width for width, _ in UNSPLITTABLE))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert [line.split()[0] for line in lines] == [error for _, error in UNSPLITTABLE]
    assert "max_num_of_bits must be at most 33554432 (1048576 parts of 32 bits), got 18446744073709551616" in lines[0]
    assert "max_num_of_bits must be a number of bits, got nan" in lines[-1]


def test_split_int_at_the_widest_width():
    words = split_int(-1, 2**25)
    assert len(words) == 2**20 and set(words) == {4294967295}
    assert split_int(2**(2**25) + 2**40 + 9, 2**25 - 16)[:2] == [9, 2**8]
    assert split_int(2**(2**25) - 1, 2**25 - 16)[-1] == 0xFFFF


# Values far wider than 64 bits are split in one pass; splitting them with one
# shift per part took hours for a value of ten million bits.
_WIDE = """
from korvane.utilities.bits import split_bits, split_int
chunks = split_bits(2**10_000_000 + 5, 1)
print(len(chunks), chunks[:2], chunks[-3:])
words = split_int(2**(2**25 - 1) + 7, 2**25)
print(len(words), words[0], words[-1])
"""


def test_wide_values_split_in_one_pass():
    run = subprocess.run([sys.executable, "-c", _WIDE], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["10000001 [1, 0] [1, 0, 1]", "1048576 7 2147483648"]


@pytest.mark.parametrize("bits", [65, 100, 777], ids=repr)
@pytest.mark.parametrize("n", [1, 7, 32, 63, 64], ids=repr)
def test_split_bits_of_wide_values_agrees_with_shifting(bits, n):
    value = int("9" * (bits * 3 // 10 + 1)) % (1 << bits) | (1 << (bits - 1))
    expected, rest = [], value
    while rest:
        expected.append(rest & ((1 << n) - 1))
        rest >>= n
    assert split_bits(value, n) == expected[::-1]


class Int(int):
    """An int subclass: split as the plain int of the same value."""


def oracle_split_int(value, width):
    parts = -(-width // 32)
    words = [(value >> (32 * k)) & 0xFFFFFFFF for k in range(parts)]
    if width % 32:
        words[-1] &= (1 << (width % 32)) - 1
    return words


def oracle_split_bits(value, n):
    chunks = []
    while value:
        chunks.append(value & ((1 << n) - 1))
        value >>= n
    return chunks[::-1]


WIDE = (3 ** 400) | (1 << 700)  # 701 bits, no long runs of equal bits


@pytest.mark.parametrize("value", [WIDE, -WIDE, 2**64 + 5, 7, -1, 0], ids=repr)
@pytest.mark.parametrize("width", [33, 64, 96, 700, 701, 736, 1000], ids=repr)
@pytest.mark.parametrize("kind", [int, Int], ids=["int", "subclass"])
def test_split_int_agrees_with_shifting(value, width, kind):
    result = split_int(kind(value), width)
    assert result == oracle_split_int(value, width)
    assert all(type(word) is int for word in result)


@pytest.mark.parametrize("value", [WIDE, 2**64 + 5, 2**130 + 3, 5, 1], ids=repr)
@pytest.mark.parametrize("n", [1, 8, 64, 65, 72, 100, 129, 350, 700, 701, 2**33, 2**40, 2**70], ids=repr)
@pytest.mark.parametrize("kind", [int, Int], ids=["int", "subclass"])
def test_split_bits_agrees_with_shifting(value, n, kind):
    expected = oracle_split_bits(value, n) if n < 2**20 else [value]
    result = split_bits(kind(value), n)
    assert result == expected
    assert all(type(chunk) is int for chunk in result)


def test_split_bits_with_a_width_beyond_the_value_makes_no_mask_of_that_width():
    assert split_bits(5, 2**40) == [5]
    assert split_bits(Int(2**100), 2**62) == [2**100]
    assert split_bits(True, 2**40) == [1] and split_bits(True, True) == [1]


# Splitting took time growing with the square of the width for an int
# subclass (one shift of the whole value per word or chunk) and for chunks
# wider than 64 bits: minutes at these sizes, where one pass over the bytes
# takes well under a second. The child process bounds the time.
_LINEAR = """
from korvane.utilities.bits import split_bits, split_int

class Int(int):
    pass

value = (1 << (2**25 - 1)) | (3 ** 1000)
words = split_int(Int(value), 2**25)
print(len(words), words[-1] == 2**31, words[0] == (3 ** 1000) & 0xFFFFFFFF)
chunks = split_bits(value, 65)
print(len(chunks), chunks[-1] == (3 ** 1000) & (2**65 - 1))
chunks = split_bits(Int(value), 64)
print(len(chunks), chunks[-1] == (3 ** 1000) & (2**64 - 1))
"""


def test_wide_splits_of_subclasses_and_wide_chunks_take_one_pass():
    run = subprocess.run([sys.executable, "-c", _LINEAR], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["1048576 True True", "516223 True", "524288 True"]
