"""Every form pandas holds samples in, in every analysis function, stepinfo
included: each call gives what the same call gives on the float64 Series of
the same numbers (NaN for a missing sample). And the clear refusals where
pandas' own errors came through: booleans in stepinfo, arrays given as
numbers, odd evaluation starts, references whose times repeat; what the
other inputs mean: Decimal NaN band ends, Arrow time indexes, repeated times
in follows_reference, numpy integers held as objects in the searches."""
import datetime
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import korvane.test.signals as signals
from test_signals_refusals import (ANALYSES, ARROW, ASSERTIONS, DATES, JUDGING, NAT, RAMP_12, SEARCHES, STEP_12,
                                   assert_same_outcome, capture, outcome, same)

# A step from 5 that comes back to 5: no amplitude.
FLAT_12 = np.array([5.0, 5.0, 7.0, 3.0, 6.0, 4.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0])


def objects(convert, missing=None):
    """Each number converted, a NaN as `missing`."""
    return lambda numbers: pd.array([missing if np.isnan(v) else convert(v) for v in numbers], dtype=object)


def integers(convert, missing=None):
    return objects(lambda v: convert(int(v)), missing)


# Each form from float64 numbers (Decimal and Fraction hold each float64
# exactly), and whether it holds only integers (the numbers are then made
# integers first). A NaN is the form's missing value.
FORMS = [
    pytest.param(objects(lambda v: Decimal(float(v))), False, id="Decimal"),
    pytest.param(objects(lambda v: Fraction(float(v))), False, id="Fraction"),
    pytest.param(objects(float), False, id="floats-as-objects"),
    pytest.param(integers(int), True, id="ints-as-objects"),
    pytest.param(integers(int, pd.NA), True, id="ints-as-objects-NA"),
    pytest.param(integers(np.int64), True, id="int64-as-objects"),
    pytest.param(lambda numbers: numbers.astype(np.float32), False, id="float32"),
    pytest.param(lambda numbers: numbers.astype(np.float16), False, id="float16"),
    pytest.param(lambda numbers: numbers.astype(np.longdouble), False, id="long-double"),
    pytest.param(lambda numbers: pd.arrays.SparseArray(numbers), False, id="sparse"),
    pytest.param(lambda numbers: pd.arrays.SparseArray(numbers.astype(np.int64)), True, id="sparse-ints"),
    pytest.param(lambda numbers: pd.Categorical(numbers), False, id="categorical"),
    pytest.param(lambda numbers: pd.Categorical(pd.array(numbers, dtype="Int64")), True, id="categorical-ints"),
    pytest.param(lambda numbers: pd.array(numbers, dtype="double[pyarrow]"), False, marks=ARROW, id="arrow-doubles"),
    pytest.param(lambda numbers: pd.array(numbers, dtype="Int64").astype("int64[pyarrow]"), True, marks=ARROW,
                 id="arrow-ints"),
    pytest.param(lambda numbers: arrow_decimals(numbers, 2), False, marks=ARROW, id="arrow-decimals"),
    pytest.param(lambda numbers: arrow_decimals(numbers, 0), True, marks=ARROW, id="arrow-whole-decimals"),
]


def arrow_decimals(numbers, scale):
    """Arrow decimals of `scale` places (each number rounded to them), NA for a NaN."""
    import pyarrow as pa
    held = [None if np.isnan(v) else Decimal(repr(round(float(v), scale))) for v in numbers]
    return pd.array(held, dtype=pd.ArrowDtype(pa.decimal128(12, scale)))


def in_form(make, numbers):
    """The Series of `numbers` in the form, and the float64 Series of the numbers it holds."""
    values = make(numbers)
    held = pd.Series(values, index=capture(numbers).index, name="Vout")
    numbers = values.astype(float) if isinstance(values, np.ndarray) else values.to_numpy(dtype=float,
                                                                                          na_value=np.nan)
    plain = pd.Series(numbers, index=held.index, name="Vout")
    return held, plain


@pytest.mark.parametrize("call", ANALYSES)
@pytest.mark.parametrize("samples", [pytest.param(STEP_12, id="step"), pytest.param(RAMP_12, id="ramp"),
                                     pytest.param(FLAT_12, id="flat")])
