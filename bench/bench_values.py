"""Value types against plain-Python classes of the same behaviour.

Measures construction, str() and + of Durspan, AliasFloat and Phasor, and the
compact time-span text over 100k spans, each beside an equivalent class
written in Python below, in the same run. Prints time per call and the ratio
native / Python (target: <= 1.0).

Run: .venv/bin/python bench/bench_values.py [--quick]
"""
import abc
import logging
import sys
import timeit
import warnings

import numpy as np
import pandas

# pandas' own operators, taken before loading korvane patches them.
PANDAS_ADD = pandas.Timedelta.__add__
PANDAS_RADD = pandas.Timedelta.__radd__

from korvane.types.alias import AliasFloat  # noqa: E402
from korvane.types.durspan import Durspan, new_td_repr  # noqa: E402
from korvane.types.phasors import Phasor  # noqa: E402
from korvane.utils import generic_op  # noqa: E402


# --------------------------------------------------------------------------
# Plain-Python equivalents


def py_sizeof_fmt(num):
    min_decimal = 0.01
    sign = "-" if num < 0 else ""
    num = abs(num)
    if num == 0:
        return "0.00"
    if num >= min_decimal:
        for prefix in ("", "k", "M"):
            if abs(num) < 1000.0:
                return sign + format(num, ".2f") + prefix
            num = num / 1000.0
        return sign + format(num, ".2f") + "G"
    num = num * 1000.0
    for prefix in ("m", "u"):
        if abs(num) > min_decimal:
            return sign + format(num, ".2f") + prefix
        num = num * 1000.0
    return sign + format(num, ".2f") + "n"


class PyHasAlias(metaclass=abc.ABCMeta):
    logger = logging.getLogger(__name__)

    def __init__(self, original_str_repr, alias):
        self.original_str_repr = original_str_repr
        if alias is not None:
            self.alias = alias

    @property
    def alias(self):
        try:
            return self._alias
        except AttributeError:
            return self._str_representation()

    @alias.setter
    def alias(self, value):
        self._alias = value

    def _str_representation(self):
        return self.original_str_repr

    def __repr__(self):
        return self.__str__()

    def has_custom_alias(self):
        return self.alias != self._str_representation()

    def __str__(self):
        if self.has_custom_alias():
            return "{} [{}]".format(self.alias, self._str_representation())
        return self._str_representation()


class PyAliasFloat(PyHasAlias, float):
    def __new__(cls, value, alias=None):
        if isinstance(value, PyAliasFloat):
            return value
        return float.__new__(cls, value)

    def __init__(self, value, alias=None):
        PyHasAlias.__init__(self, py_sizeof_fmt(value), alias)

    def alias_op(self, other, func, format_alias):
        if not isinstance(other, PyAliasFloat):
            other = PyAliasFloat(other)
        result = PyAliasFloat(func(other))
        if self.has_custom_alias() or other.has_custom_alias():
            result._alias = format_alias.format(self.alias, other.alias)
        return result

    def __add__(self, other):
        return self.alias_op(other, super(PyAliasFloat, self).__add__, "{0}+{1}")

    def __radd__(self, other):
        return self.alias_op(other, super(PyAliasFloat, self).__radd__, "{1}+{0}")


def py_new_td_repr(self, *args, **kwargs):
    if self == pandas.Timedelta.max:
        return "+inf"
    if self == pandas.Timedelta.min:
        return "-inf"
    negative = self < pandas.Timedelta(0)
    self = abs(self)
    text = ""
    for field, pattern in (("days", " {}d"), ("hours", " {}h"), ("minutes", " {}min"),
                           ("seconds", " {}s"), ("milliseconds", " {}ms"),
                           ("microseconds", " {}us"), ("nanoseconds", " {}ns")):
        value = getattr(self.components, field)
        if value > 0:
            text += pattern.format(value)
    if not text:
        text = "0s"
    text = text.lstrip().rstrip()
    return "-" + text if negative else text


def py_accept_castable(op_func, format_alias=None):
    def new_func(self, other):
        target = pandas.Timedelta if format_alias is None else PyDurspan
        if not isinstance(other, target):
            try:
                other = target(other)
            except (TypeError, ValueError):
                return NotImplemented
        result = op_func(self, other)
        if format_alias is None:
            return result
        assert isinstance(result, pandas.Timedelta)
        result = PyDurspan(result)
        try:
            if self.has_custom_alias() or other.has_custom_alias():
                result.alias = format_alias.format(self.alias, other.alias)
        except AttributeError as e:
            warnings.warn("Trying to attribute alias to non-alias type {}".format(e))
        return result
    return new_func


