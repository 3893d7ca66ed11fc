"""Input the analysis functions refuse: windows outside the capture, empty
signals, captures whose index and samples disagree, time indexes with NaT or
out of time order, complex samples, indexes of dates, and step-response
thresholds that cannot be measured with; the sample types that are judged
natively; pandas' other inputs that mean what their numpy equivalents
mean: nullable samples (NA a missing sample), time spans held as objects or
categories, and numbers beyond the float range (what inf means); samples
judged as their numbers whatever form holds them (integers beyond 2**53
beside a missing one, all missing, numbers held as objects), each form read
by the kernels after one conversion; and indexes that hold no time spans."""
import importlib.util
import io
import os
import subprocess
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import attr
import numpy as np
import pandas as pd
import pytest

import korvane.test.signals as signals
import korvane.utils as utils
from korvane.test.ranges import after, before
from korvane.test.signals import impl
from korvane.types.durspan import Durspan

MS = 1_000_000  # nanoseconds
EMPTY = "The signal is empty: it holds no samples to analyse."
NOT_ASCENDING = ("The time index of the signal is not in ascending order: each time must be at or after the one "
                 "before it (signal.sort_index() puts the samples in time order).")
DATES = ("The signal's index holds dates (a DatetimeIndex): analysing it needs the time since the capture began, "
         "a TimedeltaIndex (such as signal.index - signal.index[0]).")
COMPLEX = ("The samples of the signal are complex numbers: only real samples can be analysed (take their real part "
           "or their magnitude first).")
LENGTHS = "The samples and the index of the signal differ in length."
NAT = "The time index of the signal holds NaT (a missing time): every sample needs a time."


def capture(values, step_ms=1.0, start_ms=0.0, name="Vout", dtype=float):
    index = pd.to_timedelta(np.round((start_ms + np.arange(len(values)) * step_ms) * MS).astype(np.int64),
                            unit="ns")
    return pd.Series(np.asarray(values, dtype=dtype), index=index, name=name)


# Every function that takes a signal, called on `s` with arguments that
# would otherwise be fine; `during` is the analysed (or searched) window.
JUDGING = [
    pytest.param(lambda s, during=None: signals.is_constant(s, (-1, 2), during), id="is_constant"),
    pytest.param(lambda s, during=None: signals.is_ramp(s, 0, 1, during), id="is_ramp"),
    pytest.param(lambda s, during=None: signals.is_first_order(s, 1, 0, 0, 1, during, 1), id="is_first_order"),
    pytest.param(lambda s, during=None: signals.follows_reference(s, s, 1, during), id="follows_reference"),
    pytest.param(lambda s, during=None: signals.is_step(s, 0, (0, 1), (0, 0.001), during, find_start=False),
                 id="is_step"),
    pytest.param(lambda s, during=None: signals.stepinfo(s, 2, None, (0.1, 0.9), during, None, None, None),
                 id="stepinfo"),
]
# The assertion functions run the judging function of the package.
ASSERTIONS = [
    pytest.param(lambda s, during=None: signals.assert_is_constant(s, (-1, 2), during), id="assert_is_constant"),
    pytest.param(lambda s, during=None: signals.assert_is_ramp(s, 0, 1, during), id="assert_is_ramp"),
    pytest.param(lambda s, during=None: signals.assert_is_first_order(s, 1, 0, 0, 1, during, 1),
                 id="assert_is_first_order"),
    pytest.param(lambda s, during=None: signals.assert_follows_reference(s, s, 1, during),
                 id="assert_follows_reference"),
    pytest.param(lambda s, during=None: signals.assert_is_step(s, 0, (0, 1), (0, 0.001), during, find_start=False),
                 id="assert_is_step"),
]
SEARCHES = [
    pytest.param(lambda s, during=None: signals.find_all(s, "at", (0, 1), during=during), id="find_all"),
    pytest.param(lambda s, during=None: signals.find_all_slow(s, "at", (0, 1), during=during), id="find_all_slow"),
    pytest.param(lambda s, during=None: signals.find_edges(s, 0.5, rising=True, during=during), id="find_edges"),
    pytest.param(lambda s, during=None: signals.find(s, "at", (0, 1), during=during), id="find"),
]


# ---------------------------------------------------------------------------
# Windows outside the capture


@pytest.fixture
def x_200ms():
    return capture(np.zeros(200), name="x")


def test_is_constant_refuses_a_window_after_the_capture(x_200ms):
    with pytest.raises(ValueError) as info:
        signals.is_constant(x_200ms, (-1, 1), after(5))
    assert str(info.value) == "The time window (5s, +inf) lies wholly outside the signal, which spans 0s to 199ms."


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")  # stepinfo of a flat signal
@pytest.mark.parametrize("call", JUDGING + SEARCHES)
@pytest.mark.parametrize("window", [pytest.param(after(5), id="after"), pytest.param((-2, -1), id="before")])
def test_every_window_must_overlap_the_capture(x_200ms, call, window):
    with pytest.raises(ValueError, match="lies wholly outside the signal, which spans 0s to 199ms"):
        call(x_200ms, window)


def test_step_window_must_overlap_the_capture(x_200ms):
    with pytest.raises(ValueError, match=r"^The time window \(1s, 2s\) lies wholly outside"):
        signals.is_step(x_200ms, 0, 1, (1, 2))


@pytest.mark.parametrize("window, first, last", [
    pytest.param(after(0.1), 100, 199, id="open_end"),
    pytest.param(before(0.05), 0, 50, id="open_start"),
    pytest.param((0.199, 7), 199, 199, id="touching_the_last_sample"),
    # Seconds beyond what a time span holds are open ends, as inf is.
    pytest.param((0.1, float("inf")), 100, 199, id="end_at_inf"),
    pytest.param((float("-inf"), 0.05), 0, 50, id="start_at_minus_inf"),
    pytest.param((0.1, 1e10), 100, 199, id="end_beyond_the_span_range"),
    pytest.param((0.1, 10**400), 100, 199, id="end_beyond_the_float_range"),
    pytest.param((-10**400, 0.05), 0, 50, id="start_beyond_the_float_range"),
    pytest.param([-np.inf, np.float64(np.inf)], 0, 199, id="numpy_infinities"),
])
def test_overlapping_window_is_limited_to_the_capture(x_200ms, window, first, last):
    result = signals.is_constant(x_200ms, (-1, 1), window)
    assert result.result is True
    assert list(result.series.index[[0, -1]]) == [pd.Timedelta(first, "ms"), pd.Timedelta(last, "ms")]


def test_range_validator_refuses_only_limited_windows_wholly_outside(x_200ms):
    index = x_200ms.index
    with pytest.raises(ValueError, match=r"^The time window \(1s, 2s\) lies wholly outside the signal"):
        utils.validate_range((1, 2), index, type_cast=Durspan, limit=True)
    # Without limiting, or without an index, the window is returned as given.
    assert utils.validate_range((1, 2), index, type_cast=Durspan) == (Durspan(1), Durspan(2))
    assert utils.validate_range((1, 2), type_cast=Durspan, limit=True) == (Durspan(1), Durspan(2))


# ---------------------------------------------------------------------------
# Empty signals


@pytest.fixture
def empty():
    return pd.Series([], dtype=float, index=pd.to_timedelta([]), name="Vout")


@pytest.mark.parametrize("call", JUDGING)
def test_judging_and_measuring_refuse_an_empty_signal(empty, call):
    with pytest.raises(ValueError) as info:
        call(empty)
    assert str(info.value) == EMPTY


def test_empty_signal_is_refused_after_the_argument_checks(empty):
    with pytest.raises(ValueError, match="strictness argument"):
        signals.is_constant(empty, 1, strictness=2)


def test_empty_signal_is_refused_when_the_capture_check_empties_it(monkeypatch, empty):
    monkeypatch.setattr(impl, "check_if_internal_capture", lambda signal: empty)
    with pytest.raises(ValueError, match=EMPTY):
        signals.is_constant(capture([1.0, 1.0]), 1)


def test_searches_find_nothing_in_an_empty_signal(empty):
    assert len(signals.find_all(empty, "at", 0)) == 0
    assert len(signals.find_edges(empty, 0, rising=True)) == 0
    assert len(signals.find_all_slow(empty, "at", 0)) == 0
    with pytest.raises(AssertionError, match="doesn't reach specified region"):
        signals.find(empty, "at", 0)


# ---------------------------------------------------------------------------
# Captures whose index and samples differ in length


class SkewedCapture(pd.Series):
    """A Series subclass whose `index` is not the index of its samples."""

    @property
    def _constructor(self):
        return pd.Series

    @property
    def index(self):
        return self.__dict__.get("_skewed_index", pd.Series.index.__get__(self, type(self)))