@pytest.mark.parametrize("make, whole, missing", [
    pytest.param(*form.values, missing, marks=form.marks, id="{}-{}".format(form.id, text))
    for form in FORMS for missing, text in [(None, "complete"), (6, "one-missing")]
    # An integer sparse array holds no missing value.
    if not (form.id == "sparse-ints" and missing is not None)
])
def test_every_form_is_analysed_as_its_float64_numbers(call, samples, make, whole, missing, request):
    numbers = np.round(samples * 10) if whole else samples.copy()
    if missing is not None:
        numbers[missing] = np.nan
    held, plain = in_form(make, numbers)
    call_id = request.node.callspec.id.rsplit("-", 1)[1]
    if call_id == "find_all_slow" and missing is not None and held.dtype == object:
        # The walk compares each object with the band as Python does: None
        # has no order.
        return
    if held.dtype in (np.float16, np.float32) and call_id in ("follows_itself", "as_reference"):
        # A reference's band is made in the reference's own dtype, as pandas
        # makes it: float16 and float32 round it.
        return
    assert_same_outcome(outcome(call, plain), numbers_as_float64(outcome(call, held)))


# Sample arrays drawn, rendered into every form: the call gives what it gives
# on the float64 Series of the numbers the form holds.
FORM_IDS = [form.id for form in FORMS]
drawn_numbers = st.lists(
    st.one_of(st.floats(-1e3, 1e3), st.integers(-50, 50).map(float),
              st.sampled_from([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -1e-310, 1e300, -1e300])),
    min_size=1, max_size=12)


def renderable(form_id, numbers):
    """The numbers as the form can hold them (whole numbers for integer
    forms, NaN missing), or None where it cannot."""
    form = FORMS[FORM_IDS.index(form_id)]
    numbers = np.array(numbers)
    if form.values[1]:  # integers
        numbers = np.where(np.isfinite(numbers), np.round(numbers), np.nan)
        if form_id == "sparse-ints" and np.isnan(numbers).any():
            return None
        if (np.abs(numbers[~np.isnan(numbers)]) > 2**53).any():
            return None
    if form_id == "Fraction" and np.isinf(numbers).any():
        return None
    if form_id.startswith("arrow-") and "decimals" in form_id:
        if np.isinf(numbers).any() or (np.abs(numbers[~np.isnan(numbers)]) >= 1e9).any():
            return None
    return numbers


@pytest.mark.parametrize("call", ANALYSES)
@given(form_id=st.sampled_from(FORM_IDS), drawn=drawn_numbers)
def test_drawn_samples_in_every_form_are_analysed_as_their_float64_numbers(call, form_id, drawn):
    numbers = renderable(form_id, drawn)
    assume(numbers is not None)
    form = FORMS[FORM_IDS.index(form_id)]
    if any(mark.name == "skipif" and mark.args[0] for mark in form.marks):
        return
    with np.errstate(over="ignore"):  # float16 and float32 hold large numbers as inf
        held, plain = in_form(form.values[0], numbers)
    call_id = [p.id for p in ANALYSES][[p.values[0] for p in ANALYSES].index(call)]
    if call_id == "find_all_slow" and held.dtype == object and held.isna().any():
        return  # the walk compares each object as Python does: None has no order
    if held.dtype in (np.float16, np.float32) and call_id in ("follows_itself", "as_reference"):
        return  # a reference's band is made in the reference's own dtype, as pandas makes it
    with np.errstate(all="ignore"):
        expected = outcome(call, plain)
        got = numbers_as_float64(outcome(call, held))
    if expected[0] == "raised":
        assert got[:2] == expected[:2], (expected, got)
    else:
        assert same(expected, got), "\n{}\n{}".format(expected, got)


def numbers_as_float64(found):
    """An outcome with each Decimal and Fraction as its float64: the record
    holds the signal's own elements, whose numbers the figures are made of."""
    if isinstance(found, dict):
        return {k: numbers_as_float64(v) for k, v in found.items()}
    if isinstance(found, (tuple, list)):
        return type(found)(numbers_as_float64(v) for v in found)
    if isinstance(found, (Decimal, Fraction)):
        return np.float64(found)
    return found


