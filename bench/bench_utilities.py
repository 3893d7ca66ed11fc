"""Utilities against plain-Python versions of the same behaviour.

- Stream logger: one write of a 100-byte line (echo to the console stream,
  here the null device, and one open/append/close of the log file) by
  StdOutLogger, beside a plain-Python class that does the same. Target:
  native / Python <= 1.0.
- IPv4 check: is_dotquad_valid over 100k mixed addresses (valid, out of
  range, malformed, None and empty), beside a plain-Python function of the
  same rule (a regular expression match, then the range test). Target:
  native / Python <= 0.5.

Both are measured in the same run; best of several repeats.

Run: .venv/bin/python bench/bench_utilities.py [--quick]
"""
import io
import os
import random
import re
import sys
import tempfile
import timeit

from korvane.utilities.dotquad import is_dotquad_valid
from korvane.utilities.loggers import StdOutLogger

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


# --------------------------------------------------------------------------
# Plain-Python equivalents


class PyStdOutLogger:
    def __init__(self, filename="default.log"):
        self.out_stream = sys.__stdout__
        self.log = filename

    def write_to_log(self, data):
        with io.open(self.log, "a", encoding="utf-8") as log_file:
            log_file.write(data)

    def flush(self):
        pass

    def write(self, message):
        if isinstance(message, bytes):
            message = message.decode("utf-8")
        if not hasattr(sys, "frozen") and not sys.executable.endswith("pythonw.exe"):
            self.out_stream.write(message)
        self.write_to_log(message)


def py_is_dotquad_valid(dotquad):
    if dotquad is not None and type(dotquad) is not str:
        raise TypeError("Argument 'dotquad' has incorrect type (expected str, got {})".format(
            type(dotquad).__name__))
    if not dotquad:
        return False
    match = re.match(r"^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$", dotquad)
    if not match:
        return match
    for number in map(int, dotquad.split(".")):
        if not 0 <= number < 256:
            return False
    return True


# --------------------------------------------------------------------------


def best(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=REPEAT)) / number


def bench_logger():
    line = ("x" * 99) + "\n"
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as null:
        native = StdOutLogger(os.path.join(folder, "native.log"))
        python = PyStdOutLogger(os.path.join(folder, "python.log"))
        native.out_stream = python.out_stream = null
        number = 2000 if QUICK else 20000
        t_native = best(lambda: native.write(line), number)
        t_python = best(lambda: python.write(line), number)
        assert os.path.getsize(native.log) == os.path.getsize(python.log)
    print(f"logger write, 100-byte line: native {t_native * 1e6:8.2f} us   python {t_python * 1e6:8.2f} us"
          f"   native/python {t_native / t_python:5.2f}  (target <= 1.0)")


def addresses(count):
    rng = random.Random(7)
    made = []
    for i in range(count):
        kind = i % 10
        if kind < 5:
            made.append(".".join(str(rng.randrange(256)) for _ in range(4)))
        elif kind == 5:
            made.append(".".join(str(rng.randrange(256, 1000)) for _ in range(4)))
        elif kind == 6:
            made.append(".".join(str(rng.randrange(256)) for _ in range(rng.choice((3, 5)))))
        elif kind == 7:
            made.append("host-{}.example".format(i))
        elif kind == 8:
            made.append(" {}.{}.{}.{}".format(*(rng.randrange(256) for _ in range(4))))
        else:
            made.append(rng.choice((None, "")))
    return made


def bench_dotquad():
    texts = addresses(100_000)
    assert [is_dotquad_valid(t) for t in texts] == [py_is_dotquad_valid(t) for t in texts]
    number = 1 if QUICK else 3
    t_native = best(lambda: [is_dotquad_valid(t) for t in texts], number)
    t_python = best(lambda: [py_is_dotquad_valid(t) for t in texts], number)
    print(f"IPv4 check, 100k addresses:  native {t_native * 1e3:8.2f} ms   python {t_python * 1e3:8.2f} ms"
          f"   native/python {t_native / t_python:5.2f}  (target <= 0.5)")


if __name__ == "__main__":
    bench_logger()
    bench_dotquad()
