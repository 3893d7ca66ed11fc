"""Every number and time argument of every analysis function, given in every
form a caller may hold it in (Python's and numpy's numbers of each dtype,
0-d arrays, Fraction, Decimal with its NaNs, huge ints, bools, time spans of
pandas, numpy and datetime, texts, None), by position or by keyword: the
call gives what the same call gives with the plain number or time span the
value stands for, or, for a value that stands for none, a TypeError or
ValueError that names the argument. And the cases of each reader that the
properties may draw seldom."""
import datetime
import inspect
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import korvane.test.signals as signals
from korvane.test.signals import impl
from korvane.types.durspan import Durspan
from test_signals_refusals import capture, outcome, same

# A step from 0 to 10 with an overshoot, sampled every 10 ms.
SIX = capture([0.0, 0.0, 5.0, 11.0, 10.0, 10.0], step_ms=10)
NOT_READ = object()  # what a value that stands for no number or time maps to


# ---------------------------------------------------------------------------
# What a value stands for: the plain number or time span of the same call


def scalar(x):
    return x[()] if isinstance(x, np.ndarray) and x.ndim == 0 else x


def float_or_infinity(x):
    try:
        return float(x)
    except OverflowError:
        return float("-inf") if x < 0 else float("inf")


def plain_number(x):
    """The Python number a number argument stands for."""
    x = scalar(x)
    if isinstance(x, (bool, np.bool_)):
        return bool(x)
    if isinstance(x, np.timedelta64):
        return NOT_READ  # an integer of its unit to numpy, yet a time
    if isinstance(x, (int, np.integer)):
        value = int(x)
        return value if np.isfinite(float_or_infinity(value)) else float_or_infinity(value)
    if isinstance(x, Decimal) and x.is_nan():
        return float("nan")
    if isinstance(x, (float, np.floating, Fraction, Decimal)):
        return float_or_infinity(x)
    return NOT_READ


def plain_span(x):
    """A time span of another class as a pandas Timedelta of nanoseconds;
    beyond them an open end (the infinity of its sign, in seconds)."""
    try:
        span = pd.Timedelta(x)
    except ValueError:
        return NOT_READ  # numpy's years and months, or a span without a unit
    if span is pd.NaT:
        return span
    try:
        return span.as_unit("ns")
    except (ValueError, OverflowError):
        return float("-inf") if span < pd.Timedelta(0) else float("inf")


def plain_time(x):
    """What a window end or an evaluation start stands for."""
    x = scalar(x)
    if x is None or x is pd.NaT or isinstance(x, pd.Timedelta):
        return x
    if x is pd.NA:
        return pd.NaT
    if isinstance(x, (list, tuple)):
        return x  # no single time: a window of other length, for the range validator
    if isinstance(x, (bool, np.bool_)):
        return NOT_READ
    if isinstance(x, str):
        try:
            Durspan(str(x))
        except ValueError:
            return NOT_READ
        return str(x)
    if isinstance(x, (np.timedelta64, datetime.timedelta)):
        return plain_span(x)
    return plain_number(x)


def plain_time_tol(x):
    """A time tolerance stands for its seconds."""
    x = scalar(x)
    if isinstance(x, (pd.Timedelta, datetime.timedelta)):
        return x.total_seconds()
    if isinstance(x, np.timedelta64):
        try:
            return float(x / np.timedelta64(1, "s"))
        except TypeError:
            return NOT_READ
    if x is None or isinstance(x, str):
        return NOT_READ
    return plain_number(x)


def plain_or_none(read):
    """An optional argument: None is its own plain value."""
    return lambda x: None if x is None else read(x)


# ---------------------------------------------------------------------------
# Values of every kind

FLOAT_DTYPES = [np.float16, np.float32, np.float64, np.longdouble]
INT_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
SPAN_UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns"]

python_numbers = st.one_of(
    st.floats(),
    st.integers(-(2**70), 2**70),
    st.sampled_from([2**53, 2**53 + 1, -(2**53) - 1, 10**400, -(10**400), True, False]),
)
numpy_numbers = st.one_of(
    [hnp.from_dtype(np.dtype(dtype)) for dtype in FLOAT_DTYPES + INT_DTYPES + [np.bool_]])
