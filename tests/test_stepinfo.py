"""stepinfo and its StepInfo record (korvane.test.signals.impl)."""

import io
import warnings
from decimal import Decimal
from fractions import Fraction

import attr
import matplotlib
import numpy as np
import pandas as pd
import pytest

import korvane.test.signals as signals
from korvane.test.signals import impl
from korvane.types.durspan import Durspan
from korvane.utils import plotting

FIELDS = [
    "signal", "evaluate_from_time", "initial_value", "final_value", "rise_start", "rise_end", "rise_time",
    "rise_time_thresholds", "rise_time_thresholds_abs", "settling_time", "settling_time_threshold",
    "settling_time_thresholds_abs", "overshoot", "overshoot_abs", "undershoot", "undershoot_abs", "peak",
    "peak_time", "low_peak", "low_peak_time", "ss_duration", "ss_average", "ss_ripple_abs", "ss_ripple_high",
    "ss_ripple_high_time", "ss_ripple_low", "ss_ripple_low_time",
]

MISSING = 999999999


def series(values, step=0.1, name="Vout", start=0.0):
    times = start + step * np.arange(len(values))
    return pd.Series(values, index=pd.to_timedelta(np.round(times * 1e9).astype(np.int64), unit="ns"), name=name)


def run(signal, settling=2, settling_abs=None, rise=(0.1, 0.9), ss_during=None, initial=None, final=None,
        evaluate_from=None):
    """stepinfo with the warnings it issued, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        info = signals.stepinfo(signal, settling, settling_abs, rise, ss_during, initial, final, evaluate_from)
    return info, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def label(signal, position):
    return signal.index[position]


# ---------------------------------------------------------------------------
# The record and the function's shape


def test_step_info_is_an_attrs_record_with_27_fields_in_order():
    assert attr.has(impl.StepInfo)
    assert [f.name for f in attr.fields(impl.StepInfo)] == FIELDS
    assert impl.StepInfo.__module__ == "korvane.test.signals.impl"
    assert impl.StepInfo.__bases__ == (object,)

    a = impl.StepInfo(*range(27))
    assert repr(a) == "StepInfo(" + ", ".join(f"{n}={i!r}" for i, n in enumerate(FIELDS)) + ")"
    assert a == impl.StepInfo(*range(27))
    assert a < impl.StepInfo(*range(26), 99)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        impl.StepInfo(*range(26))
    a.peak = "changed"  # records are mutable
    assert a.peak == "changed"


def test_package_exposes_stepinfo_and_the_record_class():
    assert signals.stepinfo is impl.stepinfo
    assert signals.impl is impl
    info, _ = run(series([0.0, 0.5, 1.0, 1.0]))
    assert type(info) is impl.StepInfo


@pytest.mark.parametrize("count", [7, 9], ids=["seven-arguments", "nine-arguments"])
def test_all_eight_arguments_are_required(count):
    with pytest.raises(TypeError):
        signals.stepinfo(*([series([0.0, 1.0])] + [None] * (count - 1)))


def test_arguments_by_keyword():
    s = series([0.0, 0.5, 1.0, 1.0])
    info = signals.stepinfo(
        signal=s, settling_time_threshold=2, settling_time_threshold_abs=None, rise_time_thresholds=(0.1, 0.9),
        ss_during=None, initial_value_override=None, final_value_override=None, evaluate_from_time=None,
    )
    assert info.rise_start == label(s, 1)


# ---------------------------------------------------------------------------
# Against the same measurement written with pandas column operations


def pandas_stepinfo(signal, stt, stt_abs, rtt, ss_during, ivo, fvo, eft):
    """The measurement in plain pandas (only for inputs that measure without
    a problem)."""
    eft = signal.index[0] if eft is None else Durspan(eft)
    ev = signal[Durspan(eft):]
    iv = ev.iloc[0] if ivo is None else ivo
    fv = ev.iloc[-1] if fvo is None else fvo
    rng = fv - iv
    negative = rng < 0
    if stt_abs is not None:
        band = (fv - stt_abs, fv + stt_abs)
    else:
        p = stt / 100.0
        band = (iv + rng * (1 - p), iv + rng * (1 + p))
        if negative:
            band = (band[1], band[0])
    rabs = (rtt[0] * rng, rtt[1] * rng)
    beyond = (lambda v: ev < v) if negative else (lambda v: ev > v)
    rise_start = Durspan(ev.index[beyond(iv + rabs[0])][0], alias=None)
    rise_end = Durspan(ev.index[beyond(iv + rabs[1])][0], alias=None)
    outside = (ev > band[1]) | (ev < band[0])
    settling_time = ev.index[~outside & outside.shift(1, fill_value=False)][-1] - ev.index[0]
    if negative:
        peak, peak_time, low_peak, low_peak_time = ev.min(), ev.idxmin(), ev.max(), ev.idxmax()
    else:
        peak, peak_time, low_peak, low_peak_time = ev.max(), ev.idxmax(), ev.min(), ev.idxmin()
    ss = (settling_time + ev.index[0], ev.index[-1])
    window = ev[ss[0]:ss[1]]
    return impl.StepInfo(
        signal, eft, iv, fv, rise_start, rise_end, rise_end - rise_start, rtt, rabs, settling_time, stt, band,
        100 * (peak - fv) / rng, peak - fv, 100 * (iv - low_peak) / rng, iv - low_peak, peak, peak_time,
        low_peak, low_peak_time, ss, window.mean(), abs(window.max() - window.min()), window.max(),
        window.idxmax(), window.min(), window.idxmin(),
    )


def second_order(n, rising=True, ripple=0.004, nan_every=None, dtype=float, seed=0):
    t = np.linspace(0.0, 1.0, n)
    wn, zeta = 2 * np.pi * 8.0, 0.35
    y = 1 - np.exp(-zeta * wn * t) * (np.cos(wn * np.sqrt(1 - zeta**2) * t))
    y = y + ripple * np.sin(2 * np.pi * 90.0 * t) + 1e-4 * np.random.default_rng(seed).standard_normal(n)
    y[0] = 0.0
    if not rising:
        y = 1.0 - y
    if nan_every:
        y[nan_every // 2::nan_every] = np.nan
        y[-1] = 1.0 if rising else 0.0
    if dtype is not float:
        y = np.round(y * 1000).astype(dtype)
    return pd.Series(y, index=pd.to_timedelta(np.round(t * 1e9).astype(np.int64), unit="ns"), name="Vout")


def microsecond_index(s):
    """The same samples over a time index of microsecond unit (sliced by
    pandas itself rather than by position)."""
    return pd.Series(s.to_numpy(), index=s.index.as_unit("us"), name=s.name)


def repeated_label(s, position):
    """The same samples with a time label repeated by its successor: equal
    neighbouring times, which pandas slices by looking the labels up."""
    ticks = s.index.asi8.copy()
    ticks[position + 1] = ticks[position]
    return pd.Series(s.to_numpy(), index=pd.to_timedelta(ticks, unit="ns"), name=s.name)


def same(a, b):
    if isinstance(a, pd.Series):
        return a is b
    if isinstance(a, tuple):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, np.floating)) and np.isnan(a):
        return type(a) is type(b) and np.isnan(b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize(
    "signal, arguments",
    [
        (second_order(5_000), (2, None, (0.1, 0.9), None, None, None, None)),
        (second_order(5_000, rising=False), (2, None, (0.1, 0.9), None, None, None, None)),
        (second_order(200_003, nan_every=977), (2, None, (0.1, 0.9), None, None, None, None)),
        (second_order(20_000, ripple=0.03), (5, 0.01, (0.05, 0.95), None, None, None, None)),
        (second_order(20_000), (2, None, (0.2, 0.8), None, 0.0, 1.0, 0.05)),
        (second_order(9_999, dtype=np.int64), (2, None, (0.1, 0.9), None, None, None, None)),
        (second_order(3_000).astype("Float64"), (2, None, (0.1, 0.9), None, None, None, None)),
        (microsecond_index(second_order(3_000)), (2, None, (0.1, 0.9), None, None, None, 0.1)),
        (repeated_label(second_order(3_000), 40), (2, None, (0.1, 0.9), None, None, None, None)),
    ],
    ids=[
        "rising", "falling", "long-with-nan", "absolute-band", "overrides-and-start", "int64", "nullable-floats", "microsecond-index", "repeated-time",
    ],
)
def test_every_field_equals_the_pandas_measurement(signal, arguments):
    info, problems = run(signal, *arguments)
    assert problems == []
    expected = pandas_stepinfo(signal, *arguments)
    for field in FIELDS:
        assert same(getattr(info, field), getattr(expected, field)), field


def first_label_repeated_at_end(s):
    """The samples over an index whose first label comes back at the end:
    not sorted, which the measurement refuses."""
    ticks = s.index.asi8.copy()
    ticks[-1] = ticks[0]
    return pd.Series(s.to_numpy(), index=pd.to_timedelta(ticks, unit="ns"), name=s.name)


def test_measuring_again_reads_the_index_order_of_that_very_index():
    # Whether an index is sorted is looked at once per index object; the
    # answer must neither change a second measurement nor pass to a later
    # index that happens to take the place of a freed one.
    s = second_order(3_000)
    first, _ = run(s)
    again, _ = run(s)
    assert all(same(getattr(first, f), getattr(again, f)) for f in FIELDS)
    for _ in range(10):
        sorted_signal = second_order(3_000)
        run(sorted_signal)
        del sorted_signal
        unsorted = first_label_repeated_at_end(second_order(3_000))
        with pytest.raises(ValueError, match="not in ascending order"):
            run(unsorted)
        with pytest.raises(ValueError, match="not in ascending order"):
            run(unsorted)


def test_window_mean_is_bitwise_the_pandas_mean_for_many_lengths():
    rng = np.random.default_rng(3)
    for n in [1, 7, 8, 9, 127, 128, 129, 255, 1000, 8191, 8193, 65_537, 1_000_003]:
        y = rng.standard_normal(n) * 1e3
        y[0] = 0.0
        y[-1] = 5e3  # the step ends far outside the noise, settling on the last sample
        s = series(y, step=1e-3)
        info, _ = run(s)
        window = s[info.ss_duration[0]:info.ss_duration[1]]
        assert info.ss_average == window.mean()


# ---------------------------------------------------------------------------
# Directions, signs and bands


def test_rising_step_zero_to_one():
    s = series([0.0, 0.05, 0.3, 0.8, 0.95, 0.99, 1.0, 1.0])
    info, problems = run(s)
    assert problems == []
    assert info.rise_time_thresholds_abs == (0.1, 0.9)
    assert info.rise_start == label(s, 2) and info.rise_end == label(s, 4)
    assert type(info.rise_start) is Durspan and type(info.rise_time) is Durspan
    assert info.rise_time == label(s, 4) - label(s, 2)
    assert info.settling_time_thresholds_abs == pytest.approx((0.98, 1.02))
    assert info.settling_time == label(s, 5)
    assert info.ss_duration == (label(s, 5), label(s, 7))
    assert info.evaluate_from_time == label(s, 0)
    assert (info.initial_value, info.final_value) == (0.0, 1.0)
    assert info.peak == 1.0 and info.peak_time == label(s, 6)
    assert info.low_peak == 0.0 and info.low_peak_time == label(s, 0)
    assert info.ss_ripple_abs == pytest.approx(0.01)
    assert info.ss_ripple_low_time == label(s, 5) and info.ss_ripple_high_time == label(s, 6)


def test_falling_step_one_to_zero():
    s = series([1.0, 0.95, 0.7, 0.2, 0.05, 0.01, 0.0, 0.0])
    info, problems = run(s)
    assert problems == []
    assert info.rise_start == label(s, 2) and info.rise_end == label(s, 4)
    assert info.settling_time_thresholds_abs == pytest.approx((-0.02, 0.02))
    assert info.settling_time_thresholds_abs[0] < info.settling_time_thresholds_abs[1]
    assert info.settling_time == label(s, 5)
    assert info.peak == 0.0 and info.peak_time == label(s, 6)
    assert info.low_peak == 1.0 and info.low_peak_time == label(s, 0)


def test_falling_step_with_overshoot_and_undershoot_signs():
    s = series([1.0, 1.05, 0.5, -0.1, 0.0, 0.0])
    info, _ = run(s)
    assert info.peak == -0.1 and info.peak_time == label(s, 3)
    assert info.overshoot_abs == pytest.approx(-0.1)
    assert info.overshoot == pytest.approx(10)
    assert info.low_peak == 1.05 and info.low_peak_time == label(s, 1)
    assert info.undershoot_abs == pytest.approx(-0.05)
    assert info.undershoot == pytest.approx(5)


def test_rising_step_with_overshoot_and_undershoot_signs():
    s = series([0.0, -0.05, 0.5, 1.1, 1.0, 1.0])
    info, _ = run(s)
    assert info.overshoot_abs == pytest.approx(0.1) and info.overshoot == pytest.approx(10)
    assert info.undershoot_abs == pytest.approx(0.05) and info.undershoot == pytest.approx(5)


@pytest.mark.parametrize(
    "values, settling, settling_abs, band",
    [
        ([1.0, 0.5, 0.0, 0.0], 2, 0.05, (-0.05, 0.05)),
        ([0.0, 0.5, 0.0, 0.0], 2, 0.05, (-0.05, 0.05)),
        ([0.0, 0.5, 1.0, 1.0], 7, 0.1, (0.9, 1.1)),
    ],
    ids=["falling-absolute", "flat-absolute", "absolute-wins-over-relative"],
)
def test_absolute_band_is_built_around_the_final_value(values, settling, settling_abs, band):
    info, _ = run(series(values), settling=settling, settling_abs=settling_abs)
    assert info.settling_time_thresholds_abs == pytest.approx(band)
    assert info.settling_time_threshold == settling


def test_flat_step_counts_as_rising_and_divides_by_zero_without_failing():
    s = series([1.0, 1.2, 0.9, 1.0])
    with np.errstate(all="ignore"):
        info, problems = run(s)
    assert problems == []
    assert info.rise_start == label(s, 1)  # "above" the level 1.0
    assert info.settling_time_thresholds_abs == (1.0, 1.0)
    assert info.peak == 1.2 and info.low_peak == 0.9
    assert np.isinf(info.overshoot) and np.isinf(info.undershoot)


# ---------------------------------------------------------------------------
# Settling and the steady-state window


def test_settling_ends_at_the_last_entry_into_the_band():
    s = series([0.0, 1.0, 1.0, 1.5, 1.0, 1.0])
    info, problems = run(s)
    assert problems == []
    assert info.settling_time == label(s, 4)


def test_settling_counts_a_later_exit_without_reentry_as_settled():
    s = series([0.0, 1.0, 1.0, 1.5, 1.5, 1.5])
    info, _ = run(s, final=1.0)
    assert info.settling_time == label(s, 1)


def test_evaluation_start_ignores_earlier_samples():
    s = series([5.0, 5.0, 5.0, 5.0, 5.0, 0.0, 0.5, 1.0, 1.0, 1.0])
    info, problems = run(s, evaluate_from=0.5)
    assert problems == []
    assert type(info.evaluate_from_time) is Durspan and info.evaluate_from_time == pd.Timedelta(0.5, "s")
    assert info.signal is s
    assert info.initial_value == 0.0
    assert info.low_peak == 0.0 and info.peak == 1.0
    assert info.rise_start == label(s, 6)
    # counted from the first evaluated sample (0.5 s), entered at 0.7 s
    assert info.settling_time == pd.Timedelta(0.2, "s")
    assert info.ss_duration == (label(s, 7), label(s, 9))


def test_early_steady_state_window_warns_and_is_used_unchanged():
    s = series([0.0, 0.5, 0.9, 1.0, 1.0, 1.0])
    info, problems = run(s, ss_during=[0.1, 0.5])
    assert problems == [
        "Steady state is configured to start before the settling time. Consider changing 'ss_during'"
    ]
    assert info.ss_duration[0] == label(s, 1) and info.ss_duration[1] == label(s, 5)
    assert info.ss_ripple_low == 0.5 and info.ss_ripple_low_time == label(s, 1)
    assert info.ss_average == s[label(s, 1):label(s, 5)].mean()


def test_steady_state_window_after_settling_does_not_warn():
    s = series([0.0, 0.5, 1.0, 1.0, 1.01, 1.0])
    info, problems = run(s, ss_during=(0.3, 0.5))
    assert problems == []
    assert info.ss_ripple_high == 1.01 and info.ss_ripple_high_time == label(s, 4)


@pytest.mark.parametrize("ss_during", ["0.5", 0.5, np.array([0.1, 0.5])], ids=["text", "number", "ndarray"])
def test_steady_state_window_must_be_list_or_tuple(ss_during):
    with pytest.raises(Exception) as raised:
        run(series([0.0, 1.0, 1.0]), ss_during=ss_during)
    assert type(raised.value) is Exception
    assert str(raised.value) == (
        "'During' argument should be two-value iterable that represents valid time interval."
    )


# ---------------------------------------------------------------------------
# Guarded groups: each fails on its own, warns, and stores its substitutes


def test_rise_that_never_reaches_its_level():
    s = series([0.0, 1.0, 3.0, 5.0, 4.0, 5.0])
    info, problems = run(s, final=10)
    assert problems == [
        "Problem finding rise time: Signal 'Vout' doesn't reach specified region (above 9.0) as required.",
        "Problem finding settling time: index -1 is out of bounds for axis 0 with size 0",
    ]
    last = label(s, -1)
    assert info.rise_start == last and info.rise_end == last and info.rise_time == last
    assert info.peak == 5.0 and info.peak_time == label(s, 3)
    assert info.overshoot == pytest.approx(-50)
    assert info.ss_duration == (last, last)
    assert info.ss_ripple_abs == 0


@pytest.mark.parametrize("values, settling, settling_abs, evaluate_from", [
    pytest.param([1.0, 1.01, 0.99, 1.0], 2, None, None, id="inside-a-2%-band"),
    pytest.param([0.0, 0.5, 1.0, 1.0], 100, None, None, id="relative-band-of-100%"),
    pytest.param([0.0, 0.5, 1.0, 1.0], 250, None, None, id="relative-band-wider-than-the-step"),
    pytest.param([0.0, 0.5, 1.0, 1.0], None, 1.0, None, id="absolute-band-of-the-amplitude"),
    pytest.param([0.0, 0.5, 1.0, 1.0], None, 7.0, None, id="absolute-band-wider-than-the-step"),
    pytest.param([9.0, 0.0, 0.5, 1.0, 1.0], None, 1.0, 0.1, id="from-the-evaluation-start"),
])
def test_signal_that_never_leaves_the_settling_band_has_settled_from_the_start(values, settling, settling_abs,
                                                                               evaluate_from):
    s = series(values)
    initial = 0.0 if settling == 2 else None
    info, problems = run(s, settling=settling, settling_abs=settling_abs, initial=initial,
                         evaluate_from=evaluate_from)
    assert problems == []
    start = Durspan(evaluate_from) if evaluate_from is not None else label(s, 0)
    assert info.settling_time == pd.Timedelta(0)
    assert info.ss_duration == (start, label(s, -1))
    evaluated = s[start:]
    assert info.ss_ripple_abs == pytest.approx(evaluated.max() - evaluated.min())


def test_signal_that_leaves_the_band_for_good_still_has_no_settling_entry():
    s = series([1.0, 1.0, 0.0, 0.0])
    info, problems = run(s, initial=0.0, final=1.0)
    assert problems == ["Problem finding settling time: index -1 is out of bounds for axis 0 with size 0"]
    assert info.settling_time == label(s, -1) - label(s, 0)


def test_peak_group_fails_alone_and_substitutes_come_first():
    # A flat step divides the overshoot by a zero amplitude; with numpy's
    # RuntimeWarning made an error, only the peak group fails.
    s = series([1.0, 1.2, 0.9, 1.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.simplefilter("error", RuntimeWarning)
        info = signals.stepinfo(s, 2, None, (0.1, 0.9), None, None, None, None)
    assert [str(w.message) for w in caught] == [
        "Problem finding peak and overshoot: divide by zero encountered in scalar divide"
    ]
    assert info.rise_start == label(s, 1) and info.settling_time == label(s, 3)
    for field in ("peak", "overshoot", "overshoot_abs", "undershoot", "undershoot_abs"):
        assert getattr(info, field) == MISSING and type(getattr(info, field)) is int, field
    assert info.low_peak == -MISSING and type(info.low_peak) is int
    assert info.peak_time == label(s, -1) and info.low_peak_time == label(s, -1)
    assert info.ss_ripple_abs == 0.0 and info.ss_average == 1.0


def test_ripple_group_fails_alone_on_a_window_without_numbers():
    s = series([0.0, 0.5, 1.0, 1.0, np.nan, np.nan])
    info, problems = run(s, final=1.0, ss_during=[0.4, 0.5])
    assert problems == ["Problem finding ripple: Encountered all NA values"]
    assert info.ss_ripple_high == MISSING and info.ss_ripple_low == MISSING
    assert info.ss_ripple_high_time == label(s, -1) and info.ss_ripple_low_time == label(s, -1)
    assert np.isnan(info.ss_average) and np.isnan(info.ss_ripple_abs)
    assert info.peak == 1.0


def test_ripple_group_fails_on_a_window_without_samples():
    s = series([0.0, 0.5, 1.0, 1.0, 1.0, 1.0])
    info, problems = run(s, ss_during=[0.31, 0.38])
    assert problems == ["Problem finding ripple: attempt to get argmax of an empty sequence"]
    assert info.ss_ripple_high == MISSING and info.ss_ripple_low == MISSING
    # No sample has a time in the window: its end stands in.
    assert info.ss_ripple_high_time == info.ss_duration[1] == pd.Timedelta(0.38, "s")
    assert info.ss_ripple_low_time == info.ss_duration[1]
    assert np.isnan(info.ss_average) and np.isnan(info.ss_ripple_abs)


def test_warnings_turned_into_errors_reach_the_caller():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^Problem finding rise time: "):
            signals.stepinfo(series([0.0, 1.0, 1.0]), 2, None, (0.1, 0.9), None, None, 10, None)


@pytest.mark.parametrize(
    "initial, final, problems",
    [
        (None, None, []),
        (0.0, 1.0, []),
    ],
    ids=["no-overrides", "both-overrides"],
)
def test_evaluation_start_after_the_last_sample(initial, final, problems):
    # Refused as every window wholly outside the signal is, before anything is
    # measured or warned about.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as raised:
            signals.stepinfo(series([0.0, 1.0, 1.0]), 2, None, (0.1, 0.9), None, initial, final, 5)
    assert str(raised.value) == "The time window (5s, +inf) lies wholly outside the signal, which spans 0s to 200ms."
    assert [str(w.message) for w in caught] == []


@pytest.mark.parametrize(
    "arguments, error",
    [
        (dict(rise=None), TypeError),
        (dict(rise=(0.1,)), ValueError),
        (dict(rise=(0.1, 0.5, 0.9)), ValueError),
        (dict(settling=None), ValueError),
        (dict(final="one"), TypeError),
    ],
    ids=["rise-thresholds-none", "one-rise-threshold", "three-rise-thresholds", "settling-threshold-none",
         "text-final-value"],
)
def test_unusable_inputs_reach_the_caller(arguments, error):
    with pytest.raises(error):
        run(series([0.0, 0.5, 1.0, 1.0]), **arguments)


@pytest.mark.parametrize(
    "values, text",
    [
        (["a", "b", "c"], "The samples of the signal should be numbers."),
        ([1 + 1j, 2j, 3], "The samples of the signal should be numbers."),
        ([0, 2**60, 2**60 + 1], "Integer samples beyond 2**53 cannot be measured exactly as float64."),
        ([False, True, True], "The samples of the signal are booleans: a step response is measured on numbers "
                              "(signal.astype(float) gives 0.0 and 1.0)."),
        (pd.array([False, True, True], dtype="boolean"),
         "The samples of the signal are booleans: a step response is measured on numbers "
         "(signal.astype(float) gives 0.0 and 1.0)."),
    ],
    ids=["texts", "complex", "integers-beyond-2**53", "bools", "nullable-bools"],
)
def test_samples_that_are_not_measurable_numbers_are_refused(values, text):
    with pytest.raises(TypeError) as raised:
        run(series(values), initial=0.0, final=1.0)
    assert str(raised.value) == text


def test_bool_samples_are_refused_without_overrides():
    # The amplitude is taken from the samples themselves here: no numpy
    # error about bool arithmetic.
    with pytest.raises(TypeError, match="^The samples of the signal are booleans"):
        run(series([False, True, True]))


def test_big_endian_samples_are_measured_as_native_ones():
    values = [0.0, 0.3, 0.95, 1.1, 1.0, 1.0]
    native, _ = run(series(np.array(values)))
    swapped, problems = run(series(np.array(values, dtype=">f8")))
    assert problems == []
    fields = [f for f in FIELDS if f != "signal"]
    assert [getattr(swapped, f) for f in fields] == [getattr(native, f) for f in fields]
    assert swapped.signal.dtype == np.dtype(">f8")


# ---------------------------------------------------------------------------
# The step-response figure draws a real record


@pytest.fixture
def figure():
    matplotlib.pyplot.clf()
    yield matplotlib.pyplot.gcf()
    matplotlib.pyplot.clf()


def test_stepinfo_plot_draws_a_measured_record(figure):
    s = second_order(4_000)
    info, problems = run(s)
    assert problems == []
    ax = figure.gca()
    labels = []
    original_text = matplotlib.pyplot.text

    def spy(x, y, text, **kwargs):
        labels.append((text, x, y))
        return original_text(x, y, text, **kwargs)

    matplotlib.pyplot.text = spy
    try:
        buffer = plotting.stepinfo_plot(info, dest="memory")
    finally:
        matplotlib.pyplot.text = original_text
    assert isinstance(buffer, io.BytesIO) and buffer.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    by_text = {text: (x, y) for text, x, y in labels}
    assert set(by_text) == {"$ss$", "$t_r$", "$\\Delta_{r}$", "$O_s$", "$U_s$", "$t_s$"}
    assert by_text["$O_s$"] == (info.peak_time.value, info.peak)
    settled_at = info.settling_time + info.evaluate_from_time
    assert by_text["$t_s$"] == (settled_at.value, s[settled_at])
    assert not ax.lines  # saved to the buffer, then cleared


def test_stepinfo_plot_draws_a_record_with_substitutes(figure):
    info, problems = run(series([0.0, 1.0, 3.0, 5.0, 4.0, 5.0]), final=10)
    assert len(problems) == 2
    buffer = plotting.stepinfo_plot(info, dest="memory")
    assert buffer.getvalue()[:4] == b"\x89PNG"


# ---------------------------------------------------------------------------
# Thresholds, overrides and samples of other kinds of number

STEP = series([0.0, 0.0, 0.4, 0.9, 1.0, 1.0])
RISE = ("rise_time_thresholds should be two fractions of the step amplitude in ascending order, such as (0.1, 0.9); "
        "got {}.")


@pytest.mark.parametrize("arguments, error, text", [
    pytest.param(dict(settling=-2), ValueError, "settling_time_threshold should be a number not below 0, got -2.",
                 id="settling-negative"),
    pytest.param(dict(settling=float("nan")), ValueError, "settling_time_threshold should be a number, got nan.",
                 id="settling-nan"),
    pytest.param(dict(settling=pd.NA), TypeError, "settling_time_threshold should be a number, got <NA>.",
                 id="settling-na"),
    pytest.param(dict(settling_abs=-0.1), ValueError,
                 "settling_time_threshold_abs should be a number not below 0, got -0.1.", id="settling-abs-negative"),
    pytest.param(dict(settling_abs=np.nan), ValueError, "settling_time_threshold_abs should be a number, got nan.",
                 id="settling-abs-nan"),
    pytest.param(dict(settling_abs="0.1"), TypeError, "settling_time_threshold_abs should be a number, got '0.1'.",
                 id="settling-abs-text"),
    pytest.param(dict(initial=pd.NA), TypeError, "initial_value_override should be a number, got <NA>.",
                 id="initial-na"),
    pytest.param(dict(final=float("nan")), ValueError, "final_value_override should be a number, got nan.",
                 id="final-nan"),
    pytest.param(dict(rise=(pd.NA, 0.9)), TypeError, RISE.format("(<NA>, 0.9)"), id="rise-na"),
    pytest.param(dict(rise=("0.1", 0.9)), TypeError, RISE.format("('0.1', 0.9)"), id="rise-text"),
    pytest.param(dict(rise=(0.1, float("nan"))), ValueError, RISE.format("(0.1, nan)"), id="rise-nan"),
])
def test_thresholds_and_overrides_that_are_no_number_are_refused_by_name(arguments, error, text):
    # A settling threshold of -2 was measured with the band upside down,
    # (11.22, 10.78) for a step to 11.
    with pytest.raises(error) as raised:
        run(STEP, **arguments)
    assert str(raised.value) == text


def measured(info):
    """The record's fields but the signal and the thresholds kept as given."""
    fields = attr.asdict(info, recurse=False)
    for given in ("signal", "settling_time_threshold", "rise_time_thresholds"):
        del fields[given]
    return fields