def skewed(samples, times):
    signal = SkewedCapture(np.linspace(0.0, 1.0, samples), index=pd.to_timedelta(np.arange(samples), unit="ms"),
                           name="Vout")
    signal.__dict__["_skewed_index"] = pd.to_timedelta(np.arange(times), unit="ms")
    return signal


@pytest.mark.parametrize("call", JUDGING + SEARCHES)
@pytest.mark.parametrize("samples, times", [pytest.param(50, 5000, id="longer_index"),
                                            pytest.param(5000, 50, id="shorter_index")])
def test_index_and_samples_must_agree_in_length(call, samples, times):
    with pytest.raises(ValueError) as info:
        call(skewed(samples, times))
    assert str(info.value) == LENGTHS


def test_stepinfo_refuses_a_capture_hook_whose_index_disagrees(monkeypatch):
    monkeypatch.setattr(impl, "check_if_internal_capture", lambda signal: skewed(50, 5000))
    with pytest.raises(ValueError, match=LENGTHS):
        signals.stepinfo(capture([0.0, 1.0]), 2, None, (0.1, 0.9), None, None, None, None)


# ---------------------------------------------------------------------------
# Time indexes with NaT


def with_nat(length, at):
    ticks = np.arange(length, dtype=np.int64) * MS
    index = pd.TimedeltaIndex(ticks)
    index = pd.TimedeltaIndex([pd.NaT if k == at else t for k, t in enumerate(index)]) if length < 100 else \
        pd.to_timedelta(np.where(np.arange(length) == at, np.iinfo(np.int64).min, ticks).view("m8[ns]"))
    return pd.Series(np.linspace(0.0, 1.0, length), index=index, name="Vout")


@pytest.mark.parametrize("call", JUDGING + SEARCHES)
@pytest.mark.parametrize("length, at", [pytest.param(10, 0, id="first"), pytest.param(10, 6, id="inside"),
                                        pytest.param(40000, 39999, id="long_last")])
def test_time_index_with_nat_is_refused(call, length, at):
    signal = with_nat(length, at)
    for _ in range(2):  # also once the answer is known for the index
        with pytest.raises(ValueError) as info:
            call(signal)
        assert str(info.value) == NAT


def test_long_index_without_nat_is_judged_again_and_again():
    signal = capture(np.zeros(40000))
    assert all(signals.is_constant(signal, 0) for _ in range(3))


# ---------------------------------------------------------------------------
# Time indexes out of time order


def reordered(values, order, name="Vout"):
    """The samples of a 1 ms capture with their times put in `order`."""
    ticks = np.arange(len(values), dtype=np.int64)[np.asarray(order)] * MS
    return pd.Series(np.asarray(values, dtype=float), index=pd.to_timedelta(ticks, unit="ns"), name=name)


def falling_in_time_rows_rising():
    """Rows that rise from 0 to 1 at times that run backwards: in time the
    signal falls from 1 to 0."""
    return reordered([0.0] * 5 + [1.0] * 5, np.arange(10)[::-1])


def two_times_swapped(length, at):
    return reordered(np.linspace(0.0, 1.0, length), np.r_[np.arange(at), at + 1, at, np.arange(at + 2, length)])


def other_index_kind(kind, order):
    """Samples rising 0..1 over times 0..n-1 ms put in `order`, the times held
    in an index of `kind` (none a TimedeltaIndex)."""
    spans = pd.to_timedelta(np.asarray(order) * MS, unit="ns")
    if kind == "timedelta_objects":
        index = pd.Index(list(spans), dtype=object)
    elif kind == "categorical":
        index = pd.CategoricalIndex(spans)
    elif kind == "nullable_seconds":
        index = pd.Index(np.asarray(order) * 0.001, dtype="Float64")
    elif kind == "nullable_integers":
        index = pd.Index(np.asarray(order), dtype="Int64")
    else:
        raise AssertionError(kind)
    return pd.Series(np.linspace(0.0, 1.0, len(order)), index=index, name="Vout")


OTHER_INDEX_KINDS = ["timedelta_objects", "categorical", "nullable_seconds", "nullable_integers"]
SWAPPED = [0, 1, 2, 5, 4, 3, 6, 7]

OUT_OF_ORDER = [
    pytest.param(falling_in_time_rows_rising, id="backwards"),
    *[pytest.param(lambda kind=kind: other_index_kind(kind, SWAPPED), id=kind + "_swapped")
      for kind in OTHER_INDEX_KINDS],
    pytest.param(lambda: two_times_swapped(10, 4), id="two_swapped"),
    pytest.param(lambda: two_times_swapped(40000, 39990), id="long_swapped_near_end"),
    pytest.param(lambda: pd.Series(np.linspace(0.0, 1.0, 10), index=pd.Index(np.arange(10)[::-1] * 0.001)),
                 id="seconds_backwards"),
]


@pytest.mark.parametrize("call", JUDGING + ASSERTIONS + SEARCHES)
@pytest.mark.parametrize("make", OUT_OF_ORDER)
def test_index_out_of_time_order_is_refused(call, make):
    signal = make()
    for _ in range(2):  # also once the answer is known for the index
        with pytest.raises(ValueError) as info:
            call(signal)
        assert str(info.value) == NOT_ASCENDING


@pytest.mark.parametrize("kind", ["timedelta_objects", "categorical"])
def test_other_time_index_kinds_in_order_are_searched_in_time_order(kind):
    # Samples 0, 0, 0, 1, 1, 1 at 0..5 ms: the first sample above 0.5 is at 3 ms.
    order = [0, 1, 2, 3, 4, 5]
    signal = other_index_kind(kind, order).where(lambda v: v > 0.5, 0.0).where(lambda v: v <= 0.5, 1.0)
    assert signals.find(signal, "above", 0.5) == Durspan("3ms")


def test_nullable_time_index_with_a_missing_time_is_refused():
    signal = pd.Series([0.0, 1.0, 2.0], index=pd.Index([0.0, None, 0.002], dtype="Float64"))
    with pytest.raises(ValueError, match="not in ascending order"):
        signals.find(signal, "above", 0.5)


def test_step_falling_in_time_is_not_judged_as_rising():
    with pytest.raises(ValueError, match="not in ascending order"):
        signals.is_step(falling_in_time_rows_rising(), 0, 1, (0.003, 0.006))
    # In time order the same samples fall: not a step from 0 to 1.
    assert not signals.is_step(falling_in_time_rows_rising().sort_index(), 0, 1, (0.003, 0.006))


@pytest.mark.parametrize("call", SEARCHES)
def test_search_refuses_dates_out_of_order(call):
    dates = pd.date_range("2024-01-01", periods=6, freq="ms", tz="UTC")[[0, 1, 3, 2, 4, 5]]
    with pytest.raises(ValueError, match="not in ascending order"):
        call(pd.Series(np.linspace(0.0, 1.0, 6), index=dates, name="Vout"))


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")  # stepinfo of a short step
@pytest.mark.parametrize("call", JUDGING + SEARCHES)
def test_equal_neighbouring_times_are_analysed(call):
    signal = reordered([0.0, 0.0, 0.5, 1.0, 1.0, 1.0], [0, 1, 1, 2, 3, 3])
    call(signal)  # no refusal


# ---------------------------------------------------------------------------
# Complex samples


@pytest.mark.parametrize("call", [p for p in JUDGING + ASSERTIONS + SEARCHES if p.id != "stepinfo"])
@pytest.mark.parametrize("dtype", [complex, np.complex64, object], ids=["complex128", "complex64", "objects"])
def test_complex_samples_are_refused(call, dtype):
    values = np.array([0.0, 0.5j, 1.0, 1.0], dtype=complex)
    signal = capture(np.zeros(4)).astype(dtype)
    signal[:] = values.astype(dtype)
    with pytest.raises(TypeError) as info:
        call(signal)
    assert str(info.value) == COMPLEX


def test_one_complex_object_among_floats_is_refused():
    signal = capture(np.zeros(5000)).astype(object)
    signal.iloc[4321] = np.complex64(1)
    with pytest.raises(TypeError, match="complex numbers"):
        signals.is_constant(signal, 0)


def test_stepinfo_keeps_refusing_complex_samples_as_not_numbers():
    with pytest.raises(TypeError, match="^The samples of the signal should be numbers.$"):
        signals.stepinfo(capture([0, 1, 1], dtype=complex), 2, None, (0.1, 0.9), None, None, None, None)