exact_numbers = st.one_of(
    st.fractions(),
    st.decimals(),
    st.sampled_from([Decimal("NaN"), Decimal("sNaN"), Decimal("-sNaN"), Decimal("1e400"), Decimal("-1e400")]),
)
numpy_spans = st.builds(lambda count, unit: np.timedelta64(count, unit), st.integers(-(2**40), 2**40),
                        st.sampled_from(SPAN_UNITS)) | st.just(np.timedelta64("NaT"))
spans = st.one_of(
    numpy_spans,
    st.timedeltas(),
    st.integers(-(2**62), 2**62).map(pd.Timedelta),
    st.floats(-1.0, 1.0).map(Durspan),
    st.just(pd.NaT),
)
texts = st.one_of(st.sampled_from(["5ms", "0.01", "1s 500ms", "-2ms", "1 day", "abc", "", "nan", "inf"]),
                  st.text(max_size=4))
others = st.sampled_from([None, pd.NA, 1j, b"0.01", [0.01], object()])
scalars = st.one_of(python_numbers, numpy_numbers, exact_numbers, spans, texts, texts.map(np.str_), others)
zero_d = st.one_of(python_numbers, numpy_numbers, numpy_spans, texts).map(np.array)
values = scalars | zero_d


# ---------------------------------------------------------------------------
# The argument table: a call whose other arguments are fine, and where the
# drawn value goes


def stepinfo_args(**given):
    arguments = dict(signal=SIX, settling_time_threshold=2, settling_time_threshold_abs=None,
                     rise_time_thresholds=(0.1, 0.9), ss_during=None, initial_value_override=None,
                     final_value_override=None, evaluate_from_time=None)
    arguments.update(given)
    return arguments


def pair(first, second):
    """A pair with the drawn value (X) at one end."""
    return lambda x: (x if first is X else first, x if second is X else second)