def test_stepinfo_of_a_step_without_amplitude_holds_the_samples_and_infinite_percentages():
    held = capture(FLAT_12).astype(int).astype(object)
    with np.errstate(divide="ignore"):
        info = signals.stepinfo(held, 2, None, (0.1, 0.9), None, None, None, None)
    assert (info.peak, info.low_peak) == (7, 3) and type(info.peak) is int
    assert info.overshoot == np.inf and info.undershoot == np.inf


def test_stepinfo_reports_the_samples_as_the_series_holds_them():
    held = capture([0, 0, 5, 11, 10, 10]).apply(lambda v: Decimal(int(v))).astype(object)
    info = signals.stepinfo(held, 2, None, (0.1, 0.9), None, None, None, None)
    assert [type(v) for v in (info.initial_value, info.final_value, info.peak, info.low_peak)] == [Decimal] * 4
    assert type(info.overshoot) is np.float64 and info.overshoot == 10.0


# ---------------------------------------------------------------------------
# Booleans in stepinfo: one refusal for every form

BOOLS = [False, False, True, True, True, True]
BOOL_TEXT = ("The samples of the signal are booleans: a step response is measured on numbers "
             "(signal.astype(float) gives 0.0 and 1.0).")


@pytest.mark.parametrize("values", [
    pytest.param(np.array(BOOLS), id="numpy"),
    pytest.param(pd.array(BOOLS, dtype="boolean"), id="nullable"),
    pytest.param(pd.array(BOOLS, dtype="bool[pyarrow]"), marks=ARROW, id="arrow"),
    pytest.param(pd.array(BOOLS, dtype=object), id="objects"),
    pytest.param(pd.array([np.bool_(b) for b in BOOLS], dtype=object), id="numpy-bools-as-objects"),
    pytest.param(pd.array([None] + BOOLS[1:], dtype=object), id="objects-with-None"),
    pytest.param(pd.Categorical(BOOLS), id="categorical"),
    pytest.param(pd.arrays.SparseArray(BOOLS), id="sparse"),
])
def test_stepinfo_refuses_booleans_of_every_form(values):
    with pytest.raises(TypeError) as raised:
        signals.stepinfo(pd.Series(values, index=capture(BOOLS).index), 2, None, (0.1, 0.9), None, None, None, None)
    assert str(raised.value) == BOOL_TEXT


# ---------------------------------------------------------------------------
# Numbers: a 0-d array is one, any other array is refused by name

SIX = capture([0.0, 0.0, 5.0, 11.0, 10.0, 10.0], step_ms=10)


def stepinfo_with(**given):
    arguments = dict(settling_time_threshold=2, settling_time_threshold_abs=None, rise_time_thresholds=(0.1, 0.9),
                     ss_during=None, initial_value_override=None, final_value_override=None,
                     evaluate_from_time=None)
    arguments.update(given)
    return lambda x: signals.stepinfo(SIX, **{k: (x if v == "x" else v) for k, v in arguments.items()})


NUMBER_ARGUMENTS = [
    pytest.param(lambda x: signals.is_ramp(SIX, x, 1), "slope", id="is_ramp-slope"),
    pytest.param(lambda x: signals.is_ramp(SIX, 200, x), "tol", id="is_ramp-tol"),
    pytest.param(lambda x: signals.is_first_order(SIX, 0.01, x, 10, 3, None, 1), "init_value",
                 id="is_first_order-init_value"),
    pytest.param(lambda x: signals.follows_reference(SIX, SIX, x), "tol", id="follows_reference-tol"),
    pytest.param(lambda x: signals.find_edges(SIX, x, rising=True), "value", id="find_edges-value"),
    pytest.param(stepinfo_with(settling_time_threshold="x"), "settling_time_threshold", id="stepinfo-settling"),
    pytest.param(stepinfo_with(settling_time_threshold_abs="x"), "settling_time_threshold_abs",
                 id="stepinfo-settling-abs"),
    pytest.param(stepinfo_with(final_value_override="x"), "final_value_override", id="stepinfo-final"),
]


@pytest.mark.parametrize("call, name", NUMBER_ARGUMENTS)
def test_a_0d_array_is_its_number(call, name):
    assert_same_outcome(outcome(call, 4.0), outcome(call, np.array(4.0)))