def test_complex_reference_is_refused():
    signal = capture(np.zeros(4))
    with pytest.raises(TypeError) as info:
        signals.follows_reference(signal, signal.astype(complex) + 1e-3j, 1)
    assert str(info.value) == COMPLEX.replace("of the signal", "of the reference signal")


# ---------------------------------------------------------------------------
# Indexes of dates


@pytest.mark.parametrize("call", JUDGING + ASSERTIONS)
@pytest.mark.parametrize("tz", [None, "UTC"], ids=["naive", "zoned"])
def test_signal_over_dates_is_refused_by_the_analysis_itself(call, tz):
    signal = pd.Series(np.zeros(10), index=pd.date_range("2024-01-01", periods=10, freq="ms", tz=tz), name="Vout")
    with pytest.raises(TypeError) as info:
        call(signal)
    assert str(info.value) == DATES


def test_signal_over_dates_judged_as_spans_since_its_start():
    dates = pd.Series(np.zeros(10), index=pd.date_range("2024-01-01", periods=10, freq="ms"), name="Vout")
    spans = dates.set_axis(dates.index - dates.index[0])
    assert signals.is_constant(spans, 0).result is True


# ---------------------------------------------------------------------------
# Step-response thresholds


@pytest.mark.parametrize("settling, settling_abs, rise, text", [
    pytest.param(2, None, (0.9, 0.1),
                 "rise_time_thresholds should be two fractions of the step amplitude in ascending order, "
                 "such as (0.1, 0.9); got (0.9, 0.1).", id="reversed_rise_thresholds"),
    pytest.param(None, None, (0.1, 0.9),
                 "Either settling_time_threshold (percent of the step amplitude) or "
                 "settling_time_threshold_abs (signal units) should be given; both are None.",
                 id="no_settling_threshold"),
])
def test_stepinfo_refuses_thresholds_it_cannot_measure_with(settling, settling_abs, rise, text):
    step = capture([0.0, 0.0, 0.5, 1.0, 1.0, 1.0])
    with pytest.raises(ValueError) as info:
        signals.stepinfo(step, settling, settling_abs, rise, None, None, None, None)
    assert str(info.value) == text


@pytest.mark.parametrize("settling, settling_abs, rise", [
    pytest.param(None, 0.05, (0.1, 0.9), id="absolute_threshold_alone"),
    pytest.param(2, None, (0.5, 0.5), id="equal_rise_thresholds"),
])
def test_stepinfo_takes_thresholds_that_make_sense(settling, settling_abs, rise):
    info = signals.stepinfo(capture([0.0, 0.0, 0.5, 1.0, 1.0, 1.0]), settling, settling_abs, rise, None, None,
                            None, None)
    assert info.rise_time >= pd.Timedelta(0)


# ---------------------------------------------------------------------------
# Sample types judged natively


class NoFrames:
    """pandas without DataFrame: the judging's pandas path builds one."""

    def __getattr__(self, name):
        if name == "DataFrame":
            raise AssertionError("judged through pandas")
        return getattr(pd, name)


def judgements(signal):
    reference = capture(np.sin(np.arange(300) / 40.0), name="Vref")
    return [
        signals.is_constant(signal, (-0.5, 0.5), strictness=0.3),
        signals.is_ramp(signal, 2.0, 0.5, strictness=0.3, time_tol=0.002),
        signals.is_first_order(signal, 0.05, 0.0, 1.0, 0.5, None, 0.3),
        signals.follows_reference(signal, reference, 0.4, strictness=0.3),
    ]


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int64, np.int32, np.uint16])
def test_numbers_that_convert_exactly_are_judged_natively_as_float64(monkeypatch, dtype):
    values = np.sin(np.arange(300) / 40.0) * 3 if np.dtype(dtype).kind == "f" else np.arange(300) % 3
    signal = capture(values, dtype=dtype)
    expected = judgements(signal.astype(np.float64))
    monkeypatch.setattr(impl, "pd", NoFrames())
    for ours, theirs in zip(judgements(signal), expected):
        assert (ours.result, ours.msg, ours.title) == (theirs.result, theirs.msg, theirs.title)
        for edge in ("upper_ref", "lower_ref"):
            pd.testing.assert_series_equal(ours.refsig[edge], theirs.refsig[edge])


def test_integers_beyond_2_to_53_keep_the_pandas_path(monkeypatch):
    signal = capture([2**60, 2**60 + 1, 2**60], dtype=np.int64)
    expected = signals.is_constant(signal, (2**60, 2**60 + 1))
    monkeypatch.setattr(impl, "pd", NoFrames())
    with pytest.raises(AssertionError, match="judged through pandas"):
        signals.is_constant(signal, (2**60, 2**60 + 1))
    assert expected.result is True


# ---------------------------------------------------------------------------
# Clear refusals in place of internal errors

ONES = capture(np.ones(10))
STEP = capture([0.0, 0.0, 0.5, 1.0, 1.0, 1.0])
OUTSIDE_AFTER = "The time window (1s, +inf) lies wholly outside the signal, which spans 0s to 5ms."
OUTSIDE_AT_INF = "The time window (+inf, +inf) lies wholly outside the signal, which spans 0s to 5ms."
MISSING_END = "has a missing end (NaN, NaT or None): both ends must be times."
BETWEEN = "The time window (3ms 100us, 3ms 500us) holds no sample of the signal: it lies between two of its samples."
NO_PERIOD = "A time tolerance needs the sampling period of the signal: at least two samples at different times."
RISE_THRESHOLDS = ("rise_time_thresholds should be two fractions of the step amplitude in ascending order, such as "
                   "(0.1, 0.9); got (0.1, 0.5, 0.9).")
DATES_1MS = pd.Series([0.0, 1.0, 2.0], index=pd.date_range("2024-01-01", periods=3, freq="ms"), name="Vout")


def stepinfo_of(signal, rise=(0.1, 0.9), evaluate_from=None, initial=None, final=None):
    return signals.stepinfo(signal, 2, None, rise, None, initial, final, evaluate_from)