def same_fields(a, b):
    return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)


@pytest.mark.parametrize("given, plain", [
    pytest.param(dict(settling=Decimal(2)), dict(settling=2.0), id="settling-decimal"),
    pytest.param(dict(settling=np.uint8(2)), dict(settling=2), id="settling-uint8"),
    pytest.param(dict(settling_abs=Fraction(1, 20)), dict(settling_abs=0.05), id="settling-abs-fraction"),
    pytest.param(dict(rise=(Decimal("0.1"), Fraction(9, 10))), dict(rise=(0.1, 0.9)), id="rise-exact"),
    pytest.param(dict(rise=(np.longdouble("0.25"), np.float32(0.75))), dict(rise=(0.25, 0.75)), id="rise-numpy"),
    pytest.param(dict(initial=np.uint8(10), final=np.uint8(0)), dict(initial=10, final=0),
                 id="falling-overrides-uint8"),
    pytest.param(dict(initial=Fraction(-1, 4), final=Decimal("1.25")), dict(initial=-0.25, final=1.25),
                 id="overrides-exact"),
    pytest.param(dict(ss_during=(Decimal("0.3"), Fraction(1, 2))), dict(ss_during=(0.3, 0.5)),
                 id="steady-state-window-exact"),
    pytest.param(dict(evaluate_from=Fraction(1, 10)), dict(evaluate_from=0.1), id="evaluated-from-fraction"),
    pytest.param(dict(evaluate_from=np.uint8(0)), dict(evaluate_from=0), id="evaluated-from-uint8"),
])
def test_numbers_of_other_kinds_are_taken_at_their_value(given, plain):
    # uint8(0) - uint8(10) is 246 in numpy's arithmetic; a Decimal threshold
    # could not be divided by 100.0; a Fraction window end was no time.
    expected, expected_problems = run(STEP, **plain)
    info, problems = run(STEP, **given)
    assert problems == expected_problems
    assert same_fields(measured(info), measured(expected))


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.uint16, np.int32, np.uint64])
def test_falling_step_of_narrow_or_unsigned_integers_is_measured_as_int64(dtype):
    # The amplitude of a falling uint8 step from 10 to 0 wrapped round to 246.
    values = [10, 10, 8, 3, 0, 1, 0, 0]
    expected, expected_problems = run(series(np.array(values, dtype=np.int64)))
    info, problems = run(series(np.array(values, dtype=dtype)))
    assert problems == expected_problems == []
    assert same_fields(measured(info), measured(expected))
    assert info.settling_time_thresholds_abs == pytest.approx((-0.2, 0.2))


def equal_values(a, b):
    """Equal as numbers and times, NaN where the other has NaN, whatever their types."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(equal_values(x, y) for x, y in zip(a, b))
    if isinstance(a, (int, float, np.number)) and np.isnan(a):
        return np.isnan(b)
    return a == b


def test_object_samples_beyond_the_float_range_are_measured_as_inf():
    beyond = series(np.array([0, 0, 10**400, 10**400], dtype=object))
    with np.errstate(invalid="ignore"):
        expected, expected_problems = run(series([0.0, 0.0, np.inf, np.inf]))
    info, problems = run(beyond)
    assert problems == expected_problems
    theirs = measured(expected)
    for field, value in measured(info).items():
        assert equal_values(value, theirs[field]), field