X = object()  # the drawn value, where it stands alone
ARGUMENTS = [
    # function, its other arguments, the argument drawn, how the value stands in it, what it stands for
    (impl.is_ramp, dict(signal=SIX, slope=1000, tol=2), "slope", X, plain_number),
    (impl.is_ramp, dict(signal=SIX, slope=1000, tol=2), "tol", X, plain_number),
    (impl.is_ramp, dict(signal=SIX, slope=1000, tol=2), "strictness", X, plain_number),
    (impl.is_ramp, dict(signal=SIX, slope=1000, tol=2), "time_tol", X, plain_time_tol),
    (impl.is_ramp, dict(signal=SIX, slope=1000, tol=2), "during", pair(X, 0.03), plain_time),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=1), "time_constant", X, plain_number),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=1), "init_value", X, plain_number),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=1), "final_value", X, plain_number),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=1), "tol", X, plain_number),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=1), "strictness", X, plain_number),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=0.5), "time_tol", X, plain_time_tol),
    (impl.is_first_order, dict(signal=SIX, time_constant=0.01, init_value=0, final_value=10, tol=3, during=None,
                               strictness=1), "during", pair(0.01, X), plain_time),
    (impl.follows_reference, dict(signal=SIX, ref_signal=SIX * 0.9, tol=1), "tol", X, plain_number),
    (impl.follows_reference, dict(signal=SIX, ref_signal=SIX * 0.9, tol=1), "strictness", X, plain_number),
    (impl.follows_reference, dict(signal=SIX, ref_signal=SIX * 0.9, tol=1), "time_tol", X, plain_time_tol),
    (impl.follows_reference, dict(signal=SIX, ref_signal=SIX * 0.9, tol=1), "during", pair(X, 0.04), plain_time),
    (impl.is_constant, dict(signal=SIX, at_value=(0, 10)), "at_value", X, plain_number),
    (impl.is_constant, dict(signal=SIX, at_value=(0, 10)), "at_value", pair(0, X), plain_number),
    (impl.is_constant, dict(signal=SIX, at_value=(0, 10)), "strictness", X, plain_number),
    (impl.is_constant, dict(signal=SIX, at_value=(0, 10)), "during", pair(0.02, X), plain_time),
    (impl.is_step, dict(signal=SIX, from_value=(0, 1), to_value=(9, 11), at_t=(0.01, 0.03)), "from_value", X,
     plain_number),
    (impl.is_step, dict(signal=SIX, from_value=(0, 1), to_value=(9, 11), at_t=(0.01, 0.03)), "to_value",
     pair(X, 11), plain_number),
    (impl.is_step, dict(signal=SIX, from_value=(0, 1), to_value=(9, 11), at_t=(0.01, 0.03)), "at_t", X,
     plain_time),
    (impl.is_step, dict(signal=SIX, from_value=(0, 1), to_value=(9, 11), at_t=(0.01, 0.03)), "at_t",
     pair(0.01, X), plain_time),
    (impl.is_step, dict(signal=SIX, from_value=(0, 1), to_value=(9, 11), at_t=(0.01, 0.03)), "strictness", X,
     plain_number),
    (impl.is_step, dict(signal=SIX, from_value=(0, 1), to_value=(9, 11), at_t=(0.01, 0.03)), "during",
     pair(X, 0.05), plain_time),
    (impl.find, dict(signal=SIX, region="above", value=4), "value", X, plain_number),
    (impl.find, dict(signal=SIX, region="at", value=4), "during", pair(X, 0.05), plain_time),
    (impl.find_all, dict(signal=SIX, region="outside", value=(1, 9)), "value", pair(X, 9), plain_number),
    (impl.find_all, dict(signal=SIX, region="at", value=(1, 9)), "during", pair(0.01, X), plain_time),
    (impl.find_all_slow, dict(signal=SIX, region="below", value=5), "value", X, plain_number),
    (impl.find_all_slow, dict(signal=SIX, region="below", value=5), "during", pair(X, 0.03), plain_time),
    (impl.find_edges, dict(signal=SIX, value=5, rising=True, falling=True), "value", X, plain_number),
    (impl.find_edges, dict(signal=SIX, value=5, rising=True), "during", pair(X, 0.05), plain_time),
    (impl.stepinfo, stepinfo_args(), "settling_time_threshold", X, plain_number),
    (impl.stepinfo, stepinfo_args(settling_time_threshold_abs=0.5), "settling_time_threshold_abs", X,
     plain_or_none(plain_number)),
    (impl.stepinfo, stepinfo_args(), "rise_time_thresholds", pair(X, 0.9), plain_number),
    (impl.stepinfo, stepinfo_args(), "rise_time_thresholds", pair(0.1, X), plain_number),
    (impl.stepinfo, stepinfo_args(), "initial_value_override", X, plain_or_none(plain_number)),
    (impl.stepinfo, stepinfo_args(), "final_value_override", X, plain_or_none(plain_number)),
    (impl.stepinfo, stepinfo_args(), "ss_during", pair(X, 0.05), plain_time),
    (impl.stepinfo, stepinfo_args(), "evaluate_from_time", X, plain_or_none(plain_time)),
]


def row_id(row):
    function, _, name, place, _ = row
    return "{}-{}{}".format(function.__name__, name, "" if place is X else "-pair")


def call_with(function, arguments, by_keyword):
    """The call with `arguments`: every one by keyword, or by position up
    to the last one given."""
    names = list(inspect.signature(function).parameters)
    if by_keyword:
        return lambda: function(**arguments)
    last = max(names.index(name) for name in arguments)
    positional = [arguments.get(name, inspect.signature(function).parameters[name].default)
                  for name in names[:last + 1]]
    return lambda: function(*positional)


def comparable(found):
    """An outcome without what a record keeps as given (the thresholds)."""
    if found[0] == "measured":
        fields = {k: v for k, v in found[1].items()
                  if k not in ("settling_time_threshold", "rise_time_thresholds")}
        return (found[0], fields) + found[2:]
    return found