@pytest.mark.parametrize("call, error, text", [
    pytest.param(lambda: signals.follows_reference(ONES[:1], ONES[:1], 0.1, time_tol=0.001), ValueError, NO_PERIOD,
                 id="one_sample_with_time_tol"),
    pytest.param(lambda: signals.is_ramp(ONES[:1], 0, 0.1, time_tol=0.001), ValueError, NO_PERIOD,
                 id="ramp_of_one_sample_with_time_tol"),
    pytest.param(lambda: signals.is_constant(ONES, (0, 2), (float("nan"), 0.005)), ValueError, MISSING_END,
                 id="window_starting_at_nan"),
    pytest.param(lambda: signals.find_all(ONES, "at", 1, during=(0.001, float("nan"))), ValueError, MISSING_END,
                 id="search_window_ending_at_nan"),
    pytest.param(lambda: signals.is_constant(ONES, (0, 2), (0.0031, 0.0035)), ValueError, BETWEEN,
                 id="window_between_two_samples"),
    pytest.param(lambda: signals.follows_reference(ONES, ONES, 0.1, (0.0031, 0.0035)), ValueError, BETWEEN,
                 id="reference_window_between_two_samples"),
    pytest.param(lambda: signals.is_step(ONES, 1, 1, None), ValueError, MISSING_END, id="is_step_at_t_none"),
    pytest.param(lambda: signals.follows_reference(ONES, ONES, 0.1, time_tol=float("inf")), ValueError,
                 "time_tol argument should be positive number.", id="time_tol_inf"),
    pytest.param(lambda: signals.is_first_order(ONES, 1, 1, 1, 0.1, None, 1, float("nan")), ValueError,
                 "time_tol should be positive number.", id="time_tol_nan"),
    pytest.param(lambda: stepinfo_of(STEP, evaluate_from=1), ValueError, OUTSIDE_AFTER,
                 id="stepinfo_evaluated_after_the_end"),
    pytest.param(lambda: stepinfo_of(STEP, evaluate_from=1, initial=0.0, final=1.0), ValueError, OUTSIDE_AFTER,
                 id="stepinfo_evaluated_after_the_end_with_overrides"),
    pytest.param(lambda: stepinfo_of(STEP, evaluate_from=float("nan")), ValueError, MISSING_END,
                 id="stepinfo_evaluated_from_nan"),
    pytest.param(lambda: stepinfo_of(STEP, evaluate_from=float("inf")), ValueError, OUTSIDE_AT_INF,
                 id="stepinfo_evaluated_from_inf"),
    pytest.param(lambda: stepinfo_of(STEP, evaluate_from=10**400), ValueError, OUTSIDE_AT_INF,
                 id="stepinfo_evaluated_from_beyond_the_float_range"),
    pytest.param(lambda: signals.is_constant(ONES, (0, 2), (float("inf"), float("inf"))), ValueError,
                 "The time window (+inf, +inf) lies wholly outside the signal, which spans 0s to 9ms.",
                 id="window_wholly_at_inf"),
    pytest.param(lambda: signals.follows_reference(ONES, ONES, 0.1, time_tol=10**400), ValueError,
                 "time_tol argument should be positive number.", id="time_tol_beyond_the_float_range"),
    pytest.param(lambda: signals.is_first_order(ONES, 1, 1, 1, 0.1, None, 1, 10**400), ValueError,
                 "time_tol should be positive number.", id="first_order_time_tol_beyond_the_float_range"),
    pytest.param(lambda: stepinfo_of([0.0, 0.0, 1.0]), TypeError,
                 "stepinfo needs the signal as a pandas Series, not list.", id="stepinfo_of_a_list"),
    pytest.param(lambda: stepinfo_of(np.array([0.0, 0.0, 1.0])), TypeError,
                 "stepinfo needs the signal as a pandas Series, not numpy.ndarray.", id="stepinfo_of_an_array"),
    pytest.param(lambda: stepinfo_of(STEP.astype(bool)), TypeError, "The samples of the signal are booleans",
                 id="stepinfo_of_bools"),
    pytest.param(lambda: stepinfo_of(STEP, rise=(0.1, 0.5, 0.9)), ValueError, RISE_THRESHOLDS,
                 id="three_rise_thresholds"),
    pytest.param(lambda: signals.find(DATES_1MS, "above", 0.5), TypeError, DATES, id="find_over_dates"),
    pytest.param(lambda: signals.is_step(pd.DataFrame({"Vout": STEP}), 0, 1, (0.001, 0.003)), ValueError,
                 "signal should be pandas Series object.", id="is_step_of_a_frame"),
    pytest.param(lambda: signals.is_step(pd.DataFrame({"Vout": STEP}), 0, 1, (0.001, 0.003), find_start=False),
                 ValueError, "signal should be pandas Series object.", id="is_step_of_a_frame_without_start_search"),
])
def test_internal_errors_become_clear_refusals(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_step_response_of_big_endian_samples_is_measured():
    native = stepinfo_of(STEP)
    swapped = stepinfo_of(STEP.astype(">f8"))
    assert (swapped.rise_time, swapped.settling_time, swapped.peak) == (native.rise_time, native.settling_time,
                                                                          native.peak)


def test_search_keeps_labels_of_dates():
    # find answers with a time since the start; find_all keeps the labels.
    assert list(signals.find_all(DATES_1MS, "above", 0.5)) == list(DATES_1MS.index[1:])


@pytest.mark.parametrize("number", [np.float32(0.5), np.float16(0.5), np.longdouble(0.5)],
                         ids=["float32", "float16", "longdouble"])
def test_numpy_floating_scalars_are_taken_as_floats(number):
    half_in = capture([1.0, 1.0, 5.0, 5.0])
    assert signals.is_constant(half_in, (0, 2), strictness=number).result is True
    assert signals.is_constant(half_in, (0, 2), strictness=number * 1.5).result is False
    assert signals.is_ramp(half_in, 0, 0.1, strictness=number, time_tol=number * 0.002).result is True
    assert signals.is_first_order(half_in, number, 1, 1, 0.1, None, number).result is True
    with pytest.raises(ValueError, match="strictness argument should be number between 0.0 and 1.0"):
        signals.is_constant(half_in, (0, 2), strictness=number * 4)


# ---------------------------------------------------------------------------
# The reference gets the refusals of the signal


@pytest.mark.parametrize("reference, error, text", [
    pytest.param(pd.Series(np.ones(10), index=pd.date_range("2024-01-01", periods=10, freq="ms")), TypeError,
                 "The reference signal's index holds dates (a DatetimeIndex)", id="dates"),
    pytest.param(pd.Series(np.ones(10), index=pd.to_timedelta([0, 1, 2, 3, None, 5, 6, 7, 8, 9], unit="ms")),
                 ValueError, "The time index of the reference signal holds NaT", id="nat"),
    pytest.param(pd.Series([], dtype=float, index=pd.to_timedelta([])), ValueError,
                 "The reference signal is empty", id="empty"),
])
def test_reference_is_refused_as_the_signal_is(reference, error, text):
    with pytest.raises(error) as info:
        signals.follows_reference(ONES, reference, 0.1)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("during", [None, (0.002, 0.007), (0.0025, 0.0105)], ids=["whole", "window", "window_off_grid"])
@pytest.mark.parametrize("time_tol", [0, 0.002], ids=["no_time_tol", "time_tol"])
def test_reference_out_of_order_is_aligned_by_its_labels(during, time_tol):
    # A reference is a course over time given by its labels: its rows may come
    # in any order, with a window cut or not, on the signal's grid or off it.
    ramp = capture(np.arange(12.0))
    on_grid = pd.Series(np.arange(12.0), index=ramp.index)
    off_grid = pd.Series(np.arange(12.0) + 0.5, index=ramp.index + pd.Timedelta(0.5, "ms"))
    order = np.random.default_rng(4).permutation(12)
    for reference, tol in ((on_grid, 0.1), (off_grid, 0.6)):
        sorted_verdict = signals.follows_reference(ramp, reference, tol, during, time_tol=time_tol)
        shuffled_verdict = signals.follows_reference(ramp, reference.iloc[order], tol, during, time_tol=time_tol)
        assert sorted_verdict.result is True
        assert shuffled_verdict.result is True, shuffled_verdict.msg


# ---------------------------------------------------------------------------
# Where a refused window shows in a failing test


USER_TEST = '''
import numpy as np
import pandas as pd
import korvane.test.signals as signals


def test_window_after_the_capture():
    s = pd.Series(np.zeros(200), index=pd.to_timedelta(np.arange(200), unit="ms"), name="x")
    signals.{call}  # the user's line
'''


@pytest.mark.parametrize("call", [
    pytest.param("is_constant(s, (-1, 1), (5, 6))", id="is_constant"),
    pytest.param("find_all(s, 'at', 0, during=(5, 6))", id="find_all"),
    pytest.param("stepinfo(s, 2, None, (0.1, 0.9), (5, 6), None, None, None)", id="stepinfo"),
])
def test_window_refusal_traceback_ends_at_the_users_line(tmp_path, call):
    (tmp_path / "test_user.py").write_text(USER_TEST.format(call=call))
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "--tb=long",
                          "test_user.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "MPLBACKEND": "agg", "ALLURE_NO_ANALYTICS": "true"})
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    assert "lies wholly outside the signal" in out
    assert "korvane/utils/__init__.py" not in out and "korvane\\utils\\__init__.py" not in out
    # The last source line shown before the error is the user's call.
    shown = [line for line in out.splitlines() if line.startswith(">")]
    assert shown and "# the user's line" in shown[-1], out



# ---------------------------------------------------------------------------
# pandas' other inputs: nullable samples, time spans held as objects or
# categories, numbers beyond the float range


def same(a, b):
    """Equal, arrays and floats with NaN where the other has NaN."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return a == b


def outcome(call, *args):
    """What a call gives, in a form two calls can be compared by: a verdict
    with its message, band, boxes and analysed samples; a measurement's
    fields (all but the signal as given); a search's times; the error's kind
    and text; and the texts of the warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            found = call(*args)
        except Exception as error:
            return ("raised", type(error).__name__, str(error))
    warned = [str(w.message) for w in caught]
    if isinstance(found, impl.AnalysisResult):
        band = found.refsig and {key: found.refsig[key].to_numpy(dtype=float) for key in ("upper_ref", "lower_ref")}
        return ("judged", found.result, found.msg, band, dict(found.spans), dict(found.duringspans),
                found.series.to_numpy(dtype=float), list(found.series.index), warned)
    if isinstance(found, impl.StepInfo):
        fields = {k: v for k, v in attr.asdict(found, recurse=False).items() if k != "signal"}
        return ("measured", fields, warned)
    if isinstance(found, pd.Index):
        return ("found", list(pd.to_timedelta(list(found))), warned)
    return ("found", found, warned)


def assert_same_outcome(expected, got):
    # Of the errors, only a search's "not found" is an outcome to compare.
    assert expected[0] != "raised" or "doesn't reach specified region" in expected[2], expected
    assert same(expected, got), "\n{}\n{}".format(expected, got)


RAMP_12 = np.arange(12.0)
STEP_12 = np.array([0.0, 0.0, 0.0, 0.0, 0.5, 1.0, 1.1, 1.0, 1.0, 1.0, 1.0, 1.0])

# Every analysis function over a 12-sample capture of 1 ms: a ramp of 1 per
# millisecond or a step from 0 to 1 at 4 ms.
ANALYSES = [
    pytest.param(lambda s: signals.is_ramp(s, 1000, 0.5), id="is_ramp"),
    pytest.param(lambda s: signals.is_ramp(s, 1000, 0.5, (0.002, 0.009), time_tol=0.002), id="is_ramp_windowed"),
    pytest.param(lambda s: signals.is_constant(s, (-2, 11)), id="is_constant"),
    pytest.param(lambda s: signals.is_constant(s, (-2, float("inf"))), id="is_constant_open"),
    pytest.param(lambda s: signals.is_first_order(s, 0.001, 0, 10, 100, None, 1), id="is_first_order"),
    pytest.param(lambda s: signals.is_first_order(s, 0.002, 0, 1, 0.6, (0.001, 0.01), 1, 0.001),
                 id="is_first_order_windowed"),
    pytest.param(lambda s: signals.follows_reference(s, s, 0.1), id="follows_itself"),
    pytest.param(lambda s: signals.follows_reference(s, pd.Series(RAMP_12, index=s.index), 0.6, time_tol=0.001),
                 id="follows_reference"),
    pytest.param(lambda s: signals.follows_reference(capture(RAMP_12), s, 0.6), id="as_reference"),
    pytest.param(lambda s: signals.is_step(s, 0, 1, (0.003, 0.006), find_start=False), id="is_step"),
    pytest.param(lambda s: signals.is_step(s, 0, (0.9, 1.2), (0.003, 0.006)), id="is_step_found"),
    pytest.param(lambda s: signals.stepinfo(s, 2, None, (0.1, 0.9), None, None, None, None), id="stepinfo"),
    pytest.param(lambda s: signals.stepinfo(s, 2, None, (0.1, 0.9), (0.004, 0.011), None, None, 0.001),
                 id="stepinfo_windowed"),
    pytest.param(lambda s: signals.find(s, "above", 0.5), id="find"),
    pytest.param(lambda s: signals.find(s, "above", 0.5, "below"), id="find_transition"),
    pytest.param(lambda s: signals.find_all(s, "outside", (0.2, 0.8)), id="find_all"),
    pytest.param(lambda s: signals.find_all_slow(s, "at", (0.2, 0.8)), id="find_all_slow"),
    pytest.param(lambda s: signals.find_edges(s, 0.5, rising=True, falling=True), id="find_edges"),
]


@pytest.mark.parametrize("call", ANALYSES)
@pytest.mark.parametrize("samples", [pytest.param(RAMP_12, id="ramp"), pytest.param(STEP_12, id="step")])
@pytest.mark.parametrize("missing", [pytest.param([0], id="first"), pytest.param([11], id="last"),
                                     pytest.param([6], id="inside")])
@pytest.mark.parametrize("dtype", ["Float64", "Int64"])
def test_missing_nullable_sample_is_analysed_as_nan(call, samples, missing, dtype):
    # NA is a missing sample, as NaN is in float64 samples.
    if dtype == "Int64" and not np.array_equal(samples, np.round(samples)):
        samples = np.round(samples * 10)
    with_nan = capture(samples.copy())
    with_nan.iloc[missing] = np.nan
    nullable = capture(samples).astype(dtype)
    nullable.iloc[missing] = pd.NA
    assert_same_outcome(outcome(call, with_nan), outcome(call, nullable))


@pytest.mark.parametrize("call", ANALYSES)
@pytest.mark.parametrize("dtype, plain", [("Float64", "float64"), ("Int64", "int64")])
def test_nullable_samples_without_a_missing_one_are_analysed_as_numpy_numbers(call, dtype, plain):
    samples = np.round(STEP_12 * 10)
    assert_same_outcome(outcome(call, capture(samples).astype(plain)), outcome(call, capture(samples).astype(dtype)))


BOOL_CALLS = [p for p in ANALYSES if not p.id.startswith("stepinfo")]


@pytest.mark.parametrize("call", BOOL_CALLS)
def test_nullable_booleans_are_analysed_as_bools(call):
    bools = capture(STEP_12 > 0.5, dtype=bool)
    assert_same_outcome(outcome(call, bools), outcome(call, bools.astype("boolean")))


@pytest.mark.parametrize("call", BOOL_CALLS)
def test_missing_nullable_boolean_is_analysed_as_nan_among_zeros_and_ones(call):
    with_nan = capture((STEP_12 > 0.5).astype(float))
    with_nan.iloc[[0, 6]] = np.nan
    nullable = capture(STEP_12 > 0.5, dtype=bool).astype("boolean")
    nullable.iloc[[0, 6]] = pd.NA
    assert_same_outcome(outcome(call, with_nan), outcome(call, nullable))


@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::RuntimeWarning")  # pandas' own, for objects
@pytest.mark.parametrize("call", [
    pytest.param(lambda s: signals.is_constant(s, (0, 2**60)), id="is_constant"),
    pytest.param(lambda s: signals.is_step(s, 0, (2**60 - 1, 2**60), (0.0005, 0.0015), find_start=False),
                 id="is_step"),
    pytest.param(lambda s: signals.find_all(s, "above", 2**60), id="find_all"),
])
def test_nullable_integers_beyond_2_to_53_beside_a_missing_one_keep_their_values(call):
    # float64 would make 2**60 + 1 equal to 2**60.
    values = [0, 2**60, 2**60 + 1, None]
    exact = pd.Series([np.nan if v is None else v for v in values], index=capture(values).index, dtype=object,
                      name="Vout")
    assert_same_outcome(outcome(call, exact), outcome(call, pd.Series(values, index=exact.index, dtype="Int64",
                                                                        name="Vout")))


def test_stepinfo_refuses_nullable_integers_beyond_2_to_53_beside_a_missing_one():
    signal = pd.Series([0, 2**60, 2**60 + 1, None], index=capture(range(4)).index, dtype="Int64")
    with pytest.raises(TypeError, match=r"^Integer samples beyond 2\*\*53 cannot be measured exactly as float64.$"):
        stepinfo_of(signal)


def spans_held_as(kind, index):
    if kind == "objects":
        return pd.Index(list(index), dtype=object)
    if kind == "durspans":
        return pd.Index([Durspan(t) for t in index], dtype=object)
    if kind == "categories":
        return pd.CategoricalIndex(index)
    raise AssertionError(kind)


SPAN_KINDS = ["objects", "durspans", "categories"]


@pytest.mark.parametrize("call", ANALYSES)
@pytest.mark.parametrize("samples", [pytest.param(RAMP_12, id="ramp"), pytest.param(STEP_12, id="step")])
@pytest.mark.parametrize("kind", SPAN_KINDS)
def test_time_spans_held_as_objects_or_categories_are_analysed_as_a_timedelta_index(call, samples, kind):
    spans = capture(samples)
    held = pd.Series(samples, index=spans_held_as(kind, spans.index), name="Vout")
    assert_same_outcome(outcome(call, spans), outcome(call, held))


@pytest.mark.parametrize("kind", SPAN_KINDS)
@pytest.mark.parametrize("call", [
    pytest.param(lambda s: signals.is_ramp(s, 1000, 0.5, (0.002, 0.009)), id="is_ramp"),
    pytest.param(lambda s: signals.is_step(s, 0, 1, (0.003, 0.006)), id="is_step"),
    pytest.param(lambda s: signals.is_first_order(s, 0.001, 0, 10, 100, None, 1), id="is_first_order"),
])
def test_result_over_time_spans_held_as_objects_is_plotted_as_over_a_timedelta_index(kind, call):
    spans = capture(RAMP_12)
    held = pd.Series(RAMP_12, index=spans_held_as(kind, spans.index), name="Vout")
    result = call(held)
    assert isinstance(result.series.index, pd.TimedeltaIndex)
    picture = io.BytesIO()
    result.plot(filename=picture)
    assert picture.getvalue().startswith(b"\x89PNG")


BEYOND = 10**400  # an int beyond the float range
INF = float("inf")
STEP_SIGNAL = capture(STEP_12)
RAMP_SIGNAL = capture(RAMP_12)


def stepinfo_fields(**arguments):
    given = dict(settling_time_threshold=2, settling_time_threshold_abs=None, rise_time_thresholds=(0.1, 0.9),
                 ss_during=None, initial_value_override=None, final_value_override=None, evaluate_from_time=None)
    given.update(arguments)
    return signals.stepinfo(STEP_SIGNAL, **given)


# Calls with a number beyond the float range, and the same calls with the
# infinity of its sign.
BEYOND_THE_FLOAT_RANGE = [
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (0, x)), id="band_high"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (-x, 1)), id="band_low"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (-x, x)), id="band_both"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (x, x)), id="band_wholly_beyond"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL.astype(object), (0, x)), id="band_of_objects"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (0.5, x), (0.004, 0.011)), id="band_windowed"),
    pytest.param(lambda x: signals.is_step(STEP_SIGNAL, (-x, 0.1), (0.9, x), (0.003, 0.006)), id="step_bands"),
    pytest.param(lambda x: signals.is_step(STEP_SIGNAL, (-x, 0.1), (0.9, x), (0.003, 0.006), find_start=False),
                 id="step_bands_from_the_start"),
    pytest.param(lambda x: signals.is_ramp(RAMP_SIGNAL, 1000, x), id="ramp_tol"),
    pytest.param(lambda x: signals.is_ramp(RAMP_SIGNAL, x, 0.5), id="ramp_slope"),
    pytest.param(lambda x: signals.follows_reference(STEP_SIGNAL, RAMP_SIGNAL, x), id="reference_tol"),
    pytest.param(lambda x: signals.is_first_order(STEP_SIGNAL, 0.001, 0, 1, x, None, 1), id="first_order_tol"),
    pytest.param(lambda x: signals.is_first_order(STEP_SIGNAL, x, 0, 0, 0.5, (0, 0.003), 1),
                 id="first_order_time_constant"),
    pytest.param(lambda x: signals.is_first_order(STEP_SIGNAL, 0.001, -x, 1, 0.5, None, 0.5),
                 id="first_order_initial_value"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (-1, 2), (0.004, x)), id="window_end"),
    pytest.param(lambda x: signals.is_constant(STEP_SIGNAL, (-1, 2), (-x, 0.004)), id="window_start"),
    pytest.param(lambda x: signals.is_step(STEP_SIGNAL, 0, 1, (0.003, x)), id="step_at_t"),
    pytest.param(lambda x: signals.find(STEP_SIGNAL, "above", 0.5, during=(-x, x)), id="search_window"),
    pytest.param(lambda x: stepinfo_fields(settling_time_threshold=x), id="settling_threshold"),
    pytest.param(lambda x: stepinfo_fields(settling_time_threshold_abs=x), id="settling_threshold_abs"),
    pytest.param(lambda x: stepinfo_fields(rise_time_thresholds=(0.1, x)), id="rise_thresholds"),
    pytest.param(lambda x: stepinfo_fields(ss_during=(0.006, x)), id="steady_state_window"),
    pytest.param(lambda x: stepinfo_fields(evaluate_from_time=-x), id="evaluated_from_the_earliest_time"),
    pytest.param(lambda x: stepinfo_fields(initial_value_override=-x), id="initial_value_override"),
]