class PyDurspan(PyHasAlias, pandas.Timedelta):
    """The same construction steps, pandas adaptations included."""

    def __new__(cls, *args, **kwargs):
        try:
            if isinstance(args[0], cls):
                return args[0]
        except Exception:
            pass
        if args and isinstance(args[0], pandas.Timedelta):
            args = (args[0].to_timedelta64(),) + args[1:]
        if len(args) < 2 and "unit" not in kwargs and not (args and isinstance(args[0], str)):
            kwargs["unit"] = "s"
        span = pandas.Timedelta.__new__(cls, *args, **kwargs)
        if isinstance(span, pandas.Timedelta) and span.unit != "ns":
            plain = pandas.Timedelta(span.to_timedelta64()).as_unit("ns")
            span = pandas.Timedelta.__new__(cls, plain.to_timedelta64())
        return span

    def __init__(self, *args, **kwargs):
        PyHasAlias.__init__(self, py_new_td_repr(self), kwargs.get("alias"))

    # Two layers, as the native class wraps pandas' patched operator.
    __add__ = py_accept_castable(py_accept_castable(PANDAS_ADD), "{0}+{1}")
    __radd__ = py_accept_castable(py_accept_castable(PANDAS_RADD), "{1}+{0}")


class PyPhasor(PyHasAlias, complex):
    def __new__(cls, number=None, mag=None, angle=None, alias=None):
        if isinstance(number, PyPhasor):
            return number
        if number is None:
            if mag is None or angle is None:
                raise ValueError("Phasor needs at least a complex number or a mag/angle pair")
            number = mag * np.cos((angle * np.pi) / 180) + (1j * mag) * np.sin((angle * np.pi) / 180)
        return complex.__new__(cls, number)

    def __init__(self, number=None, mag=None, angle=None, alias=None):
        PyHasAlias.__init__(self, complex(self).__str__(), alias)

    @property
    def angle(self):
        return np.angle(self, deg=True)

    @property
    def mag(self):
        return abs(self)

    def _str_representation(self):
        return "{} ∠ {}°".format(py_sizeof_fmt(self.mag), py_sizeof_fmt(self.angle))

    def __add__(self, other):
        return generic_op(self, other, super(PyPhasor, self).__add__, format_alias="{0}+{1}")


# --------------------------------------------------------------------------
# Measurement


def per_call(stmt, number, repeat):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def main():
    quick = "--quick" in sys.argv
    number, repeat = (2000, 3) if quick else (20000, 5)

    nd, pd_ = Durspan(1.5, alias="t"), PyDurspan(1.5, alias="t")
    nf, pf = AliasFloat(1234.5, "load"), PyAliasFloat(1234.5, "load")
    npz, ppz = Phasor(3 + 4j, alias="V"), PyPhasor(3 + 4j, alias="V")
    assert str(nd + 1) == str(pd_ + 1) and str(nf + 2) == str(pf + 2) and str(npz + 1) == str(ppz + 1)

    cases = [
        ("Durspan(1.5)", lambda: Durspan(1.5), lambda: PyDurspan(1.5)),
        ("Durspan('250ms')", lambda: Durspan("250ms"), lambda: PyDurspan("250ms")),
        ("str(Durspan)", lambda: str(nd), lambda: str(pd_)),
        ("Durspan + 1", lambda: nd + 1, lambda: pd_ + 1),
        ("Durspan + Durspan", lambda: nd + nd, lambda: pd_ + pd_),
        ("AliasFloat(1234.5)", lambda: AliasFloat(1234.5), lambda: PyAliasFloat(1234.5)),
        ("str(AliasFloat)", lambda: str(nf), lambda: str(pf)),
        ("AliasFloat + 2", lambda: nf + 2, lambda: pf + 2),
        ("2 + AliasFloat", lambda: 2 + nf, lambda: 2 + pf),
        ("Phasor(3+4j)", lambda: Phasor(3 + 4j), lambda: PyPhasor(3 + 4j)),
        ("Phasor(mag, angle)", lambda: Phasor(mag=5, angle=30), lambda: PyPhasor(mag=5, angle=30)),
        ("str(Phasor)", lambda: str(npz), lambda: str(ppz)),
        ("Phasor + 1", lambda: npz + 1, lambda: ppz + 1),
    ]

    print("{:<22} {:>12} {:>12} {:>7}".format("operation", "native", "python", "ratio"))
    worst = 0.0
    for name, native, python in cases:
        tn = per_call(native, number // 4 if "Durspan" in name else number, repeat)
        tp = per_call(python, number // 4 if "Durspan" in name else number, repeat)
        worst = max(worst, tn / tp)
        print("{:<22} {:>10.2f}us {:>10.2f}us {:>7.2f}".format(name, tn * 1e6, tp * 1e6, tn / tp))

    rng = np.random.default_rng(7)
    spans = [pandas.Timedelta(int(v)) for v in rng.integers(-10**15, 10**15, 100_000)]
    assert [new_td_repr(s) for s in spans[:1000]] == [py_new_td_repr(s) for s in spans[:1000]]
    tn = min(timeit.repeat(lambda: [new_td_repr(s) for s in spans], number=1, repeat=3))
    tp = min(timeit.repeat(lambda: [py_new_td_repr(s) for s in spans], number=1, repeat=3))
    worst = max(worst, tn / tp)
    print("{:<22} {:>10.2f}ms {:>10.2f}ms {:>7.2f}".format("new_td_repr x 100k", tn * 1e3, tp * 1e3, tn / tp))
    print("worst ratio: {:.2f} (target <= 1.0)".format(worst))


if __name__ == "__main__":
    main()
