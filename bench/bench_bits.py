"""Bit splitting of wide values: the cases that once took time growing with
the square of the width, beside the baseline each must keep up with.

- split_int of an int subclass against the plain int of the same value
  (2^17 words). Target: subclass / plain <= 2.
- split_bits into 65-bit chunks against 64-bit chunks of the same value
  (4 Mibit). Target: n=65 / n=64 <= 3 (wide chunks are made from bytes,
  chunks up to 64 bits from machine words).
- split_bits(5, 2**40): no mask as wide as n. Target: under a millisecond.

All are measured in the same run; best of several repeats.

Run: .venv/bin/python bench/bench_bits.py [--quick]
"""
import sys
import timeit

from korvane.utilities.bits import split_bits, split_int

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


class Int(int):
    pass


def best(statement):
    return min(timeit.repeat(statement, number=1, repeat=REPEAT))


def report(name, slow, base, target):
    ratio = slow / base
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"{name:<44} {slow * 1e3:9.2f} ms  baseline {base * 1e3:9.2f} ms  "
          f"ratio {ratio:5.2f} (target <= {target}) {verdict}")


def main():
    words = 2**17
    value = (1 << (32 * words - 1)) | (3 ** 1000)
    subclass = Int(value)
    report(f"split_int, int subclass, {words} words",
           best(lambda: split_int(subclass, 32 * words)),
           best(lambda: split_int(value, 32 * words)), 2)

    bits = 2**22
    wide = (1 << (bits - 1)) | (3 ** 1000)
    report(f"split_bits, n=65 against n=64, {bits} bits",
           best(lambda: split_bits(wide, 65)), best(lambda: split_bits(wide, 64)), 3)

    huge_n = best(lambda: split_bits(5, 2**40))
    print(f"{'split_bits(5, 2**40)':<44} {huge_n * 1e3:9.3f} ms  "
          f"{'ok' if huge_n < 1e-3 else 'ABOVE TARGET'}")


if __name__ == "__main__":
    main()