@pytest.mark.parametrize("array", [np.array([4.0]), np.array([4.0, 4.0]), np.ones((1, 1))],
                         ids=["one", "two", "2-d"])
@pytest.mark.parametrize("call, name", NUMBER_ARGUMENTS)
def test_any_other_array_given_as_a_number_is_refused_by_name(call, name, array):
    with pytest.raises(TypeError) as raised:
        call(array)
    assert str(raised.value) == "{} should be a number, got {!r}.".format(name, array)


@pytest.mark.parametrize("start", [True, np.True_, 1j, b"0.01", [0.01]], ids=["True", "numpy-True", "complex", "bytes",
                                                                            "list"])
def test_stepinfo_refuses_an_evaluation_start_that_is_no_time_by_name(start):
    with pytest.raises(TypeError) as raised:
        stepinfo_with(evaluate_from_time="x")(start)
    assert str(raised.value) == (
        "evaluate_from_time should be a time span or a number of seconds, got {!r}.".format(start))


def test_stepinfo_refuses_an_evaluation_start_text_that_is_no_time_by_name():
    with pytest.raises(ValueError, match="^evaluate_from_time should be a time span or a number of seconds, got 'x'"):
        stepinfo_with(evaluate_from_time="x")("x")


@pytest.mark.parametrize("start", [0.01, "10ms", pd.Timedelta("10ms"), np.timedelta64(10, "ms"), np.array(0.01)],
                         ids=["seconds", "text", "Timedelta", "numpy-span", "0-d-array"])
def test_stepinfo_takes_an_evaluation_start_of_any_time_form(start):
    assert_same_outcome(outcome(stepinfo_with(evaluate_from_time="x"), 0.01),
                        outcome(stepinfo_with(evaluate_from_time="x"), start))


# ---------------------------------------------------------------------------
# Band ends: a Decimal NaN is a NaN end

BAND_CALLS = [
    pytest.param(lambda s, end: signals.is_constant(s, (0, end)), id="is_constant"),
    pytest.param(lambda s, end: signals.is_step(s, (0, end), 1, (0.003, 0.006)), id="is_step"),
    pytest.param(lambda s, end: signals.find(s, "at", (0, end)), id="find"),
    pytest.param(lambda s, end: signals.find_all(s, "at", (end, 1)), id="find_all"),
    pytest.param(lambda s, end: signals.find_all_slow(s, "below", (end, 1)), id="find_all_slow"),
]


@pytest.mark.parametrize("end", [Decimal("NaN"), Decimal("sNaN"), Decimal("-NaN")], ids=["NaN", "sNaN", "-NaN"])
@pytest.mark.parametrize("call", BAND_CALLS)
def test_decimal_nan_band_end_is_a_nan_end(call, end):
    signal = capture(STEP_12)
    assert_same_outcome(outcome(call, signal, float("nan")), outcome(call, signal, end))


# ---------------------------------------------------------------------------
# Arrow time indexes

def arrow_dates(tz=None):
    dates = pd.date_range("2024-01-01", periods=12, freq="ms", tz=tz)
    return dates, pd.Index(dates.astype(object), dtype="timestamp[ns{}][pyarrow]".format(", tz=" + tz if tz else ""))


def what_happens(call, signal):
    try:
        found = call(signal)
    except Exception as error:
        return type(error), str(error)
    return list(found) if isinstance(found, pd.Index) else found


@ARROW
@pytest.mark.parametrize("tz", [None, "UTC"], ids=["naive", "UTC"])
@pytest.mark.parametrize("call", JUDGING + ASSERTIONS + SEARCHES)
def test_arrow_dates_index_gets_what_a_datetime_index_gets(call, tz):
    dates, arrow = arrow_dates(tz)
    expected = what_happens(call, pd.Series(STEP_12, index=dates, name="Vout"))
    assert what_happens(call, pd.Series(STEP_12, index=arrow, name="Vout")) == expected


@ARROW
def test_arrow_dates_are_refused_where_dates_are():
    _, arrow = arrow_dates()
    with pytest.raises(TypeError) as raised:
        signals.is_constant(pd.Series(STEP_12, index=arrow), (0, 2))
    assert str(raised.value) == DATES