@pytest.mark.parametrize("call", BEYOND_THE_FLOAT_RANGE)
def test_number_beyond_the_float_range_means_what_inf_means(call):
    with_inf = outcome(call, INF)
    beyond = outcome(call, BEYOND)
    if with_inf[0] == "measured":
        # The record keeps the thresholds as given.
        for fields in (with_inf[1], beyond[1]):
            del fields["settling_time_threshold"], fields["rise_time_thresholds"]
    assert_same_outcome(with_inf, beyond)


# ---------------------------------------------------------------------------
# Scalar arguments: refused with their name when missing, text, NaN or
# negative where that means nothing; numbers of any kind at their value

RAMP_6 = capture(np.arange(6.0))


@pytest.mark.parametrize("call, error, text", [
    pytest.param(lambda: signals.is_ramp(RAMP_6, pd.NA, 0.5), TypeError, "slope should be a number, got <NA>.",
                 id="ramp_slope_na"),
    pytest.param(lambda: signals.is_ramp(RAMP_6, float("nan"), 0.5), ValueError, "slope should be a number, got nan.",
                 id="ramp_slope_nan"),
    pytest.param(lambda: signals.is_ramp(RAMP_6, 1000, pd.NA), TypeError, "tol should be a number, got <NA>.",
                 id="ramp_tol_na"),
    pytest.param(lambda: signals.is_ramp(RAMP_6, 1000, None), TypeError, "tol should be a number, got None.",
                 id="ramp_tol_none"),
    pytest.param(lambda: signals.is_ramp(RAMP_6, 1000, "0.5"), TypeError, "tol should be a number, got '0.5'.",
                 id="ramp_tol_text"),
    pytest.param(lambda: signals.is_ramp(RAMP_6, 1000, np.timedelta64(1, "ms")), TypeError,
                 "tol should be a number, got np.timedelta64(1,'ms').", id="ramp_tol_time_span"),
    pytest.param(lambda: signals.follows_reference(RAMP_6, RAMP_6, float("nan")), ValueError,
                 "tol should be a number, got nan.", id="reference_tol_nan"),
    pytest.param(lambda: signals.follows_reference(RAMP_6, RAMP_6, -0.1), ValueError,
                 "tol should be a number not below 0, got -0.1.", id="reference_tol_negative"),
    pytest.param(lambda: signals.is_first_order(RAMP_6, 0.001, None, 5, 0.5, None, 1), TypeError,
                 "init_value should be a number, got None.", id="first_order_init_value_none"),
    pytest.param(lambda: signals.is_first_order(RAMP_6, 0.001, 0, pd.NA, 0.5, None, 1), TypeError,
                 "final_value should be a number, got <NA>.", id="first_order_final_value_na"),
    pytest.param(lambda: signals.is_first_order(RAMP_6, 0.001, 0, 5, b"1", None, 1), TypeError,
                 "tol should be a number, got b'1'.", id="first_order_tol_bytes"),
    pytest.param(lambda: signals.is_first_order(RAMP_6, float("nan"), 0, 5, 0.5, None, 1), ValueError,
                 "time_constant should be positive number.", id="first_order_time_constant_nan"),
    pytest.param(lambda: signals.find_edges(RAMP_6, None, rising=True), TypeError,
                 "value should be a number, got None.", id="edge_level_none"),
    pytest.param(lambda: signals.find_edges(RAMP_6, pd.NA, rising=True), TypeError,
                 "value should be a number, got <NA>.", id="edge_level_na"),
    pytest.param(lambda: signals.find_edges(RAMP_6, "2", falling=True), TypeError,
                 "value should be a number, got '2'.", id="edge_level_text"),
    pytest.param(lambda: signals.is_constant(RAMP_6, None), ValueError,
                 "at_value: Range should be a number or a pair of numbers (low, high), got None.",
                 id="constant_band_none"),
    pytest.param(lambda: signals.is_constant(RAMP_6, (0, pd.NA)), ValueError,
                 "at_value: Range should be a number or a pair of numbers (low, high), got (0, <NA>).",
                 id="constant_band_end_na"),
    # numpy's time spans are integers of their unit to numpy, yet no values.
    pytest.param(lambda: signals.is_constant(RAMP_6, (np.timedelta64(0, "s"), 2)), ValueError,
                 "at_value: Range should be a number or a pair of numbers (low, high), got "
                 "(np.timedelta64(0,'s'), 2).", id="constant_band_end_time_span"),
    pytest.param(lambda: signals.find_all(RAMP_6, "above", np.timedelta64(1, "s")), ValueError,
                 "value: Range should be a number or a pair of numbers (low, high), got np.timedelta64(1,'s').",
                 id="search_band_time_span"),
    pytest.param(lambda: signals.is_step(RAMP_6, "0", 5, (0.001, 0.002)), ValueError,
                 "from_value: Range should be a number or a pair of numbers (low, high), got '0'.",
                 id="step_from_band_text"),
    pytest.param(lambda: signals.is_step(RAMP_6, 0, (6, 4), (0.001, 0.002)), ValueError,
                 "to_value: Range should be given in ascending order (low, high), got (6, 4).",
                 id="step_to_band_inverted"),
    pytest.param(lambda: signals.find_all(RAMP_6, "at", None), ValueError,
                 "value: Range should be a number or a pair of numbers (low, high), got None.", id="search_band_none"),
    pytest.param(lambda: signals.find_all_slow(RAMP_6, "at", pd.NA), ValueError,
                 "value: Range should be a number or a pair of numbers (low, high), got <NA>.",
                 id="walk_band_na"),
    pytest.param(lambda: signals.find(RAMP_6, "at", (3, 1)), ValueError,
                 "value: Range should be given in ascending order (low, high), got (3, 1).", id="find_band_inverted"),
])
def test_scalar_argument_that_is_no_number_is_refused_by_name(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


STRICTNESS = "strictness argument should be number between 0.0 and 1.0"


@pytest.mark.parametrize("strictness", [float("nan"), np.float32("nan"), None, pd.NA, "1"],
                         ids=["nan", "float32_nan", "none", "na", "text"])
@pytest.mark.parametrize("judge", [signals.is_step, signals.assert_is_step], ids=["is_step", "assert_is_step"])
def test_step_refuses_a_strictness_that_is_no_number(judge, strictness):
    # With NaN every share passed, a step that fails with strictness 1 too.
    late = capture([5.0] * 8 + [7.0] * 2)
    with pytest.raises(ValueError) as info:
        judge(late, 5, 7, (0.003, 0.006), None, strictness)
    assert str(info.value) == STRICTNESS


@pytest.mark.parametrize("strictness, passed", [
    pytest.param(0.7, True, id="share_reached"),
    pytest.param(0, True, id="zero"),
    pytest.param(-1, True, id="below_zero"),
    pytest.param(1, False, id="every_sample"),
    pytest.param(2, False, id="above_one"),
    pytest.param(float("inf"), False, id="inf"),
    pytest.param(10**400, False, id="beyond_the_float_range"),
])
def test_step_takes_every_other_strictness_as_a_share(strictness, passed):
    # The step comes after the window: 8 of 10 samples lie inside.
    result = signals.is_step(capture([5.0] * 8 + [7.0] * 2), 5, 7, (0.003, 0.006), None, strictness)
    assert result.result is passed, result.msg
    if not passed:
        required = {1: "100.00", 2: "200.00"}.get(strictness, "inf")
        assert result.msg.endswith("It stays inside the tolerance for 80.00% of the time. Required {}%".format(
            required))


# Calls with an argument of another kind of number, and the same call with
# the plain number it stands for.
AT_THEIR_VALUE = [
    pytest.param(lambda x: signals.is_ramp(RAMP_6, 1000, x(0.5)), Decimal, id="ramp_tol_decimal"),
    pytest.param(lambda x: signals.is_ramp(RAMP_6, x(1000), 0.5), np.int16, id="ramp_slope_int16"),
    pytest.param(lambda x: signals.is_ramp(RAMP_6, 1000, 0.5, time_tol=x(0.002)), Fraction,
                 id="ramp_time_tol_fraction"),
    pytest.param(lambda x: signals.follows_reference(RAMP_6, RAMP_6 + 1, 1, time_tol=x(0.002)), Decimal,
                 id="reference_time_tol_decimal"),
    pytest.param(lambda x: signals.is_constant(RAMP_6, (0, 5), strictness=x(0.5)), Fraction,
                 id="constant_strictness_fraction"),
    pytest.param(lambda x: signals.is_ramp(RAMP_6, 1000, 0.1, strictness=x(1)), np.int64,
                 id="ramp_strictness_int64"),
    pytest.param(lambda x: signals.is_step(RAMP_6, 0, 5, (0.001, 0.004), strictness=x(0.5)), Decimal,
                 id="step_strictness_decimal"),
    pytest.param(lambda x: signals.is_first_order(RAMP_6, x(0.002), 0, 5, 2, None, 1), Fraction,
                 id="first_order_time_constant_fraction"),
    pytest.param(lambda x: signals.is_constant(RAMP_6, (0, 3), (x(0.001), x(0.004))), Decimal,
                 id="window_of_decimals"),
    pytest.param(lambda x: signals.is_constant(RAMP_6, (0, 3), (x(0.001), x(0.004))), Fraction,
                 id="window_of_fractions"),
    pytest.param(lambda x: signals.is_constant(RAMP_6, (0, 3), [x(0), x(1)]), np.uint8, id="window_of_uint8"),
    pytest.param(lambda x: signals.is_step(RAMP_6, 0, 5, (x(0.001), x(0.004))), Fraction, id="step_at_t_fractions"),
    pytest.param(lambda x: signals.find_all(RAMP_6, "above", 2, during=(x(0.002), x(0.0045))), Decimal,
                 id="search_window_of_decimals"),
]


@pytest.mark.parametrize("call, kind", AT_THEIR_VALUE)
def test_number_of_another_kind_is_taken_at_its_value(call, kind):
    plain = outcome(call, lambda x: x)
    assert plain[0] != "raised", plain
    assert_same_outcome(plain, outcome(call, kind))


def test_number_beyond_the_float_range_as_step_strictness_means_inf():
    late = capture([5.0] * 8 + [7.0] * 2)
    assert_same_outcome(outcome(lambda x: signals.is_step(late, 5, 7, (0.003, 0.006), None, x), INF),
                        outcome(lambda x: signals.is_step(late, 5, 7, (0.003, 0.006), None, x), BEYOND))


# ---------------------------------------------------------------------------
# Samples judged as their numbers whatever pandas holds them in (integers
# beyond 2**53 beside a missing one, nothing but missing values, numbers held
# as objects), and indexes that hold no time spans

ARROW = pytest.mark.skipif(importlib.util.find_spec("pyarrow") is None, reason="needs pyarrow")
BIG = 2**62  # float64 rounds BIG + 1 and BIG + 2 to BIG


def arrow(dtype):
    return pytest.param(dtype, marks=ARROW, id=dtype)


BIG_INTEGER_FORMS = ["Int64", "UInt64", arrow("int64[pyarrow]"), arrow("uint64[pyarrow]"), "object"]


@pytest.mark.filterwarnings("error")  # pandas' RuntimeWarnings of the object path included
@pytest.mark.parametrize("form", BIG_INTEGER_FORMS)
@pytest.mark.parametrize("call", [
    # The band's edges are float64 (BIG + 10 is BIG there); int64 samples are
    # compared with them as float64.
    pytest.param(lambda s: signals.is_constant(s, (0, BIG + 10)), id="is_constant"),
    # The missing sample is outside the envelope: one in five.
    pytest.param(lambda s: signals.is_step(s, 0, (BIG, BIG + 10), (0.0015, 0.0025), strictness=0.75),
                 id="is_step"),
    # A search compares exactly, as pandas compares int64 samples with an int.
    pytest.param(lambda s: list(signals.find_all(s, "above", BIG + 1)), id="find_all"),
])
def test_integers_beyond_2_to_53_beside_a_missing_one_are_analysed_as_the_int64_samples_without_it(call, form):
    values = [0, 0, BIG + 1, BIG + 2, None]
    index = capture(values).index
    held = pd.Series(values, index=index, dtype=form, name="Vout")
    without_it = pd.Series(values[:-1], index=index[:-1], dtype=np.int64, name="Vout")
    expected = call(without_it)
    got = call(held)
    if isinstance(expected, impl.AnalysisResult):
        assert expected.result is True
        expected, got = (expected.result, expected.msg), (got.result, got.msg)
    assert got == expected


ALL_MISSING_FORMS = ["Int8", "Int32", "UInt64", "Float64", arrow("int8[pyarrow]"), arrow("uint64[pyarrow]")]


@pytest.mark.parametrize("call", ANALYSES)
@pytest.mark.parametrize("dtype", ALL_MISSING_FORMS)
def test_nullable_samples_that_are_all_missing_are_analysed_as_all_nan(call, dtype):
    all_nan = capture(np.full(12, np.nan))
    all_na = pd.Series([None] * 12, index=all_nan.index, dtype=dtype, name="Vout")
    assert_same_outcome(outcome(call, all_nan), outcome(call, all_na))


def held_as_objects(kind, samples):
    """The float samples as objects of `kind`, each the same number."""
    if kind == "floats":
        return [float(v) for v in samples]
    if kind == "ints_and_floats":
        return [int(v) if v == int(v) else float(v) for v in samples]
    if kind == "numpy_scalars":
        return [np.int16(v) if v == int(v) else np.float64(v) for v in samples]
    if kind == "fractions":
        return [Fraction(v) for v in samples]
    if kind == "decimals":
        return [Decimal(v) for v in samples]
    raise AssertionError(kind)


@pytest.mark.parametrize("call, kind", [
    pytest.param(call.values[0], kind, id="{}-{}".format(kind, call.id))
    for kind in ["floats", "ints_and_floats", "numpy_scalars", "fractions", "decimals"]
    # A Decimal amplitude has no arithmetic with stepinfo's float thresholds.
    for call in ANALYSES if not (kind == "decimals" and call.id.startswith("stepinfo"))
])
@pytest.mark.parametrize("samples", [pytest.param(RAMP_12, id="ramp"), pytest.param(STEP_12, id="step")])
def test_numbers_held_as_objects_are_analysed_as_their_numbers(call, kind, samples):
    # outcome() keeps the warnings: pandas' FutureWarning of interpolating
    # objects would show there.
    numbers = capture(samples)
    objects = pd.Series(held_as_objects(kind, samples), index=numbers.index, dtype=object, name="Vout")
    assert_same_outcome(outcome(call, numbers), outcome(call, objects))


@pytest.mark.parametrize("call", [p for p in ANALYSES if p.id != "find_all_slow"])  # its walk compares None
@pytest.mark.parametrize("missing", [None, pd.NA], ids=["None", "NA"])
def test_missing_object_sample_is_analysed_as_nan(call, missing):
    with_nan = capture(STEP_12.copy())
    with_nan.iloc[6] = np.nan
    objects = capture(STEP_12).astype(object)
    objects.iloc[6] = missing
    assert_same_outcome(outcome(call, with_nan), outcome(call, objects))


@pytest.mark.parametrize("call", BOOL_CALLS)
def test_bools_are_analysed_as_zeros_and_ones(call):
    bools = capture(STEP_12 > 0.5, dtype=bool)
    assert_same_outcome(outcome(call, bools.astype(float)), outcome(call, bools))


def with_missing(series, at=7):
    series = series.copy()
    series.iloc[at] = pd.NA if series.dtype != object else None
    return series


WAVE = np.sin(np.arange(300) / 40.0)


# Forms the kernels read after one conversion, without pandas' work tables.
NATIVE_FORMS = [
    pytest.param(lambda: capture(WAVE > 0, dtype=bool), id="bool"),
    pytest.param(lambda: capture(WAVE > 0, dtype=bool).astype("boolean"), id="boolean"),
    pytest.param(lambda: with_missing(capture(WAVE > 0, dtype=bool).astype("boolean")), id="boolean_with_NA"),
    pytest.param(lambda: with_missing(capture(WAVE).astype("Float64")), id="Float64_with_NA"),
    pytest.param(lambda: with_missing(capture(np.round(WAVE * 3)).astype("Int64")), id="Int64_with_NA"),
    pytest.param(lambda: capture(WAVE).astype(object), id="objects"),
    pytest.param(lambda: with_missing(capture(WAVE).astype(object)), id="objects_with_None"),
    pytest.param(lambda: capture(WAVE).set_axis(pd.CategoricalIndex(capture(WAVE).index)), id="categorical_index"),
    pytest.param(lambda: capture(WAVE).set_axis(pd.Index(list(capture(WAVE).index), dtype=object)),
                 id="object_index"),
]


def float64_form(signal):
    return pd.Series(signal.to_numpy(dtype=float, na_value=np.nan), index=pd.TimedeltaIndex(signal.index),
                     name=signal.name)


@pytest.mark.parametrize("make", NATIVE_FORMS)
def test_other_forms_are_judged_natively_after_one_conversion(monkeypatch, make):
    signal = make()
    expected = judgements(float64_form(signal))
    monkeypatch.setattr(impl, "pd", NoFrames())
    for ours, theirs in zip(judgements(signal), expected):
        assert (ours.result, ours.msg, ours.title) == (theirs.result, theirs.msg, theirs.title)
        for edge in ("upper_ref", "lower_ref"):
            pd.testing.assert_series_equal(ours.refsig[edge], theirs.refsig[edge])


class NoMissingLookup:
    """pandas without isna: the searches' object path asks it of every sample."""

    def __getattr__(self, name):
        if name == "isna":
            raise AssertionError("searched as objects")
        return getattr(pd, name)


@pytest.mark.parametrize("make", [p for p in NATIVE_FORMS if "index" not in p.id])
def test_other_forms_are_searched_as_numbers_after_one_conversion(monkeypatch, make):
    signal = make()
    plain = float64_form(signal)
    expected = [signals.find_all(plain, "above", 0.5, "below"), signals.find_edges(plain, 0.5, True, True),
                signals.find(plain, "below", 0.5)]
    monkeypatch.setattr(impl, "pd", NoMissingLookup())
    got = [signals.find_all(signal, "above", 0.5, "below"), signals.find_edges(signal, 0.5, True, True),
           signals.find(signal, "below", 0.5)]
    assert [list(got[0]), list(got[1]), got[2]] == [list(expected[0]), list(expected[1]), expected[2]]


SIX = np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0])
NOT_SPANS = "The signal's index should be a TimedeltaIndex."
REFERENCE_NOT_SPANS = "The reference signal's index should be a TimedeltaIndex."