def placed(place, value):
    return value if place is X else place(value)


@pytest.mark.parametrize("row", ARGUMENTS, ids=[row_id(row) for row in ARGUMENTS])
@given(value=values, by_keyword=st.booleans())
def test_every_argument_is_its_plain_value_or_refused_by_name(row, value, by_keyword):
    function, others, name, place, stands_for = row
    got = comparable(outcome(call_with(function, dict(others, **{name: placed(place, value)}), by_keyword)))
    plain = stands_for(value)
    if plain is NOT_READ:
        assert got[0] == "raised" and got[1] in ("TypeError", "ValueError") and name in got[2], got
        return
    expected = comparable(outcome(call_with(function, dict(others, **{name: placed(place, plain)}), by_keyword)))
    if expected[0] == "raised":
        # The texts show the value as given.
        assert got[:2] == expected[:2], (expected, got)
    else:
        assert same(expected, got), "\n{}\n{}".format(expected, got)


# ---------------------------------------------------------------------------
# What the properties may draw seldom


@pytest.mark.parametrize("call", [
    pytest.param(lambda x: list(signals.find_all(SIX, "above", x)), id="find_all"),
    pytest.param(lambda x: list(signals.find_all(SIX, "at", (x, 10))), id="find_all-pair"),
    pytest.param(lambda x: signals.find(SIX, "above", x), id="find"),
    pytest.param(lambda x: signals.is_constant(SIX, x).msg, id="is_constant"),
    pytest.param(lambda x: signals.is_step(SIX, x, (9, 11), (0.01, 0.03)).msg, id="is_step-from"),
    pytest.param(lambda x: signals.is_step(SIX, (0, 1), (x, 11), (0.01, 0.03)).msg, id="is_step-to"),
])
def test_a_0d_array_is_its_number_as_a_band(call):
    assert call(np.array(0.5)) == call(0.5)
    assert call(np.array(10, dtype=np.uint8)) == call(10)


WINDOW_CALLS = [
    pytest.param(lambda w: list(signals.find_all(SIX, "above", 4, during=w)), id="find_all"),
    pytest.param(lambda w: list(signals.find_edges(SIX, 4, rising=True, during=w)), id="find_edges"),
    pytest.param(lambda w: signals.is_ramp(SIX, 1000, 2, during=w).msg, id="is_ramp"),
    pytest.param(lambda w: signals.is_step(SIX, (0, 1), (9, 11), w).msg, id="is_step-at_t"),
    pytest.param(lambda w: signals.stepinfo(SIX, 2, None, (0.1, 0.9), w, None, None, None).ss_average,
                 id="stepinfo-ss_during"),
]


@pytest.mark.parametrize("end", [
    pytest.param(np.array(0.05), id="0-d"),
    pytest.param(np.timedelta64(50, "ms"), id="numpy-span"),
    pytest.param(np.timedelta64(50000, "us"), id="numpy-span-us"),
    pytest.param(np.array(np.timedelta64(50, "ms")), id="0-d-numpy-span"),
    pytest.param(datetime.timedelta(milliseconds=50), id="datetime-span"),
    pytest.param(np.str_("50ms"), id="numpy-text"),
    pytest.param(Fraction(1, 20), id="Fraction"),
])
@pytest.mark.parametrize("call", WINDOW_CALLS)
# stepinfo's window starts before the step has settled, which it warns of.
@pytest.mark.filterwarnings("ignore:Steady state is configured to start before:UserWarning")
def test_a_window_end_of_any_time_form(call, end):
    assert call((0.01, end)) == call((0.01, 0.05))


