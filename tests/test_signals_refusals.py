"""Input the analysis functions refuse: windows outside the capture, empty
signals, captures whose index and samples disagree, time indexes with NaT,
and step-response thresholds that cannot be measured with; and the sample
types that are judged natively."""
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