# Indexes of six labels in ascending order that hold no time spans.
NOT_TIME_INDEXES = [
    pytest.param(lambda: pd.Index(np.arange(6) * 0.001), id="seconds"),
    pytest.param(lambda: pd.RangeIndex(6), id="range"),
    pytest.param(lambda: pd.Index(np.arange(6) * 10), id="integers"),
    pytest.param(lambda: pd.Index(np.arange(6) * 0.001, dtype="Float64"), id="nullable_seconds"),
    pytest.param(lambda: pd.period_range("2024-01-01", periods=6, freq="s"), id="periods"),
    pytest.param(lambda: pd.MultiIndex.from_arrays([np.arange(6), np.arange(6)]), id="multi"),
    pytest.param(lambda: pd.interval_range(0, 6), id="intervals"),
    pytest.param(lambda: pd.Index(["{}ms".format(k) for k in range(6)]), id="texts"),
]
SPAN_ANSWERS = [
    pytest.param(lambda s: signals.find(s, "above", 0.5), id="find"),
    pytest.param(lambda s: signals.find_all_slow(s, "above", 0.5), id="find_all_slow"),
    pytest.param(lambda s: signals.find_all_slow(s, "above", 5), id="find_all_slow_without_a_match"),
    pytest.param(lambda s: signals.find_all(s, "above", 0.5, during=(0, 0.003)), id="find_all_windowed"),
    pytest.param(lambda s: signals.find_edges(s, 0.5, rising=True, during=(0, 0.003)), id="find_edges_windowed"),
]