@pytest.mark.parametrize("end, kind", [
    ("abc", ValueError), (np.str_("abc"), ValueError), (True, TypeError), (np.True_, TypeError),
    (np.array(True), TypeError), (1j, TypeError), (b"1", TypeError), (np.timedelta64(1, "Y"), ValueError),
], ids=["text", "numpy-text", "True", "numpy-True", "0-d-True", "complex", "bytes", "years"])
@pytest.mark.parametrize("call, name", [
    pytest.param(lambda x: signals.find_all(SIX, "above", 4, during=(0, x)), "during", id="find_all"),
    pytest.param(lambda x: signals.is_constant(SIX, (0, 11), (x, 0.05)), "during", id="is_constant"),
    pytest.param(lambda x: signals.is_step(SIX, (0, 1), (9, 11), (0.01, x)), "at_t", id="is_step-at_t"),
    pytest.param(lambda x: signals.stepinfo(SIX, 2, None, (0.1, 0.9), (x, 0.05), None, None, None), "ss_during",
                 id="stepinfo-ss_during"),
    pytest.param(lambda x: signals.stepinfo(SIX, 2, None, (0.1, 0.9), None, None, None, x), "evaluate_from_time",
                 id="stepinfo-evaluate_from_time"),
])
def test_a_time_that_is_none_is_refused_by_name(call, name, end, kind):
    with pytest.raises(kind) as raised:
        call(end)
    assert str(raised.value) == "{} should be a time span or a number of seconds, got {!r}.".format(name, end)


@pytest.mark.parametrize("tol", [np.timedelta64(10, "ms"), datetime.timedelta(milliseconds=10),
                                 np.array(np.timedelta64(10000, "us")), np.array(0.01)],
                         ids=["numpy-span", "datetime-span", "0-d-numpy-span", "0-d"])
def test_a_time_tolerance_of_any_time_span_class_is_its_seconds(tol):
    expected = signals.is_ramp(SIX, 1000, 2, time_tol=pd.Timedelta("10ms"))
    got = signals.is_ramp(SIX, 1000, 2, time_tol=tol)
    assert (got.result, got.msg, got.title) == (expected.result, expected.msg, expected.title)


@pytest.mark.parametrize("thresholds, kind", [
    (0.1, TypeError), (np.float64(0.1), TypeError), (np.array(0.1), TypeError), (None, TypeError),
    (Decimal("0.1"), TypeError), ({0.1, 0.9}, TypeError), ((0.1,), ValueError), ((0.1, 0.5, 0.9), ValueError),
], ids=["float", "numpy-float", "0-d", "None", "Decimal", "set", "one", "three"])
def test_rise_thresholds_that_are_no_pair_are_refused_by_name(thresholds, kind):
    with pytest.raises(kind) as raised:
        signals.stepinfo(SIX, 2, None, thresholds, None, None, None, None)
    assert str(raised.value).startswith("rise_time_thresholds should be two fractions of the step amplitude")


def test_a_pair_of_0d_arrays_is_a_pair_of_rise_thresholds():
    plain = signals.stepinfo(SIX, 2, None, (0.1, 0.9), None, None, None, None)
    arrays = signals.stepinfo(SIX, 2, None, (np.array(0.1), np.array(0.9)), None, None, None, None)
    assert (arrays.rise_start, arrays.rise_end) == (plain.rise_start, plain.rise_end)


@pytest.mark.parametrize("call, name", [
    pytest.param(lambda s: signals.find_all(s, "above", 0.5, during=(0, 0.004)), "find_all", id="find_all"),
    pytest.param(lambda s: signals.find_edges(s, 0.5, rising=True, during=(0, 0.004)), "find_edges",
                 id="find_edges"),
    pytest.param(lambda s: signals.find(s, "above", 0.5), "find", id="find"),
    pytest.param(lambda s: signals.find(s, "above", 0.5, during=(0, 0.004)), "find", id="find-windowed"),
])
@pytest.mark.parametrize("signal", [None, np.arange(3.0), [1.0, 2.0], 5], ids=["None", "ndarray", "list", "int"])
def test_a_search_needs_a_series_with_or_without_a_window(call, name, signal):
    with pytest.raises(TypeError) as raised:
        call(signal)
    assert str(raised.value) == "{} needs the signal as a pandas Series, not {}.".format(
        name, type(signal).__module__ + "." + type(signal).__name__ if type(signal).__module__ != "builtins"
        else type(signal).__name__)
