"""Judging functions of korvane.test.signals.impl: reference band, ramp,
first-order, constant and step judgements, and the assertion functions."""
import importlib.util
import logging
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import korvane.test.signals as signals
from korvane.test.signals import impl

MS = 1_000_000  # nanoseconds
PASS_BAND = "Signal conforms to specified requirement."
PASS_STEP = "Signal is a step with desired characteristics."
NEVER_STARTS = "The signal never reaches 'from_value' region"


def band_failure(inside, required):
    return ("The signal is not within required boundaries. It stays inside region for {}% of the "
            "time. Required {}%".format(inside, required))


def step_failure(name, inside, required):
    return ("The signal {} does not conform to required step characteristics for given strictness. "
            "It stays inside the tolerance for {}% of the time. Required {}%".format(name, inside, required))


def capture(values, step_ms=1.0, start_ms=0.0, name="Vout", dtype=float):
    index = pd.to_timedelta(np.round((start_ms + np.arange(len(values)) * step_ms) * MS).astype(np.int64),
                            unit="ns")
    return pd.Series(np.asarray(values, dtype=dtype), index=index, name=name)


def ms(x):
    return pd.Timedelta(milliseconds=x)


@pytest.fixture(scope="module")
def pandas_form():
    """The same algorithms written as pandas column work (bench/pandas_form.py)."""
    path = Path(__file__).resolve().parents[1] / "bench" / "pandas_form.py"
    spec = importlib.util.spec_from_file_location("judging_pandas_form", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The reference of the worked example: a step from 0 to 1 at the fourth of
# six samples 1 ms apart.
STEP_REF = [0, 0, 0, 1, 1, 1]
LATE = [0, 0, 0, 0, 1, 1]
EARLY = [0, 0, 1, 1, 1, 1]


# ---------------------------------------------------------------------------
# follows_reference: verdicts, messages, band


@pytest.mark.parametrize("values, kwargs, verdict, msg", [
    pytest.param(STEP_REF, {}, True, PASS_BAND, id="identical"),
    pytest.param(LATE, {}, False, band_failure("83.3333", "100.0000"), id="one_row_outside"),
    pytest.param(LATE, {"strictness": 5 / 6}, True, PASS_BAND, id="equal_share_passes"),
    pytest.param(LATE, {"strictness": 0.84}, False, band_failure("83.3333", "84.0000"),
                 id="share_below_strictness"),
    pytest.param([9] * 6, {"strictness": 0}, True, PASS_BAND, id="strictness_zero"),
    pytest.param([9] * 6, {"strictness": True}, False, band_failure("0.0000", "100.0000"),
                 id="strictness_true_is_one"),
    pytest.param(LATE, {"time_tol": 0.0015}, True, PASS_BAND, id="time_tol_rescues_lag"),
    pytest.param(EARLY, {"time_tol": 0.0015}, True, PASS_BAND, id="time_tol_rescues_lead"),
    pytest.param(LATE, {"time_tol": pd.Timedelta("1.5ms")}, True, PASS_BAND, id="timedelta_time_tol"),
    pytest.param(EARLY, {"time_tol": 0.001}, False, band_failure("83.3333", "100.0000"),
                 id="window_of_two_leans_back"),
])
def test_follows_reference_verdicts(values, kwargs, verdict, msg):
    result = signals.follows_reference(capture(values), capture(STEP_REF, name="Vref"), 0.1, **kwargs)
    assert result.result is verdict
    assert result.msg == msg


def test_band_edges_belong_to_the_band():
    ref = capture([0.0, 1.0, 2.0], name="Vref")
    tol = 0.25
    on_edges = capture([0.0 + tol, 1.0 - tol, 2.0 + tol])
    assert signals.follows_reference(on_edges, ref, tol).result is True
    beyond = capture([0.0 + tol, 1.0 - tol, np.nextafter(2.0 + tol, 3)])
    assert signals.follows_reference(beyond, ref, tol).result is False


def test_refsig_holds_the_band_as_series():
    sig = capture(LATE)
    result = signals.follows_reference(sig, capture(STEP_REF, name="Vref"), 0.1)
    assert list(result.refsig) == ["upper_ref", "lower_ref", "name"]
    assert result.refsig["name"] == "Reference"
    upper, lower = result.refsig["upper_ref"], result.refsig["lower_ref"]
    assert upper.name == "upper_ref" and lower.name == "lower_ref"
    assert upper.index.equals(sig.index) and lower.index.equals(sig.index)
    np.testing.assert_array_equal(upper.to_numpy(), np.array(STEP_REF) + 0.1)
    np.testing.assert_array_equal(lower.to_numpy(), np.array(STEP_REF) - 0.1)
    assert result.series is sig  # the caller's signal, untouched by the judging


@pytest.mark.parametrize("time_tol, upper, lower", [
    pytest.param(0.0015, [0.1, 0.1, 1.1, 1.1, 1.1, 1.1], [-0.1, -0.1, -0.1, -0.1, 0.9, 0.9],
                 id="three_rows_centred"),
    pytest.param(0.001, [0.1, 0.1, 0.1, 1.1, 1.1, 1.1], [-0.1, -0.1, -0.1, -0.1, 0.9, 0.9],
                 id="two_rows_this_and_previous"),
    pytest.param(0.003, [0.1, 1.1, 1.1, 1.1, 1.1, 1.1], [-0.1, -0.1, -0.1, -0.1, -0.1, -0.1],
                 id="six_rows"),
    pytest.param(0.0004, [0.1, 0.1, 0.1, 1.1, 1.1, 1.1], [-0.1, -0.1, -0.1, 0.9, 0.9, 0.9],
                 id="shorter_than_a_row_leaves_band"),
])
def test_time_tol_widens_band_over_rows(time_tol, upper, lower):
    result = signals.follows_reference(capture(STEP_REF), capture(STEP_REF, name="Vref"), 0.1,
                                       time_tol=time_tol)
    np.testing.assert_allclose(result.refsig["upper_ref"].to_numpy(), upper, rtol=0, atol=1e-15)
    np.testing.assert_allclose(result.refsig["lower_ref"].to_numpy(), lower, rtol=0, atol=1e-15)


def test_reference_between_samples_adds_rows():
    sig = capture([0.0, 2.0, 4.0], step_ms=2)
    ref = capture([1.0, 3.0], step_ms=2, start_ms=1, name="Vref")
    result = signals.follows_reference(sig, ref, 0.5)
    upper = result.refsig["upper_ref"]
    assert list(upper.index) == [ms(k) for k in range(5)]
    np.testing.assert_array_equal(upper.to_numpy(), [1.5, 1.5, 2.5, 3.5, 3.5])
    # The signal is filled to 1 and 3 at the reference's rows; five rows count.
    assert result.msg == band_failure("60.0000", "100.0000")
    assert len(result.series) == 3


def test_missing_signal_sample_is_filled_before_judging():
    sig = capture([0.0, np.nan, 2.0])
    ref = capture([0.0, 1.0, 2.0], name="Vref")
    assert signals.follows_reference(sig, ref, 0.1).result is True
    assert signals.follows_reference(capture([np.nan] * 3), ref, 0.1).msg == band_failure("0.0000", "100.0000")


def test_during_cuts_signal_and_reference():
    sig = capture([5, 0, 0, 1, 1, 5])
    ref = capture(STEP_REF, name="Vref")
    result = signals.follows_reference(sig, ref, 0.1, during=(0.001, 0.004))
    assert result.result is True
    assert list(result.series.index) == [ms(1), ms(2), ms(3), ms(4)]
    assert len(result.refsig["upper_ref"]) == 4
    assert result.duringspans == {"Not considered for analysis": (1e6, 4e6)}


NO_PERIOD = ("A time tolerance needs the sampling period of the signal: at least two samples at different "
             "times.")


def test_single_sample_with_time_tol_has_no_second_row():
    with pytest.raises(ValueError) as raised:
        signals.follows_reference(capture([1.0]), capture([1.0], name="Vref"), 0.1, time_tol=0.001)
    assert str(raised.value) == NO_PERIOD


def test_signal_named_like_a_work_column_is_judged_as_itself():
    ref = capture(STEP_REF, name="Vref")
    for name in ("Reference", "upper_ref", "lower_ref", "in_range"):
        result = signals.follows_reference(capture([9] * 6, name=name), ref, 0.1)
        assert result.result is False, name


def test_infinite_band_edge_survives_widening():
    # An unbounded edge stays unbounded when the band is widened in time.
    ref = capture([0.0, np.inf, np.inf, 0.0], name="Vref")
    result = signals.follows_reference(capture([0.0, 5.0, 5.0, 0.0]), ref, 0.1, time_tol=0.0015)
    assert result.refsig["upper_ref"].tolist() == [np.inf] * 4
    assert result.result is True


def test_core_fails_a_table_without_rows():
    empty = capture([])
    result = impl.AnalysisResult(empty, title="t")
    assert impl._follows_reference(empty, capture([], name="Vref"), 0.1, 0, result) is result
    assert result.result is False
    assert result.msg == band_failure("nan", "0.0000")


# ---------------------------------------------------------------------------
# The compiled functions against the pandas form of the same algorithm


def noisy(n, seed, nan_share=0.0, name="Vout"):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    values = np.sin(t / 7.0) + rng.normal(0, 0.05, n)
    values[rng.random(n) < nan_share] = np.nan
    return capture(values, name=name)


def first_order_atol(init_value, final_value, tol):
    """How far two sound computations of a first-order band may lie apart.

    The band edge is final + (init - final) * e^x + tol with e^x in (0, 1].
    e^x is within one unit in the last place on either side (the core's
    vector exp, the C library or numpy's processor-specific kernel, which
    differ in the last bit) and the tests move it by one more: at most
    1.5 eps in absolute terms, scaled by |final - init|. Rounding the
    product, the sum and the tolerance adds half a unit of each operand's
    scale per side. Units of the edge value itself would not do: near a
    small edge, 5 - 5 * e^x has cancelled most of its digits.
    """
    eps = np.finfo(float).eps
    span = abs(final_value - init_value)
    return 4 * eps * (span + max(abs(init_value), abs(final_value)) + abs(tol))


def assert_same_result(ours, theirs, band_atol=0.0):
    assert ours.result is theirs.result
    assert ours.msg == theirs.msg
    assert ours.title == theirs.title
    assert ours.duringspans == theirs.duringspans
    assert ours.spans == theirs.spans
    if theirs.refsig is None:
        assert ours.refsig is None
        return
    assert list(ours.refsig) == list(theirs.refsig)
    for key in ("upper_ref", "lower_ref"):
        if band_atol:
            pd.testing.assert_series_equal(ours.refsig[key], theirs.refsig[key], check_exact=False,
                                           rtol=0, atol=band_atol, check_freq=False)
        else:
            pd.testing.assert_series_equal(ours.refsig[key], theirs.refsig[key], check_exact=True,
                                           check_freq=False)


@pytest.fixture
def exp_moved(pandas_form, monkeypatch):
    """Moves the pandas form's e^x by `ulps` units in the last place, so that
    a tolerance that only covers this machine's exp kernel fails everywhere."""
    def move(ulps):
        def exp(x):
            y = np.exp(x)
            for _ in range(abs(ulps)):
                y = np.nextafter(y, np.inf if ulps > 0 else -np.inf)
            return y
        monkeypatch.setattr(pandas_form, "exp", exp)
    return move


def reference_case(kind, n=400):
    sig = noisy(n, 1)
    base = np.sin(np.arange(n) / 7.0)
    if kind == "same_grid":
        return sig, pd.Series(base, index=sig.index.copy(), name="Vref")
    if kind == "same_index_object":
        return sig, pd.Series(base, index=sig.index, name="Vref")
    if kind == "shifted_grid":
        return sig, capture(np.sin((np.arange(n) + 0.5) / 7.0), start_ms=0.5, name="Vref")
    if kind == "sparse_reference":
        return sig, capture(np.sin(np.arange(0, n, 3) / 7.0), step_ms=3, name="Vref")
    if kind == "longer_reference":
        return sig, capture(np.sin(np.arange(-20, n + 20) / 7.0), start_ms=-20, name="Vref")
    if kind == "gaps":
        ref = pd.Series(base, index=sig.index, name="Vref")
        ref[ref.index[::17]] = np.nan
        return noisy(n, 2, nan_share=0.05), ref
    if kind == "integer_signal":
        return capture(np.round(base * 3), dtype=np.int64), pd.Series(base * 3, index=sig.index)
    if kind == "float32_signal":
        return capture(base, dtype=np.float32), pd.Series(base, index=sig.index)
    if kind == "unsorted_reference":
        # A signal out of time order is refused; a reference is aligned by
        # its labels, whatever their order.
        order = np.random.default_rng(3).permutation(n)
        return sig, pd.Series(base[order], index=sig.index[order])
    if kind == "repeated_times":
        # Equal neighbouring times (each time twice), except the first two
        # rows, which set the time-tolerance window.
        ticks = sig.index.asi8.copy()
        ticks[3::2] = ticks[2:-1:2]
        repeated = sig.set_axis(pd.to_timedelta(ticks, unit="ns"))
        return repeated, pd.Series(base, index=repeated.index)
    if kind == "named_indexes_differ":
        ref = pd.Series(base, index=sig.index.rename("t_ref"))
        return sig.rename_axis("t"), ref
    raise AssertionError(kind)


REFERENCE_KINDS = ["same_grid", "same_index_object", "shifted_grid", "sparse_reference", "longer_reference",
                   "gaps", "integer_signal", "float32_signal", "unsorted_reference", "repeated_times",
                   "named_indexes_differ"]


@pytest.mark.parametrize("time_tol", [0, 0.0025, 0.05], ids=["no_time_tol", "window_5", "window_100"])
@pytest.mark.parametrize("kind", REFERENCE_KINDS)
def test_follows_reference_matches_pandas_form(pandas_form, kind, time_tol):
    sig, ref = reference_case(kind)
    for strictness in (1, 0.9, 0.5):
        ours = signals.follows_reference(sig, ref, 0.08, strictness=strictness, time_tol=time_tol)
        theirs = pandas_form.follows_reference(sig, ref, 0.08, strictness=strictness, time_tol=time_tol)
        assert_same_result(ours, theirs)


@pytest.mark.parametrize("time_tol", [0, 0.0035], ids=["no_time_tol", "window_7"])
@pytest.mark.parametrize("nan_share", [0, 0.03], ids=["plain", "gaps"])
def test_ramp_first_order_and_constant_match_pandas_form(pandas_form, exp_moved, nan_share, time_tol):
    rng = np.random.default_rng(5)
    t = np.arange(300) / 1000.0
    ramp = capture(1.0 + 2.0 * t + rng.normal(0, 0.01, t.size), name="Vramp")
    first_order = capture(5 - 5 * np.exp(-t / 0.05) + rng.normal(0, 0.01, t.size), name="Vfo")
    constant = capture(1 + rng.normal(0, 0.01, t.size), name="Vdc")
    for series in (ramp, first_order, constant):
        series[rng.random(t.size) < nan_share] = np.nan
    # Ramps and constant bands are sums and products of the same numbers in
    # the same order: bit for bit. First-order bands go through e^x.
    exact = [
        lambda m: m.is_ramp(ramp, 2.0, 0.02, None, 0.9, time_tol),
        lambda m: m.is_ramp(ramp, 2.0, 0.02, (0.05, 0.2), 1, time_tol),
    ]
    if not time_tol:
        exact += [lambda m: m.is_constant(constant, (0.98, 1.02), None, 0.9),
                  lambda m: m.is_constant(constant, 1, (0.1, 0.2), 0)]
    for call in exact:
        assert_same_result(call(signals), call(pandas_form))
    through_exp = [
        (lambda m: m.is_first_order(first_order, 0.05, 0.0, 5.0, 0.03, None, 0.95, time_tol), (0.0, 5.0, 0.03)),
        (lambda m: m.is_first_order(first_order, 0.05, 0, 5, 0.03, (0.01, 0.2), 1, time_tol), (0, 5, 0.03)),
        (lambda m: m.is_first_order(first_order, 0, 0.0, 5.0, 0.03, None, 0.5, time_tol), (0.0, 5.0, 0.03)),
    ]
    for ulps in (0, 1, -1):
        exp_moved(ulps)
        for call, curve in through_exp:
            assert_same_result(call(signals), call(pandas_form), first_order_atol(*curve))


@pytest.mark.parametrize("repeated", [[1], [150], [298], [1, 2, 150, 298]], ids=["start", "middle", "end", "several"])
def test_constant_over_repeated_times_matches_pandas_form(pandas_form, repeated):
    # Rows sharing a time are judged as pandas judges them, whichever way the
    # band is built.
    ticks = np.arange(300, dtype=np.int64) * MS
    ticks[repeated] = ticks[np.array(repeated) - 1]
    values = 1 + np.random.default_rng(2).normal(0, 0.01, 300)
    signal = pd.Series(values, index=pd.to_timedelta(ticks, unit="ns"), name="Vdc")
    for call in (lambda m: m.is_constant(signal, (0.98, 1.02), None, 0.9),
                 lambda m: m.is_constant(signal, 1, (0.1, 0.2), 0)):
        assert_same_result(call(signals), call(pandas_form))


def step_signal(n=200, at=100, seed=7, nan_share=0.0, name="Vstep", dtype=float):
    rng = np.random.default_rng(seed)
    values = np.where(np.arange(n) < at, 0.0, 10.0) + rng.normal(0, 0.02, n)
    values[:5] = 3.0  # starts outside the "from" band
    values[rng.random(n) < nan_share] = np.nan
    return capture(values.astype(dtype) if dtype is not float else values, name=name)


@pytest.mark.parametrize("kwargs", [
    {},
    {"strictness": 0.9},
    {"find_start": False, "strictness": 0.9},
    {"during": (0.01, 0.15)},
    {"during": [0.12, 0.15]},
], ids=["default", "strictness", "no_find_start", "during", "during_after_switch"])
@pytest.mark.parametrize("case", ["up", "down", "gaps", "integers", "repeated_times"])
def test_is_step_matches_pandas_form(pandas_form, case, kwargs):
    from_value, to_value = (-0.05, 0.05), (9.95, 10.05)
    sig = step_signal(nan_share=0.05 if case == "gaps" else 0.0)
    if case == "down":
        sig = 10 - sig
        from_value, to_value = to_value, from_value
    if case == "integers":
        sig = sig.round().astype(np.int64)
        from_value, to_value = 0, 10
    if case == "repeated_times":
        ticks = sig.index.asi8.copy()
        ticks[1::2] = ticks[:-1:2]  # each time twice
        sig = sig.set_axis(pd.to_timedelta(ticks, unit="ns"))
    at_t = (ms(95), ms(104))
    ours = signals.is_step(sig, from_value, to_value, at_t, **kwargs)
    theirs = pandas_form.is_step(sig, from_value, to_value, at_t, **kwargs)
    assert_same_result(ours, theirs)


# ---------------------------------------------------------------------------
# Titles, argument checks and the analysed window


def test_titles_show_parameters_after_checks():
    sig = capture(np.arange(11) * 0.2)
    assert signals.is_ramp(sig, 2, 0.1).title == \
        "is_ramp signal=Vout slope=2 tol=0.1 during=None strictness=1 time_tol=0"
    ref = capture(np.arange(11) * 0.2, name="Vref")
    assert signals.follows_reference(sig, ref, 0.1, time_tol=pd.Timedelta("10ms")).title == \
        "follows_reference signal=Vout ref_signal=Vref tol=0.1 during=None strictness=1 time_tol=0.01"
    assert signals.is_first_order(sig, 0.5, 0, 1, 0.1, None, 1).title == \
        ("is_first_order signal=Vout time_constant=0.5 init_value=0 final_value=1 tol=0.1 during=None "
         "strictness=1 time_tol=0")
    assert signals.is_constant(sig, (0.9, 1.1)).title == \
        "is_constant signal=Vout at_value=(0.9, 1.1) during=None strictness=1"
    assert signals.is_step(sig, 0, 1, (0.002, 0.005)).title == \
        ("is_step signal=Vout from_value=(0, 0) to_value=(1, 1) at_t=(2ms, 5ms) during=None strictness=1 "
         "find_start=True")


S = capture([0.0, 1.0, 2.0])


@pytest.mark.parametrize("call, error, text", [
    pytest.param(lambda: signals.follows_reference([0, 1], [0, 1], 0.1), ValueError,
                 "signal argument should be pandas Series object.", id="follows_signal_first"),
    pytest.param(lambda: signals.follows_reference(S, [0, 1, 2], 0.1), ValueError,
                 "ref_signal argument should be pandas Series object.", id="follows_reference"),
    pytest.param(lambda: signals.follows_reference(S, S, 0.1, strictness=1.5), ValueError,
                 "strictness argument should be number between 0.0 and 1.0", id="strictness_above_one"),
    pytest.param(lambda: signals.is_ramp(S, 1, 0.1, strictness=1.0000001), ValueError,
                 "strictness argument should be number between 0.0 and 1.0", id="strictness_just_above"),
    pytest.param(lambda: signals.is_constant(S, 1, strictness=float("nan")), ValueError,
                 "strictness argument should be number between 0.0 and 1.0", id="strictness_nan"),
    pytest.param(lambda: signals.is_constant(S, 1, strictness="1"), ValueError,
                 "strictness argument should be number between 0.0 and 1.0", id="strictness_text"),
    pytest.param(lambda: signals.follows_reference(S, S, 0.1, time_tol=-0.001), ValueError,
                 "time_tol argument should be positive number.", id="follows_time_tol"),
    pytest.param(lambda: signals.is_ramp(S, 1, 0.1, time_tol=pd.Timedelta("-1ms")), ValueError,
                 "time_tol argument should be positive number.", id="ramp_negative_span"),
    pytest.param(lambda: signals.is_first_order(S, 1, 0, 1, 0.1, None, 1, time_tol=-1), ValueError,
                 "time_tol should be positive number.", id="first_order_time_tol"),
    pytest.param(lambda: signals.is_first_order(S, -1, 0, 1, 0.1, None, 1), ValueError,
                 "time_constant should be positive number.", id="time_constant_negative"),
    pytest.param(lambda: signals.is_first_order(S, pd.Timedelta("1s"), 0, 1, 0.1, None, 1), ValueError,
                 "time_constant should be positive number.", id="time_constant_span"),
    pytest.param(lambda: signals.is_first_order([0, 1], -1, 0, 1, 0.1, None, 2), ValueError,
                 "signal should be pandas Series object.", id="first_order_signal_first"),
    pytest.param(lambda: signals.is_constant(np.zeros(3), 1), ValueError,
                 "signal should be pandas Series object.", id="constant_signal"),
    pytest.param(lambda: signals.is_ramp(S, 1, 0.1, during=np.array([0, 0.001])), Exception,
                 "'During' argument should be two-value iterable that represents valid time interval.",
                 id="during_array"),
    pytest.param(lambda: signals.is_step(S, 0, 1, (0, 0.001), during="0, 1"), Exception,
                 "'During' argument should be two-value iterable that represents valid time interval.",
                 id="step_during_text"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text


def test_checks_pass_at_their_bounds():
    assert signals.is_first_order(S, 0, 0, 1, 10, None, True).result is True
    assert signals.follows_reference(S, S, 0, strictness=0.0, time_tol=0).result is True


def test_first_order_needs_during_and_strictness():
    with pytest.raises(TypeError, match=r"^is_first_order\(\) missing required argument 'strictness'$"):
        signals.is_first_order(S, 1, 0, 1, 0.1, None)


@pytest.mark.parametrize("call, text", [
    (lambda: signals.is_step(S, 0, 1), "is_step() missing required argument 'at_t'"),
    (lambda: signals.is_constant(S, 1, None, 1, 0), "is_constant() takes 4 positional arguments but 5 were given"),
    (lambda: signals.follows_reference(S, S, 0.1, tolerance=1), "follows_reference() got an unexpected keyword argument 'tolerance'"),
    (lambda: signals.is_ramp(S, 1, 0.1, None, slope=2), "is_ramp() got multiple values for argument 'slope'"),
], ids=["missing", "surplus", "unknown-keyword", "twice"])
def test_wrong_calls_are_refused_like_python_functions(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text


EMPTY_WINDOW = (0.0003, 0.0006)  # between the first two samples


@pytest.mark.parametrize("call", [
    pytest.param(lambda: signals.follows_reference(S, S, 0.1, during=EMPTY_WINDOW), id="follows_reference"),
    pytest.param(lambda: signals.is_ramp(S, 1, 0.1, during=EMPTY_WINDOW), id="is_ramp"),
    pytest.param(lambda: signals.is_constant(S, 1, during=EMPTY_WINDOW), id="is_constant"),
    pytest.param(lambda: signals.is_first_order(S, 1, 0, 1, 0.1, EMPTY_WINDOW, 1), id="is_first_order"),
    pytest.param(lambda: signals.is_step(S, 0, 1, (0, 0.001), during=EMPTY_WINDOW, find_start=False),
                 id="is_step_without_start_search"),
    pytest.param(lambda: signals.is_step(S, 0, 1, (0, 0.001), during=EMPTY_WINDOW), id="is_step"),
])
def test_window_between_two_samples_is_refused(call):
    # A window that holds no sample judges nothing: no verdict, and no
    # internal IndexError either.
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == ("The time window (300us, 600us) holds no sample of the signal: it lies between "
                                 "two of its samples.")


@pytest.mark.parametrize("call, recorded", [
    pytest.param(lambda s, d: signals.follows_reference(s, s, 1, during=d), True, id="follows_reference"),
    pytest.param(lambda s, d: signals.is_ramp(s, 1, 1, during=d), True, id="is_ramp"),
    pytest.param(lambda s, d: signals.is_constant(s, (0, 2), during=d), True, id="is_constant"),
    pytest.param(lambda s, d: signals.is_first_order(s, 1, 0, 1, 1, d, 1), False, id="is_first_order"),
    pytest.param(lambda s, d: signals.is_step(s, 0, 2, (0.002, 0.003), during=d), False, id="is_step"),
])
def test_analysed_window_record(call, recorded):
    sig = capture([0.0, 1.0, 2.0, 1.0], start_ms=2)
    whole = call(sig, None)
    cut = call(sig, (0.003, 0.0045))
    if recorded:
        assert whole.duringspans == {"Not considered for analysis": (2e6, 5e6)}
        assert cut.duringspans == {"Not considered for analysis": (3e6, 4e6)}
    else:
        assert whole.duringspans == {} and cut.duringspans == {}
    assert list(cut.series.index) == [ms(3), ms(4)]


# ---------------------------------------------------------------------------
# Ramp, first-order and constant references


def band_of(result):
    return result.refsig["upper_ref"].to_numpy(), result.refsig["lower_ref"].to_numpy()


def test_ramp_runs_from_first_value_at_slope():
    sig = capture(np.full(11, 7.0), step_ms=100)
    sig.iloc[0] = 2.0
    upper, lower = band_of(signals.is_ramp(sig, 3, 0))
    np.testing.assert_array_equal(upper, np.linspace(2, 5, 11))
    np.testing.assert_array_equal(lower, np.linspace(2, 5, 11))


@pytest.mark.parametrize("slope, expected", [
    pytest.param(0, [1, 1, 1, 1], id="flat"),
    pytest.param(-1, [1, 0.999, 0.998, 0.997], id="falling"),
])
def test_ramp_slopes(slope, expected):
    sig = capture([1.0, 5.0, 5.0, 5.0])
    upper, _ = band_of(signals.is_ramp(sig, slope, 0))
    np.testing.assert_allclose(upper, expected, rtol=0, atol=1e-12)


def _ns_index(*ticks):
    return pd.to_timedelta(np.array(ticks, dtype=np.int64), unit="ns")


# The ramp's stop reads (index[-1] - index[0]) / td("1s"): nanosecond spans
# past 2^53 rounded on their conversion to float, and a replaced `td` doing
# the dividing.
@pytest.mark.parametrize("index, td", [
    pytest.param(_ns_index(0, 5, 2**53 + 1), None, id="odd_ns_past_2_53"),
    pytest.param(_ns_index(-(2**61), 0, 2**62 + 12345), None, id="span_past_2_62"),
    pytest.param(_ns_index(0, 10**6, 2 * 10**9), lambda text: pd.Timedelta("2s"), id="replaced_td"),
])
def test_ramp_stop_follows_the_duration(monkeypatch, index, td):
    if td is not None:
        monkeypatch.setattr(impl, "td", td)
    sig = pd.Series([1.0, 2.0, 3.0], index=index, name="Vout")
    upper, _ = band_of(signals.is_ramp(sig, 3, 0))
    seconds = (index[-1] - index[0]) / (td or pd.Timedelta)("1s")
    np.testing.assert_array_equal(upper, np.linspace(1.0, 1.0 + seconds * 3, 3))


def test_ramp_over_a_span_past_the_timedelta_range_is_refused():
    sig = pd.Series([1.0, 2.0], index=_ns_index(-(2**62), 2**62), name="Vout")
    with pytest.raises(ValueError, match="^The time index of the signal reaches beyond what a time span of "
                                         "nanoseconds holds"):
        signals.is_ramp(sig, 3, 0)


def test_ramp_in_window_starts_at_first_sample_inside():
    sig = capture([0.0, 10.0, 10.002, 10.004, 0.0])
    result = signals.is_ramp(sig, 2, 0.0001, during=(0.001, 0.003))
    assert result.result is True
    np.testing.assert_allclose(band_of(result)[0], [10.0001, 10.0021, 10.0041], rtol=0, atol=1e-12)


def test_ramp_of_one_sample_is_that_sample():
    result = signals.is_ramp(capture([4.0]), 100, 0)
    assert result.result is True
    assert band_of(result)[0].tolist() == [4.0]


def test_first_order_reference_values():
    sig = capture(np.zeros(6), step_ms=100)
    upper, _ = band_of(signals.is_first_order(sig, 0.2, 1.0, 3.0, 0, None, 0))
    elapsed = np.arange(6) * 0.1
    np.testing.assert_allclose(upper, 3.0 + (1.0 - 3.0) * np.exp(-elapsed / 0.2), rtol=0,
                               atol=first_order_atol(1.0, 3.0, 0))


@pytest.mark.parametrize("args, band", [
    pytest.param((0, 0.0, 2.0), [2.1] * 4, id="zero_time_constant"),
    pytest.param((0.5, 2.0, 2.0), [2.1] * 4, id="init_equals_final"),
])
def test_first_order_degenerate_references_are_flat(args, band):
    sig = capture([2.0, 2.05, 2.0, 1.95])
    time_constant, init_value, final_value = args
    result = signals.is_first_order(sig, time_constant, init_value, final_value, 0.1, None, 1)
    assert result.result is True
    np.testing.assert_allclose(band_of(result)[0], band, rtol=0, atol=1e-15)


def test_constant_band_is_the_value_band():
    sig = capture([0.9, 1.1, 1.0])
    result = signals.is_constant(sig, (0.9, 1.1))
    assert result.result is True
    upper, lower = band_of(result)
    assert upper.tolist() == [1.1] * 3 and lower.tolist() == [0.9] * 3
    assert signals.is_constant(capture([1.0, 1.2, 1.0]), (0.9, 1.1)).msg == band_failure("66.6667", "100.0000")


def test_constant_accepts_a_single_value():
    assert signals.is_constant(capture([3, 3, 3], dtype=np.int64), 3).result is True


# ---------------------------------------------------------------------------
# Step judging

AT = (ms(3), ms(5))


@pytest.mark.parametrize("values, from_value, to_value, kwargs, verdict, msg", [
    pytest.param([0, 0, 0, 5, 10, 10, 10], (0, 1), (9, 10), {}, True, PASS_STEP, id="clean_up"),
    pytest.param([10, 10, 10, 5, 0, 0, 0], (9, 10), (0, 1), {}, True, PASS_STEP, id="clean_down"),
    pytest.param([0, 0, 10, 10, 10, 10, 10], (0, 1), (9, 10), {}, False,
                 step_failure("Vout", "85.71", "100.00"), id="rises_early"),
    pytest.param([0, 0, 0, 0, 0, 0, 10], (0, 1), (9, 10), {}, False,
                 step_failure("Vout", "85.71", "100.00"), id="rises_late"),
    pytest.param([0, 0, 0, 0, 0, 0, 10], (0, 1), (9, 10), {"strictness": 6 / 7}, True, PASS_STEP,
                 id="equal_share_passes"),
    pytest.param([0, 0, np.nan, 5, 10, 10, 10], (0, 1), (9, 10), {}, False,
                 step_failure("Vout", "85.71", "100.00"), id="nan_outside"),
    pytest.param([0, 0, 0, 10, 10, 10, 10], (0, 1), (9, 10), {}, True, PASS_STEP,
                 id="switch_instant_takes_to_band"),
    pytest.param([0, 0, 0, 5, 5, 5, 5], (0, 10), (4, 6), {}, True, PASS_STEP, id="equal_centres_upwards"),
    pytest.param([0, 0, 0, 8, 5, 5, 5], (0, 10), (4, 6), {}, False,
                 step_failure("Vout", "85.71", "100.00"), id="equal_centres_band_is_lower_to_upper"),
    pytest.param([0, 0, 0, 5, 10, 10, 10], (0, 1), (9, 10), {"strictness": 1.5}, False,
                 step_failure("Vout", "100.00", "150.00"), id="strictness_unchecked"),
])
def test_is_step_verdicts(values, from_value, to_value, kwargs, verdict, msg):
    result = signals.is_step(capture(values), from_value, to_value, AT, **kwargs)
    assert result.result is verdict
    assert result.msg == msg


def test_is_step_spans():
    result = signals.is_step(capture([5, 0, 0, 5, 10, 10, 10]), (0, 1), (9, 10), AT)
    assert list(result.spans) == ["From", "Allowed transition region", "To"]
    assert result.spans["From"] == (1e6, 3e6, 0, 1)  # from the first sample in the band
    assert result.spans["Allowed transition region"] == (3e6, 5e6, 0, 10)
    assert result.spans["To"] == (5e6, 6e6, 9, 10)
    assert result.refsig is None and result.duringspans == {} and result.vlines == {}


def test_is_step_start_search():
    late_start = capture([7, 7, 0, 0, 5, 10, 10, 10])
    at_t = (ms(4), ms(5))
    assert signals.is_step(late_start, (0, 1), (9, 10), at_t).result is True
    without = signals.is_step(late_start, (0, 1), (9, 10), at_t, find_start=False)
    assert without.msg == step_failure("Vout", "75.00", "100.00")


def test_is_step_never_reaching_from_band():
    sig = capture([5, 5, 5, 10])
    result = signals.is_step(sig, (0, 1), (9, 10), AT)
    assert result.result is False and result.msg == NEVER_STARTS
    assert result.spans == {}
    assert result.series is sig


def test_is_step_switch_before_judged_part():
    result = signals.is_step(capture([9.5, 9.5, 9.5, 10]), (0, 10), (9, 10), (0.0005, 0.001),
                             during=(0.002, 0.003))
    assert result.result is True
    assert result.spans["From"][0] > result.spans["From"][1]  # starts after it ends


def test_is_step_name_none_in_message():
    result = signals.is_step(capture([0, 0, 10, 10, 10, 10, 10], name=None), (0, 1), (9, 10), AT)
    assert result.msg == step_failure("None", "85.71", "100.00")


def test_is_step_debug_line(caplog):
    with caplog.at_level(logging.DEBUG, logger="korvane.test.signals.impl"):
        signals.is_step(capture([0, 0, 0, 5, 10, 10, 10]), (0, 1), (9, 10), AT)
    assert [r.getMessage() for r in caplog.records] == [
        "from_value (0, 1) to_value (9, 10) at_t (3ms, 5ms) transition (0, 10)"]


def test_is_step_search_failure_is_a_verdict_but_interrupts_are_not(monkeypatch):
    sig = capture([0, 0, 0, 5, 10, 10, 10])

    def broken(*args):
        raise ValueError("broken search")
    monkeypatch.setattr(impl, "find", broken)
    assert signals.is_step(sig, (0, 1), (9, 10), AT).msg == NEVER_STARTS

    def interrupted(*args):
        raise KeyboardInterrupt
    monkeypatch.setattr(impl, "find", interrupted)
    with pytest.raises(KeyboardInterrupt):
        signals.is_step(sig, (0, 1), (9, 10), AT)


@pytest.mark.parametrize("from_range, to_range, region", [
    pytest.param((0, 1), (9, 10), (0, 10), id="up"),
    pytest.param((9, 10), (0, 1), (0, 10), id="down"),
    pytest.param((0, 10), (4, 6), (0, 10), id="nested"),
    pytest.param([0, 1], [2, 3], (0, 3), id="lists"),
])
def test_calc_transition_region(from_range, to_range, region):
    assert impl._calc_transition_region(from_range, to_range) == region


# ---------------------------------------------------------------------------
# Judging core lookups


def test_reference_builders_hand_their_reference_to_the_current_core(monkeypatch):
    calls = []

    def core(*args):
        calls.append(args)
        return args[4]
    monkeypatch.setattr(impl, "_follows_reference", core)
    sig = capture([1.0, 2.0, 3.0])
    result = signals.is_ramp(sig, 1, 0.5, time_tol=0.002)
    signal, ref, tol, strictness, passed, time_tol = calls[-1]
    assert passed is result and signal is sig and (tol, strictness, time_tol) == (0.5, 1, 0.002)
    assert ref.index is sig.index
    signals.is_constant(sig, (1, 3))
    assert len(calls[-1]) == 5  # no time tolerance: the core's default
    assert calls[-1][1].to_dict() == {ms(0): 2.0, ms(2): 2.0}
    signals.is_first_order(sig, 1, 0, 1, 0.1, None, 1)
    assert not isinstance(calls[-1][1], pd.Series)
    assert len(calls[-1][1]) == 3


# ---------------------------------------------------------------------------
# Assertion functions


def judged(verdict):
    values = [0, 0, 0, 5, 10, 10, 10] if verdict else [0, 0, 10, 10, 10, 10, 10]
    return signals.is_step(capture(values), (0, 1), (9, 10), AT)


def test_assert_analysis():
    failed, passed = judged(False), judged(True)
    assert impl.assert_analysis(failed, False) is None
    assert impl.assert_analysis(passed, 1) is None
    with pytest.raises(AssertionError) as info:
        impl.assert_analysis(passed, False)
    assert info.value.args == (passed.msg,)
    with pytest.raises(AssertionError) as info:
        impl.assert_analysis(failed, True)
    assert info.value.args == (failed.msg,)
    with pytest.raises(TypeError, match="^Expected an AnalysisResult object.$"):
        impl.assert_analysis(None, True)


def test_assert_analysis_with_assertions_disabled():
    script = textwrap.dedent("""
        import numpy as np, pandas as pd
        import korvane.test.signals as signals
        from korvane.test.signals import impl
        index = pd.to_timedelta(np.arange(3), unit="ms")
        failed = signals.is_constant(pd.Series([0.0, 5.0, 0.0], index=index), 0)
        assert failed.result is False
        print(impl.assert_analysis(failed, True))
        try:
            impl.assert_analysis(None, True)
        except TypeError as error:
            print(error)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=120,
                         check=True).stdout
    assert out.splitlines() == ["None", "Expected an AnalysisResult object."]


WRAPPED = [
    ("assert_is_step", "is_step", (S, 0, 1, (0, 0.001)), (S, 0, 1, (0, 0.001), None, 1, True)),
    ("assert_is_constant", "is_constant", (S, 1), (S, 1, None, 1)),
    ("assert_is_first_order", "is_first_order", (S, 1, 0, 1, 0.1, None, 0.5),
     (S, 1, 0, 1, 0.1, None, 0.5, 0)),
    ("assert_follows_reference", "follows_reference", (S, S, 0.1), (S, S, 0.1, None, 1, 0)),
    ("assert_is_ramp", "is_ramp", (S, 2, 0.1), (S, 2, 0.1, None, 1, 0)),
]


@pytest.mark.parametrize("wrapper, name, given, passed_on", WRAPPED, ids=[w[0] for w in WRAPPED])
def test_wrappers_call_the_package_function_at_call_time(monkeypatch, wrapper, name, given, passed_on):
    calls = []
    verdicts = {True: judged(True), False: judged(False)}
    outcome = {"verdict": True}

    def replacement(*args, **kwargs):
        calls.append((args, kwargs))
        return verdicts[outcome["verdict"]]
    monkeypatch.setattr(signals, name, replacement)
    assert getattr(impl, wrapper)(*given) is None
    assert len(calls) == 1
    args, kwargs = calls[0]
    assert kwargs == {} and len(args) == len(passed_on)
    assert all(a is b or a == b for a, b in zip(args, passed_on))

    outcome["verdict"] = False
    with pytest.raises(AssertionError, match="does not conform"):
        getattr(impl, wrapper)(*given)

    monkeypatch.setattr(signals, name, lambda *args: True)
    with pytest.raises(TypeError, match="^Expected an AnalysisResult object.$"):
        getattr(impl, wrapper)(*given)


PARAMETERS = {
    "is_step": ["signal", "from_value", "to_value", "at_t", "during", "strictness", "find_start"],
    "is_constant": ["signal", "at_value", "during", "strictness"],
    "is_first_order": ["signal", "time_constant", "init_value", "final_value", "tol", "during", "strictness",
                       "time_tol"],
    "follows_reference": ["signal", "ref_signal", "tol", "during", "strictness", "time_tol"],
    "is_ramp": ["signal", "slope", "tol", "during", "strictness", "time_tol"],
}


@pytest.mark.parametrize("wrapper, name", [w[:2] for w in WRAPPED], ids=[w[0] for w in WRAPPED])
def test_wrappers_take_the_parameters_of_the_judged_function(monkeypatch, wrapper, name):
    assert getattr(impl, wrapper).__text_signature__ == getattr(impl, name).__text_signature__
    calls = []
    passed = judged(True)
    monkeypatch.setattr(signals, name, lambda *args: calls.append(args) or passed)
    markers = {parameter: object() for parameter in PARAMETERS[name]}
    getattr(impl, wrapper)(**markers)
    assert calls == [tuple(markers.values())]
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such'"):
        getattr(impl, wrapper)(**markers, no_such=1)


def test_public_callables_say_what_they_take_return_and_raise():
    fixed = {"find_all_slow", "AnalysisResult"}
    public = [name for name, value in vars(impl).items()
              if not name.startswith("_") and callable(value) and getattr(value, "__module__", None) == impl.__name__]
    assert {"find", "is_step", "stepinfo", "StepInfo", "assert_is_ramp"} <= set(public)
    for name in sorted(set(public) - fixed):
        doc = getattr(impl, name).__doc__
        assert doc and "Returns" in doc or name == "StepInfo", name
    assert "Fields" in impl.StepInfo.__doc__
    assert "percent of the step amplitude" in impl.stepinfo.__doc__
    assert "signal units" in impl.is_constant.__doc__ and "seconds" in impl.is_ramp.__doc__
    for method in ("__init__", "__bool__", "__eq__", "__repr__", "_filename_from_title"):
        assert getattr(impl.AnalysisResult, method).__doc__, method


def test_result_methods_refuse_wrong_calls_like_python_methods():
    with pytest.raises(TypeError, match=r"^AnalysisResult\.__init__\(\) missing required argument 'title'$"):
        impl.AnalysisResult(capture([1]))
    with pytest.raises(TypeError, match=r"^AnalysisResult\.plot\(\) takes 3 positional arguments but 4 were given$"):
        judged(True).plot(None, None, None)


def test_wrappers_run_the_real_functions():
    sig = capture([0, 0, 0, 5, 10, 10, 10])
    assert signals.assert_is_step(sig, (0, 1), (9, 10), AT) is None
    with pytest.raises(AssertionError) as info:
        signals.assert_is_constant(sig, (0, 1))
    assert info.value.args == (band_failure("42.8571", "100.0000"),)
    with pytest.raises(ValueError, match="signal argument should be pandas Series object."):
        signals.assert_follows_reference([1], sig, 0.1)


def test_package_exposes_the_functions():
    for name in ("follows_reference", "is_ramp", "is_first_order", "is_constant", "is_step", "assert_analysis",
                 "assert_is_step", "assert_is_constant", "assert_is_first_order", "assert_follows_reference",
                 "assert_is_ramp"):
        assert getattr(signals, name) is getattr(impl, name)
    assert signals.impl is impl


def _ramp_on(unit):
    index = pd.to_timedelta(np.arange(10) * 1e-3, unit="s").as_unit(unit)
    return pd.Series(np.arange(10.0), index=index, name="x")


@pytest.mark.parametrize("judge", [
    lambda x: signals.is_ramp(x, 1000, 0.1),
    lambda x: signals.is_constant(x, (0, 9)),
    lambda x: signals.is_step(x, 0, 9, (0, 0.01)),
    lambda x: signals.follows_reference(x, x, 0.1),
    lambda x: signals.is_first_order(x, 0.01, 0, 1, 0.1, None, 1),
], ids=["ramp", "constant", "step", "reference", "first-order"])
def test_coarse_time_index_is_judged_in_nanoseconds(judge):
    coarse, fine = judge(_ramp_on("ms")), judge(_ramp_on("ns"))
    assert (coarse.result, coarse.msg, coarse.title) == (fine.result, fine.msg, fine.title)
    assert coarse.spans == fine.spans
    assert coarse.duringspans == fine.duringspans
    assert impl._float(pd.Timedelta(1, unit="s").as_unit("ms")) == 1e9


# ---------------------------------------------------------------------------
# Bands open on one side (an infinite edge)

INF = float("inf")


@pytest.mark.parametrize("band, inside", [
    pytest.param((0, INF), True, id="open_above"),
    pytest.param((-INF, 2), True, id="open_below"),
    pytest.param((-INF, INF), True, id="every_value"),
    pytest.param((1.5, INF), False, id="open_above_over_the_signal"),
    pytest.param((-INF, 0.5), False, id="open_below_under_the_signal"),
    pytest.param((1e308, 1.7e308), False, id="finite_edges_whose_centre_overflows"),
])
@pytest.mark.parametrize("dtype", [float, object], ids=["floats", "objects"])
@pytest.mark.filterwarnings("ignore:DataFrame.interpolate with object dtype:FutureWarning")
def test_half_open_band_is_judged_against_its_edges(band, inside, dtype):
    # A missing float sample is filled before judging (objects are not).
    gap = np.nan if dtype is float else 1.0
    ones = capture([1.0] * 5 + [gap] + [1.0] * 4, dtype=dtype)
    result = signals.is_constant(ones, band)
    assert result.result is inside, result.msg
    # Judged as find_all judges the same band: every sample, or none.
    assert len(signals.find_all(ones.astype(float).fillna(1.0), "at", band)) == (10 if inside else 0)
    assert list(result.refsig["lower_ref"]) == [band[0]] * 10
    assert list(result.refsig["upper_ref"]) == [band[1]] * 10


def test_band_around_a_value_with_infinite_tolerance_takes_every_sample():
    from korvane.test.ranges import around
    assert signals.is_constant(capture([1.0, -5.0, 1e300]), around(1, INF)).result is True


def test_closed_band_is_still_judged_around_its_centre(pandas_form):
    sig = capture([0.9, 1.0, 1.1, 1.2])
    ours = signals.is_constant(sig, (0.9, 1.1), strictness=0.75)
    theirs = pandas_form.is_constant(sig, (0.9, 1.1), strictness=0.75)
    assert (ours.result, ours.msg) == (theirs.result, theirs.msg)
    pd.testing.assert_series_equal(ours.refsig["upper_ref"], theirs.refsig["upper_ref"], check_freq=False)


@pytest.mark.parametrize("values, from_value, to_value", [
    pytest.param([5.0] * 5 + [0.0] * 5, (4, INF), (-1, INF), id="falling_between_bands_open_above"),
    pytest.param([5.0] * 5 + [0.0] * 5, (4, 6), (-1, 1), id="falling_between_closed_bands"),
    pytest.param([5.0] * 5 + [0.0] * 5, (-INF, 6), (-INF, 1), id="falling_between_bands_open_below"),
    pytest.param([0.0] * 5 + [5.0] * 5, (-1, INF), (4, INF), id="rising_between_bands_open_above"),
    pytest.param([0.0] * 5 + [5.0] * 5, (-INF, 0.5), (0.5, INF), id="rising_between_opposite_open_bands"),
])
def test_step_between_open_bands_keeps_its_direction(values, from_value, to_value):
    # The step happens inside the window (4 ms to 6 ms). Taken as rising, a
    # fall between bands open above kept the floor of the "from" band up to
    # the window's end and failed the sample that had already fallen.
    result = signals.is_step(capture(values), from_value, to_value, (0.004, 0.006))
    assert result.result is True, result.msg


# ---------------------------------------------------------------------------
# The time-tolerance window from the sampling period in nanoseconds


def lagging_pair(step_ns, n=40, lag=1, first_repeats=1):
    """A step and the same step `lag` samples later on a grid of `step_ns`;
    the first time appears `first_repeats` times."""
    ticks = np.r_[np.zeros(first_repeats - 1, dtype=np.int64), np.arange(n, dtype=np.int64) * step_ns]
    index = pd.to_timedelta(ticks, unit="ns")
    ref = pd.Series((np.arange(ticks.size) >= ticks.size // 2).astype(float), index=index, name="Vref")
    return ref.shift(lag, fill_value=0.0).rename("Vout"), ref


@pytest.mark.parametrize("step_ns, first_repeats", [
    pytest.param(500, 1, id="500ns_grid"),
    pytest.param(1, 1, id="1ns_grid"),
    pytest.param(1500, 1, id="1.5us_grid"),
    pytest.param(MS, 2, id="first_time_repeated"),
    pytest.param(MS, 4, id="first_time_thrice_repeated"),
])
def test_time_tol_window_counts_sampling_periods(step_ns, first_repeats):
    sig, ref = lagging_pair(step_ns, first_repeats=first_repeats)
    seconds = step_ns / 1e9
    # One sample of lag: a window of 2 rows (one on either side) covers it,
    # a window of less than one row does not.
    assert signals.follows_reference(sig, ref, 0.1, time_tol=1.5 * seconds).result is True
    assert signals.follows_reference(sig, ref, 0.1, time_tol=0.4 * seconds).result is False
    assert signals.is_ramp(sig * 0, 0, 0.1, time_tol=1.5 * seconds).result is True


def test_time_tol_of_500ns_grid_from_the_issue():
    s = pd.Series(np.ones(10), index=pd.to_timedelta(np.arange(10) * 500, unit="ns"), name="Vout")
    assert signals.follows_reference(s, s, 0.1, time_tol=1e-6).result is True


@pytest.mark.parametrize("ticks", [[0, 0, 0], [5]], ids=["one_distinct_time", "one_sample"])
def test_time_tol_without_a_sampling_period_is_refused(ticks):
    s = pd.Series(np.ones(len(ticks)), index=pd.to_timedelta(ticks, unit="ns"), name="Vout")
    with pytest.raises(ValueError) as raised:
        signals.follows_reference(s, s, 0.1, time_tol=1e-3)
    assert str(raised.value) == NO_PERIOD
    # Without a time tolerance there is nothing to refuse.
    assert signals.follows_reference(s, s, 0.1).result is True


# ---------------------------------------------------------------------------
# Numbers of other kinds judged at their value: exact numbers (Fraction,
# Decimal), numpy's scalars of any width, numpy's bool


def verdict(found):
    """What a judgement or a search gives, comparable across calls."""
    if isinstance(found, impl.AnalysisResult):
        band = found.refsig and tuple(found.refsig[edge].to_numpy(dtype=float).tolist()
                                      for edge in ("upper_ref", "lower_ref"))
        spans = {label: tuple(float(x) for x in box) for label, box in found.spans.items()}
        return found.result, found.msg, band, spans
    if isinstance(found, pd.Index):
        return list(found)
    return found


ONE_TO_SIX = capture([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
UP_STEP = capture([0.0, 0.0, 1.0, 5.0, 6.0, 6.0])

# Every function that takes a band or a level, the band's numbers made by `x`.
BAND_CALLS = [
    pytest.param(lambda x: signals.is_constant(ONE_TO_SIX, (x(0), x(6))), id="is_constant_every_sample"),
    pytest.param(lambda x: signals.is_constant(ONE_TO_SIX, (x(2), x(5)), strictness=0.5), id="is_constant_share"),
    pytest.param(lambda x: signals.is_constant(ONE_TO_SIX, (x(0), x(6)), (0.001, 0.004)),
                 id="is_constant_windowed"),
    pytest.param(lambda x: signals.is_constant(ONE_TO_SIX, x(3), strictness=0), id="is_constant_one_value"),
    pytest.param(lambda x: signals.is_step(UP_STEP, (x(0), x(1)), (x(5), x(6)), (0.002, 0.003)), id="is_step"),
    pytest.param(lambda x: signals.is_step(UP_STEP, (x(5), x(6)), (x(0), x(1)), (0.002, 0.003), find_start=False),
                 id="is_step_failing_downwards"),
    pytest.param(lambda x: signals.find_all(ONE_TO_SIX, "at", (x(2), x(4))), id="find_all"),
    pytest.param(lambda x: signals.find_all(ONE_TO_SIX, "above", x(4), "below"), id="find_all_transition"),
    pytest.param(lambda x: signals.find_all_slow(ONE_TO_SIX, "outside", (x(2), x(4))), id="find_all_slow"),
    pytest.param(lambda x: signals.find(ONE_TO_SIX, "above", x(3)), id="find"),
    pytest.param(lambda x: signals.find_edges(ONE_TO_SIX, x(3), rising=True), id="find_edges"),
]


@pytest.mark.parametrize("call", BAND_CALLS)
@pytest.mark.parametrize("kind", [
    pytest.param(Fraction, id="fraction"),
    pytest.param(Decimal, id="decimal"),
    pytest.param(np.longdouble, id="longdouble"),
    pytest.param(np.float32, id="float32"),
    pytest.param(np.int8, id="int8"),
    pytest.param(np.uint8, id="uint8"),
    pytest.param(np.uint64, id="uint64"),
])
def test_band_of_other_numbers_is_judged_as_the_band_of_their_floats(call, kind):
    # A band of Fractions was spread over one row of the band's edge only
    # (is_constant failed samples 1..6 in (0, 6)), and a long double one was
    # refused by pandas.
    assert verdict(call(kind)) == verdict(call(float))


@pytest.mark.parametrize("call", [
    pytest.param(lambda x: signals.is_constant(capture([1.0, 1.0, 0.0]), x, strictness=0.5), id="is_constant"),
    pytest.param(lambda x: signals.find_all(capture([1.0, 0.0, 1.0]), "at", x), id="find_all"),
    pytest.param(lambda x: signals.find_edges(capture([0.0, 1.0]), x, rising=True), id="find_edges"),
])
def test_numpy_bool_as_a_band_is_the_bool(call):
    assert verdict(call(np.True_)) == verdict(call(True))


FIRST_ORDER = capture(10 - 10 * np.exp(-np.arange(10) / 1.0))


@pytest.mark.parametrize("kind", [np.uint8, np.int8, np.uint16, np.int32, np.uint64, np.int64],
                         ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("init_value, final_value", [(0, 10), (10, 0)], ids=["rising", "falling"])
def test_numpy_integers_of_a_first_order_response_are_taken_at_their_value(kind, init_value, final_value):
    # uint8(0) - uint8(10) is 246 in numpy's own arithmetic: the reference
    # started at 256.5 above the signal.
    signal = FIRST_ORDER if init_value == 0 else 10 - FIRST_ORDER
    plain = signals.is_first_order(signal, 0.001, init_value, final_value, 1, None, 1)
    assert plain.result is True
    given = signals.is_first_order(signal, 0.001, kind(init_value), kind(final_value), kind(1), None, 1)
    assert verdict(given) == verdict(plain)
    assert given.title == plain.title