@ARROW
@pytest.mark.parametrize("call", JUDGING + SEARCHES)
def test_arrow_time_span_index_holding_a_null_is_refused_as_nat(call):
    spans = [pd.Timedelta(milliseconds=k) if k != 3 else None for k in range(12)]
    index = pd.Index(pd.array(spans, dtype="duration[ns][pyarrow]"))
    with pytest.raises(ValueError) as raised:
        call(pd.Series(STEP_12, index=index, name="Vout"))
    assert str(raised.value) == NAT


# ---------------------------------------------------------------------------
# follows_reference and repeated times

def at_times(values, ms):
    return pd.Series(np.asarray(values, dtype=float), index=pd.to_timedelta(ms, unit="ms"), name="Vout")


@pytest.mark.parametrize("reference, reference_ms, rows", [
    # A row at 20 ms too, where the signal's line from 5 to 11 is 8.
    pytest.param([0, 0, 8, 11, 10, 10], [0, 10, 20, 30, 40, 50], 7, id="reference-at-other-times"),
    pytest.param([0, 0, 11, 10, 10], [0, 10, 30, 40, 50], 6, id="reference-at-the-signal-times"),
])
def test_times_the_signal_repeats_are_a_row_per_sample(reference, reference_ms, rows):
    # Both samples at 10 ms are judged against the one reference value
    # there, 0: the second one, 5, lies outside.
    signal = at_times([0, 0, 5, 11, 10, 10], [0, 10, 10, 30, 40, 50])
    result = signals.follows_reference(signal, at_times(reference, reference_ms), 1)
    assert result.msg == ("The signal is not within required boundaries. It stays inside region for "
                          "{:3.4f}% of the time. Required 100.0000%".format(100 * (rows - 1) / rows))


def test_a_reference_whose_times_repeat_is_refused():
    signal = capture(STEP_12)
    reference = at_times(STEP_12, [0, 1, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11])
    with pytest.raises(ValueError) as raised:
        signals.follows_reference(signal, reference, 0.1)
    assert str(raised.value) == ("The time index of the reference signal repeats a time: a reference needs one "
                                 "value per time (such as ref.groupby(level=0).mean()).")


# ---------------------------------------------------------------------------
# numpy integers held as objects are compared exactly, as Python's are

BEYOND = [2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2]
EXACT_SEARCHES = [
    pytest.param(lambda s: list(signals.find_all(s, "at", (2.0**53, 2.0**53))), id="find_all"),
    pytest.param(lambda s: list(signals.find_all_slow(s, "above", 2.0**53)), id="find_all_slow"),
    pytest.param(lambda s: list(signals.find_edges(s, 2.0**53, rising=True, falling=True)), id="find_edges"),
    pytest.param(lambda s: signals.find(s, "above", 2.0**53), id="find"),
]


@pytest.mark.parametrize("call", EXACT_SEARCHES)
@pytest.mark.parametrize("kind", [np.int64, np.uint64], ids=["int64", "uint64"])
def test_numpy_integers_held_as_objects_compare_exactly(call, kind):
    python_ints = pd.Series(pd.array(BEYOND, dtype=object), index=capture(BEYOND).index)
    numpy_ints = pd.Series(pd.array([kind(v) for v in BEYOND], dtype=object), index=python_ints.index)
    assert call(numpy_ints) == call(python_ints)


# ---------------------------------------------------------------------------
# Arrow decimals as references, text among the samples of a step, and
# percentages near the float range


@pytest.mark.parametrize("tol", [1, 0.5])
@pytest.mark.parametrize("held", [
    pytest.param(lambda values: arrow_decimals(values, 0), marks=ARROW, id="arrow-decimals"),
    pytest.param(lambda values: pd.array([Decimal(int(v)) for v in values], dtype=object), id="decimal-objects"),
])
def test_a_decimal_reference_is_interpolated_as_its_float64_numbers(held, tol):
    signal = capture(np.arange(7.0))
    times = pd.to_timedelta([0, 3, 6], unit="ms")
    plain = pd.Series([0.0, 3.0, 6.0], index=times)
    reference = pd.Series(held(plain.to_numpy()), index=times)
    expected = outcome(lambda: signals.follows_reference(signal, plain, tol))
    assert expected[0] == "judged" and expected[1] is True
    assert_same_outcome(expected, outcome(lambda: signals.follows_reference(signal, reference, tol)))