@pytest.mark.parametrize("call", JUDGING + ASSERTIONS + SPAN_ANSWERS)
@pytest.mark.parametrize("make_index", NOT_TIME_INDEXES)
def test_index_without_time_spans_is_refused(call, make_index):
    signal = pd.Series(SIX, index=make_index(), name="Vout")
    with pytest.raises(TypeError) as info:
        call(signal)
    assert str(info.value) == NOT_SPANS


@pytest.mark.parametrize("make_index", NOT_TIME_INDEXES)
def test_reference_index_without_time_spans_is_refused(make_index):
    signal = capture(SIX)
    reference = pd.Series(SIX, index=make_index(), name="Vref")
    with pytest.raises(TypeError) as info:
        signals.follows_reference(signal, reference, 1)
    assert str(info.value) == REFERENCE_NOT_SPANS


@pytest.mark.parametrize("make_index", NOT_TIME_INDEXES)
def test_searches_without_a_window_return_the_labels_of_any_index(make_index):
    signal = pd.Series(SIX, index=make_index(), name="Vout")
    assert list(signals.find_all(signal, "above", 0.5)) == list(signal.index[3:])
    assert list(signals.find_edges(signal, 0.5, rising=True)) == [signal.index[3]]


@pytest.mark.parametrize("call", SPAN_ANSWERS)
def test_searches_answering_with_times_since_the_start_refuse_dates(call):
    # Matched or not, windowed or not.
    with pytest.raises(TypeError) as info:
        call(pd.Series(SIX, index=pd.date_range("2024-01-01", periods=6, freq="ms"), name="Vout"))
    assert str(info.value) == DATES


@pytest.mark.parametrize("missing", [None, pd.NaT, np.nan], ids=["None", "NaT", "NaN"])
@pytest.mark.parametrize("held", [pd.CategoricalIndex, lambda times: pd.Index(times, dtype=object)],
                         ids=["categories", "objects"])
def test_time_spans_held_as_categories_or_objects_with_a_missing_one_are_refused_as_nat(held, missing):
    index = held([pd.Timedelta(k, "ms") if k != 3 else missing for k in range(6)])
    with pytest.raises(ValueError) as info:
        signals.is_constant(pd.Series(SIX, index=index), (0, 1))
    assert str(info.value) == NAT


@pytest.mark.parametrize("call", ANALYSES)
def test_time_spans_held_as_standard_library_timedeltas_are_analysed_as_a_timedelta_index(call):
    spans = capture(STEP_12)
    held = pd.Series(STEP_12, index=pd.Index(list(spans.index.to_pytimedelta()), dtype=object), name="Vout")
    assert_same_outcome(outcome(call, spans), outcome(call, held))
