"""Input the analysis functions refuse: windows outside the capture, empty
signals, captures whose index and samples disagree, time indexes with NaT or
out of time order, complex samples, indexes of dates, and step-response
thresholds that cannot be measured with; and the sample types that are
judged natively."""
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


OUT_OF_ORDER = [
    pytest.param(falling_in_time_rows_rising, id="backwards"),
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