@pytest.mark.parametrize("scale", [1e308, 1e-300], ids=["near-the-float-range", "tiny"])
@pytest.mark.parametrize("direction", [1, -1], ids=["rising", "falling"])
def test_overshoot_and_undershoot_near_the_float_range_are_the_scaled_percentages(scale, direction):
    # An undershoot of 80 % and an overshoot of 70 % of the amplitude.
    shape = direction * np.array([0.0, -0.8, 1.7, 1.0, 1.0, 1.0, 1.0, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        info = signals.stepinfo(capture(shape * scale), 2, None, (0.1, 0.9), None, None, None, None)
    assert info.overshoot == pytest.approx(70.0, rel=1e-12)
    assert info.undershoot == pytest.approx(80.0, rel=1e-12)


# ---------------------------------------------------------------------------
# Decimal NaNs as missing samples, and time indexes beyond nanoseconds

NAN_SAMPLES = [0.0, 0.0, np.nan, 1.0, 1.0, 1.0, 1.0, 1.0]


@pytest.mark.parametrize("call", ANALYSES)
@pytest.mark.parametrize("nan", [Decimal("NaN"), Decimal("sNaN"), Decimal("-sNaN")], ids=["NaN", "sNaN", "-sNaN"])
@pytest.mark.parametrize("inexact", [False, True], ids=["exact", "inexact"])
def test_a_decimal_nan_sample_is_a_missing_sample(call, nan, inexact, request):
    if request.node.callspec.id.rsplit("-", 1)[1] == "find_all_slow":
        pytest.skip("the walk compares each object as Python does: a Decimal NaN has no order")
    numbers = np.array(NAN_SAMPLES + [1.0] * 4)
    if inexact:
        numbers[1] = 0.1
    held = pd.Series([nan if np.isnan(v) else Decimal(repr(float(v))) for v in numbers], index=capture(numbers).index,
                     name="Vout", dtype=object)
    plain = pd.Series(numbers, index=held.index, name="Vout")
    assert_same_outcome(outcome(call, plain), numbers_as_float64(outcome(call, held)))


def seconds_index(seconds, unit):
    return pd.Index(np.array(seconds, dtype="m8[{}]".format(unit)))


BEYOND_NS = "The time index of the signal reaches beyond what a time span of nanoseconds holds"
FAR = [0, 10**10, 2 * 10**10, 3 * 10**10]  # seconds: some 950 years
EARLIEST = pd.Timedelta.min + pd.Timedelta(1)
FAR_INDEXES = [
    pytest.param(lambda: seconds_index(FAR, "s"), id="m8[s]"),
    pytest.param(lambda: pd.Index(pd.array(seconds_index(FAR, "s"), dtype="duration[s][pyarrow]")), marks=ARROW,
                 id="arrow-duration[s]"),
    pytest.param(lambda: pd.Index([datetime.timedelta(seconds=s) for s in FAR], dtype=object), id="objects"),
    pytest.param(lambda: pd.Index([np.timedelta64(s, "s") for s in FAR], dtype=object), id="numpy-objects"),
]
FAR_SPANS = [
    pytest.param(lambda: pd.TimedeltaIndex([EARLIEST, pd.Timedelta(0), pd.Timedelta(1, "s"), pd.Timedelta(2, "s")]),
                 id="from-the-earliest-time"),
    pytest.param(lambda: pd.TimedeltaIndex([EARLIEST, pd.Timedelta(0), pd.Timedelta(1, "s"), pd.Timedelta.max]),
                 id="earliest-to-latest"),
]


@pytest.mark.parametrize("call", JUDGING + ASSERTIONS)
@pytest.mark.parametrize("make", FAR_INDEXES + FAR_SPANS)
def test_judgements_refuse_a_time_index_beyond_nanoseconds_by_name(make, call):
    signal = pd.Series([0.0, 0.0, 1.0, 1.0], index=make(), name="Vout")
    with pytest.raises(ValueError, match="^" + BEYOND_NS):
        call(signal)
    with pytest.raises(ValueError, match="^The time index of the reference signal reaches beyond"):
        signals.follows_reference(capture([0.0, 0.0, 1.0, 1.0]), signal, 1)


@pytest.mark.parametrize("make", FAR_INDEXES)
def test_searches_for_times_since_the_start_refuse_labels_beyond_nanoseconds(make):
    signal = pd.Series([0.0, 0.0, 1.0, 1.0], index=make(), name="Vout")
    for call in (lambda: signals.find(signal, "above", 0.5), lambda: signals.find_all_slow(signal, "above", 0.5),
                 lambda: signals.find_all(signal, "above", 0.5, during=(0, 1))):
        with pytest.raises(ValueError, match="^" + BEYOND_NS):
            call()
    # The labels as given, where no time is made of them.
    assert list(signals.find_all(signal, "above", 0.5)) == list(signal.index[2:])
    assert list(signals.find_edges(signal, 0.5, rising=True)) == [signal.index[2]]


@pytest.mark.parametrize("make", FAR_SPANS)
def test_searches_over_labels_within_nanoseconds_find_them(make):
    signal = pd.Series([0.0, 0.0, 1.0, 1.0], index=make(), name="Vout")
    assert signals.find(signal, "above", 0.5) == signal.index[2]
    assert list(signals.find_all_slow(signal, "above", 0.5)) == list(signal.index[2:])


# ---------------------------------------------------------------------------
# stepinfo: one integer limit (2**53 itself is exact), one rule for booleans,
# and the signal's own elements in the record

LIMIT = 2**53
TOO_LARGE = "Integer samples beyond 2**53 cannot be measured exactly as float64."


def integer_forms(value):
    """Each integer form holding [0, 0, value, value]."""
    values = [0, 0, value, value]
    forms = [
        pytest.param(lambda: np.array(values, dtype=np.int64), id="int64"),
        pytest.param(lambda: pd.array(values, dtype="Int64"), id="Int64"),
        pytest.param(lambda: pd.array(values + [None], dtype="Int64")[:4], id="Int64-NA-dropped"),
        pytest.param(lambda: pd.array(values, dtype="int64[pyarrow]"), marks=ARROW, id="arrow"),
        pytest.param(lambda: pd.Categorical(np.array(values, dtype=np.int64)), id="categorical"),
        pytest.param(lambda: pd.arrays.SparseArray(np.array(values, dtype=np.int64)), id="sparse"),
        pytest.param(lambda: pd.array(values, dtype=object), id="ints-as-objects"),
        pytest.param(lambda: pd.array([np.int64(v) for v in values], dtype=object), id="int64-as-objects"),
    ]
    if value >= 0:
        forms.append(pytest.param(lambda: np.array(values, dtype=np.uint64), id="uint64"))
        forms.append(pytest.param(lambda: pd.array([np.uint64(v) for v in values], dtype=object),
                                  id="uint64-as-objects"))
    return forms


def stepinfo_of(values):
    return signals.stepinfo(pd.Series(values, index=capture(np.zeros(4)).index), 2, None, (0.1, 0.9), None, None,
                            None, None)


@pytest.mark.parametrize("make", integer_forms(LIMIT) + integer_forms(-LIMIT))
def test_stepinfo_measures_integers_up_to_2_53_itself(make):
    info = stepinfo_of(make())
    assert abs(info.peak) == LIMIT and info.overshoot == 0.0


@pytest.mark.parametrize("make", integer_forms(LIMIT + 1) + integer_forms(-LIMIT - 1))
def test_stepinfo_refuses_integers_beyond_2_53_in_every_form(make):
    with pytest.raises(TypeError) as raised:
        stepinfo_of(make())
    assert str(raised.value) == TOO_LARGE


@pytest.mark.parametrize("values", [[0, False, True, 1], [0.0, 0.5, np.True_, 1.0], [None, 0, True, 1]],
                         ids=["ints-and-bools", "floats-and-numpy-bool", "missing-and-bool"])
def test_stepinfo_refuses_objects_holding_a_bool_among_numbers(values):
    with pytest.raises(TypeError, match="^The samples of the signal are booleans"):
        stepinfo_of(pd.array(values, dtype=object))


@pytest.mark.parametrize("kind", [np.uint8, np.int16, np.int32, np.uint64])
def test_stepinfo_reports_numpy_integers_held_as_objects_as_held(kind):
    info = stepinfo_of(pd.array([kind(v) for v in (3, 0, 5, 5)], dtype=object))
    held = (info.initial_value, info.final_value, info.peak, info.low_peak, info.ss_ripple_high, info.ss_ripple_low)
    assert [type(v) for v in held] == [kind] * 6
    assert (info.peak, info.low_peak, info.overshoot) == (5, 0, 0.0)


def test_stepinfo_starts_at_the_first_time_of_an_object_index_as_a_time_span():
    index = pd.Index([np.timedelta64(k, "ms") for k in range(4)], dtype=object)
    info = signals.stepinfo(pd.Series([0.0, 0.0, 1.0, 1.0], index=index), 2, None, (0.1, 0.9), None, None, None,
                            None)
    times = [info.evaluate_from_time, info.rise_start, info.peak_time, info.ss_ripple_low_time]
    assert all(isinstance(t, pd.Timedelta) for t in times) and info.evaluate_from_time == pd.Timedelta(0)


# Numbers held as objects that float64 rounds onto a bound are compared
# themselves: Decimal('0.1') and Fraction(1, 10) lie below the float 0.1.
ROUNDED_ONTO = [Decimal("0.1"), Fraction(1, 10), Decimal("0.1000000000000000055511151231257827021181583404541015626"),
                0.1, None, Decimal("sNaN"), Fraction(1, 5), Decimal("0.05")]


def python_sides(level):
    return [None if v is None or (isinstance(v, Decimal) and v.is_nan()) else (v > level) - (v < level)
            for v in ROUNDED_ONTO]


@pytest.mark.parametrize("search, expected", [
    pytest.param(lambda s: signals.find_all(s, "below", 0.1), lambda sides: [k for k, c in enumerate(sides)
                                                                               if c == -1], id="below"),
    pytest.param(lambda s: signals.find_all(s, "above", 0.1), lambda sides: [k for k, c in enumerate(sides)
                                                                               if c == 1], id="above"),
    pytest.param(lambda s: signals.find_all(s, "at", (0.1, 0.1)), lambda sides: [k for k, c in enumerate(sides)
                                                                                  if c in (0, None)], id="at"),
    pytest.param(lambda s: [signals.find(s, "above", 0.1)], lambda sides: [sides.index(1)], id="find"),
    pytest.param(lambda s: signals.find_edges(s, 0.1, rising=True, falling=True),
                 lambda sides: [k for k in range(1, len(sides)) if None not in sides[k - 1:k + 1]
                                and ((sides[k] >= 0 > sides[k - 1]) or (sides[k] <= 0 < sides[k - 1]))],
                 id="find_edges"),
])
def test_numbers_rounded_onto_a_bound_are_compared_as_they_are(search, expected):
    signal = pd.Series(np.array(ROUNDED_ONTO, dtype=object), index=capture(np.zeros(len(ROUNDED_ONTO))).index)
    times = list(search(signal))
    assert [signal.index.get_loc(t) for t in times] == expected(python_sides(0.1))


@pytest.mark.skipif(np.finfo(np.longdouble).eps >= np.finfo(np.float64).eps, reason="long double is double here")
@pytest.mark.parametrize("search, expected", [
    pytest.param(lambda s: signals.find_all(s, "above", 0.5), [1, 4], id="above"),
    pytest.param(lambda s: signals.find_all(s, "at", (0.5, 0.5)), [0, 2, 5], id="at"),
    pytest.param(lambda s: signals.find_all(s, "below", 0.5, "above"), [3], id="entry"),
    pytest.param(lambda s: [signals.find(s, "outside", 0.5)], [1], id="find"),
    pytest.param(lambda s: signals.find_edges(s, 0.5, rising=True, falling=True), [2, 4, 5], id="edges"),
])
def test_long_doubles_rounding_onto_a_bound_compare_in_their_own_width(search, expected):
    eps = np.finfo(np.longdouble).eps
    half = np.longdouble(0.5)
    samples = np.array([half, half + eps, half, half - eps, half + eps, half], dtype=np.longdouble)
    assert (samples.astype(np.float64) == 0.5).all()  # every one 0.5 as a double
    signal = pd.Series(samples, index=capture(np.zeros(len(samples))).index)
    assert [signal.index.get_loc(t) for t in search(signal)] == expected
