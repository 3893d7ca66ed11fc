"""korvane.test.signals.impl: module load, AnalysisResult, the call frame and
the region and edge searches (find, find_all, find_all_slow, find_edges)."""
import decimal
import importlib.machinery
import importlib.util
import inspect
import itertools
import logging
import types
import warnings

import numpy as np
import pandas as pd
import pytest

import korvane
import korvane.test
import korvane.test.signals
import korvane.utils
from korvane.test.signals import impl
from korvane.types.durspan import Durspan

MS = pd.Timedelta("1ms")
NAN = float("nan")


def sig(values, name="Vout", dtype=None, index=None):
    """A capture: samples one millisecond apart from 0."""
    if index is None:
        index = pd.to_timedelta(np.arange(len(values)), unit="ms")
    return pd.Series(values, index=index, name=name, dtype=dtype)


def at_ms(*positions):
    return pd.to_timedelta(list(positions), unit="ms")


def assert_times(found, *positions):
    assert isinstance(found, pd.TimedeltaIndex)
    assert list(found) == list(at_ms(*positions))


# --- what the searches are, written with pandas column operations -------------


def find_all_reference(signal, region, value, from_region=None):
    low, high = value if isinstance(value, tuple) else (value, value)
    if (region, from_region) == ("above", "below"):
        below, above = signal <= low, signal > high
    elif (region, from_region) == ("below", "above"):
        below, above = signal < low, signal >= high
    else:
        below, above = signal < low, signal > high
    outside = above | below
    member = {"at": ~outside, "above": above, "below": below, "outside": outside}
    mask = member[region]
    if from_region is not None:
        mask = mask & member[from_region].shift(1, fill_value=False)
    return signal[mask].index


def find_edges_reference(signal, value, rising, falling):
    df = pd.DataFrame({"signal": signal})
    df["previous"] = df["signal"].shift(1)
    up = (df["signal"] >= value) & (df["previous"] < value)
    down = (df["signal"] <= value) & (df["previous"] > value)
    df["crossing"] = (up | down) if rising and falling else (up if rising else down)
    return df.loc[df["crossing"] == True].index  # noqa: E712


def walk_reference(pairs, low, high, region, from_region=None):
    recorded = []
    curr = prev = prev_prev = [None]
    for t, val in pairs:
        curr = ["above", "outside"] if val > high else ["below", "outside"] if val < low else ["at"]
        if region in curr:
            if from_region in prev + [None]:
                recorded.append(t)
            elif curr != ["at"] and prev == ["at"] and from_region in prev_prev + [None]:
                recorded.append(t)
        if prev != curr:
            prev_prev, prev = prev, curr
    return pd.to_timedelta(recorded)


# --- module load ------------------------------------------------------------------

# The order of the module's names is checked in test_load_order.py.


def test_module_level_names_are_the_imported_objects():
    import builtins

    import future.standard_library
    import matplotlib.pyplot
    import korvane.types.durspan
    import korvane.utils.plotting

    assert impl.__name__ == "korvane.test.signals.impl"
    # The folder of the module's sources never stands in for the built module.
    assert importlib.machinery.EXTENSION_SUFFIXES[0] in impl.__file__
    assert importlib.util.find_spec("korvane.test.signals.impl").origin == impl.__file__
    assert not hasattr(impl, "__path__")
    assert impl.__doc__ == (
        "This module contains high-level functions to analyze desired characteristics "
        "from time series signals.")
    assert (impl.zip, impl.str, impl.next) == (builtins.zip, builtins.str, builtins.next)
    assert impl.standard_library is future.standard_library
    assert impl.pd is pd and impl.np is np and impl.plt is matplotlib.pyplot
    assert impl.durspan is korvane.types.durspan and impl.td is Durspan
    assert impl.korvane is korvane
    assert impl.check_if_internal_capture is korvane.test.check_if_internal_capture
    assert impl.utils is korvane.utils and impl.plotting is korvane.utils.plotting
    assert impl.inspect is inspect and impl.itertools is itertools and impl.logging is logging
    assert isinstance(impl.logger, logging.Logger)
    assert impl.logger.name == "korvane.test.signals.impl"
    assert not hasattr(impl, "__all__")


def test_star_import_yields_public_names_only():
    namespace = {}
    exec("from korvane.test.signals.impl import *", namespace)
    assert {"pd", "np", "td", "logger", "AnalysisResult", "find", "find_all", "find_all_slow",
            "find_edges"} <= set(namespace)
    assert "_float" not in namespace and "_get_func_with_args_str" not in namespace


def test_docstrings():
    assert impl.find_all_slow.__doc__ == (
        "This is mostly only used for real-time wait_until function")
    # The others say what they take, return and raise.
    for function in (impl.find, impl.find_all, impl.find_edges):
        doc = function.__doc__
        assert "Parameters" in doc and "Returns" in doc and "Raises" in doc
    assert "Durspan" in impl.find.__doc__
    assert "pandas.Index" in impl.find_all.__doc__ and "pandas.Index" in impl.find_edges.__doc__


def test_companion_package_exposes_the_functions_and_takes_replacements(monkeypatch):
    package = korvane.test.signals
    assert package.impl is impl
    for name in ("find", "find_all", "find_all_slow", "find_edges"):
        assert getattr(package, name) is getattr(impl, name)
    monkeypatch.setattr(package, "find", lambda *args: "wrapped")
    assert korvane.test.signals.find(None) == "wrapped"


def test_capture_check_stand_in_returns_what_it_gets():
    series = sig([1.0, 2.0])
    items = {0: 1.0}
    assert korvane.test.check_if_internal_capture(series) is series
    assert korvane.test.check_if_internal_capture(items) is items


@pytest.mark.parametrize(
    "name, args",
    [
        ("find", ("s", "at")),
        ("find_all", ("s", "at")),
        ("find_all_slow", ("s", "at")),
        ("find_edges", ()),
        ("_float", ()),
        ("_get_func_with_args_str", ()),
    ],
)
def test_missing_required_argument_is_a_type_error(name, args):
    with pytest.raises(TypeError):
        getattr(impl, name)(*args)


def test_parameters_by_keyword():
    s = sig([4.0, 6.0, 4.0])
    assert_times(impl.find_all(signal=s, region="above", value=5, from_region=None, during=None), 1)
    assert_times(impl.find_edges(signal=s, value=5, rising=False, falling=True, during=None), 2)
    found = impl.find(signal=s, region="above", value=5, from_region="below", during=None,
                      alias="rise")
    assert found == MS and found.alias == "rise"
    assert_times(impl.find_all_slow(signal=s, region="above", value=5, from_region=None,
                                    during=None, only_first_index=False), 1)
    assert impl._float(td_val=Durspan(1)) == 1e9


# --- AnalysisResult ----------------------------------------------------------------


def judged(verdict, title="t"):
    result = impl.AnalysisResult(sig([1.0]), title)
    result.result = verdict
    return result


def test_result_fields_in_order_with_their_initial_values():
    series = sig([1.0, 2.0])
    result = impl.AnalysisResult(series, title="a title")
    assert list(vars(result)) == ["series", "title", "refsig", "spans", "duringspans", "vlines",
                                  "hlines", "msg", "result"]
    assert result.series is series and result.title == "a title"
    assert result.refsig is None and result.msg is None and result.result is None
    dicts = [result.spans, result.duringspans, result.vlines, result.hlines]
    assert all(d == {} for d in dicts)
    assert len({id(d) for d in dicts}) == 4
    other = impl.AnalysisResult(series, "t")
    assert other.spans is not result.spans
    result.extra = 1  # a plain per-instance dictionary
    result.title = "changed"
    assert result.extra == 1 and result.title == "changed"


def test_result_class_shape():
    cls = impl.AnalysisResult
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "korvane.test.signals.impl" and cls.__qualname__ == "AnalysisResult"
    assert cls.__hash__ is None
    assert "This object is returned from the analysis functions." in cls.__doc__
    assert "this object can be used directly in comparisons." in cls.__doc__
    for name in ("__init__", "__bool__", "__nonzero__", "__eq__", "__repr__",
                 "_filename_from_title"):
        assert callable(vars(cls)[name])
    with pytest.raises(TypeError):
        impl.AnalysisResult(sig([1.0]))
    with pytest.raises(TypeError):
        impl.AnalysisResult()


PASSED_EQUALS = [True, 1, [0], "x", (None,), judged(True)]
PASSED_DIFFERS = [False, 0, None, "", [], judged(False)]


@pytest.mark.parametrize("other", PASSED_EQUALS, ids=repr)
def test_passed_result_equals_truthy_values(other):
    result = judged(True)
    assert (result == other) is True and (other == result) is True
    assert (result != other) is False


@pytest.mark.parametrize("other", PASSED_DIFFERS, ids=repr)
def test_passed_result_differs_from_falsy_values(other):
    result = judged(True)
    assert (result == other) is False and (other == result) is False
    assert (result != other) is True
    assert (judged(False) == other) is True


def test_truth_value_is_the_verdict():
    assert bool(judged(True)) is True and bool(judged(False)) is False
    assert judged(True).__nonzero__() is True and judged(False).__nonzero__() is False
    assert judged(True, "one") == judged(True, "another")


def test_unjudged_result_cannot_be_truth_tested_but_has_a_text():
    result = impl.AnalysisResult(sig([1.0]), "t")
    with pytest.raises(TypeError):
        bool(result)
    with pytest.raises(TypeError):
        result == True  # noqa: B015, E712
    assert repr(result) == "None: AnalysisResult(t)"


def test_comparison_with_a_long_series_is_ambiguous():
    with pytest.raises(ValueError, match="ambiguous"):
        judged(True) == sig([1.0, 2.0])  # noqa: B015


def test_result_is_unhashable():
    with pytest.raises(TypeError):
        hash(judged(True))
    with pytest.raises(TypeError):
        {judged(True)}


def test_repr_and_str():
    result = judged(True, "is_step signal=Vout from_value=(0, 1)")
    assert repr(result) == "True: AnalysisResult(is_step signal=Vout from_value=(0, 1))"
    assert str(result) == repr(result)


@pytest.mark.parametrize(
    "title, filename",
    [
        ("is_step signal=Vout from_value=(0, 1)", "is_step_signal_Vout_from_value_[0_and__1]"),
        ("f a=(1,2)", "f_a_[1_and_2]"),
        ("", ""),
    ],
)
def test_filename_from_title(title, filename):
    assert judged(True, title)._filename_from_title() == filename


# --- call frame: _float and the title ----------------------------------------------


@pytest.mark.parametrize(
    "span, nanoseconds",
    [(Durspan(1), 1e9), (pd.Timedelta("1ms"), 1e6), (pd.Timedelta(0), 0.0), (Durspan(-0.5), -5e8)],
)
def test_float_of_a_time_span_is_its_nanoseconds(span, nanoseconds):
    value = impl._float(span)
    assert type(value) is float and value == nanoseconds


def test_float_of_a_number_fails():
    with pytest.raises(AttributeError):
        impl._float(1.0)


def analysis_call(signal, band, during=None, strictness=1, *more, flag=True, **extra):
    return impl._get_func_with_args_str(inspect.currentframe())


class Method:
    def judge(self, signal, level=3):
        return impl._get_func_with_args_str(frame=inspect.currentframe())


@pytest.mark.parametrize(
    "call, title",
    [
        (lambda: analysis_call(sig([1.0], name="Vout"), (0, 1)),
         "analysis_call signal=Vout band=(0, 1) during=None strictness=1 flag=True"),
        (lambda: analysis_call(sig([1.0], name=None), 5, during=[1, 2], strictness=0.5,
                               flag=False, extra=1),
         "analysis_call signal=None band=5 during=[1, 2] strictness=0.5 flag=False"),
        (lambda: analysis_call(sig([1.0], name=7), sig([2.0], name="Ref"), 1, 2, 3),
         "analysis_call signal=7 band=Ref during=1 strictness=2 flag=True"),
        (lambda: analysis_call("text", Durspan(1.5)),
         "analysis_call signal=text band=1s 500ms during=None strictness=1 flag=True"),
        (lambda: Method().judge(sig([1.0], name="I")), "judge signal=I level=3"),
    ],
    ids=["defaults", "unnamed-series", "series-as-other-parameter", "durspan", "method"],
)
def test_title_from_a_frame(call, title):
    assert call() == title


def test_title_of_a_series_subclass_shows_its_name():
    class Capture(pd.Series):
        pass

    assert analysis_call(Capture([1.0], name="Cap"), 0).startswith("analysis_call signal=Cap ")


def test_title_propagates_a_failing_text():
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        analysis_call(NoText(), 0)


# --- find_all -----------------------------------------------------------------------

# (samples, band, region, from_region, expected positions in ms)
FIND_ALL_CASES = [
    ([5, 7, 8, 5, 3, 9], (4, 6), "above", None, [1, 2, 5]),
    ([4, 6, 3.999, 6.001], (4, 6), "at", None, [0, 1]),
    ([4, 7, 5, 3], (4, 6), "outside", None, [1, 3]),
    ([4, 7, 5, 3], (4, 6), "below", None, [3]),
    ([7, 8, 5], (4, 6), "above", "above", [1]),
    ([7, 8, 5, 7, 3, 8, 9], (4, 6), "above", "outside", [1, 5, 6]),
    ([7, 5, 5, 3, 5, 8, 5], (4, 6), "at", "outside", [1, 4, 6]),
    ([7, 8, 5, 9, 9, 9], (4, 6), "above", "above", [1, 4, 5]),
    ([3, 5, 7], (4, 6), "at", "below", [1]),
    ([NAN, 7, NAN], (4, 6), "at", None, [0, 2]),
    ([7, NAN], (4, 6), "at", "above", [1]),
    ([4, 5, 5.0000001, 5], (5, 5), "at", None, [1, 3]),
    ([4, 5, 6], 5, "above", "below", [2]),
    ([6, 5, 6], 5, "above", "below", [2]),
    ([6, 5, 4], 5, "below", "above", [2]),
    ([4, 5, 4], 5, "below", "above", [2]),
    ([4, 6], (5, 5), "above", "below", [1]),
    ([1, 2, 3], 0, "outside", "outside", [1, 2]),
    ([], 5, "at", None, []),
    ([], 5, "above", "below", []),
    ([9], 5, "above", "below", []),
    ([-np.inf, 5, np.inf], (4, 6), "outside", None, [0, 2]),
]


@pytest.mark.parametrize(
    "samples, band, region, from_region, expected",
    FIND_ALL_CASES,
    ids=[f"{r}-from-{f}-{s}-{b}" for s, b, r, f, _ in FIND_ALL_CASES],
)
def test_find_all_table(samples, band, region, from_region, expected):
    s = sig(samples, dtype=float)
    found = impl.find_all(s, region, band, from_region)
    assert_times(found, *expected)
    assert found.equals(find_all_reference(s, region, band, from_region))


@pytest.mark.parametrize(
    "band, region, from_region",
    [(4, "above", None), (4, "above", "below"), (100, "above", None), (-100, "above", None)],
    ids=["two-runs", "entries", "none", "all"],
)
def test_find_all_keeps_the_index_type_name_and_frequency(band, region, from_region):
    # pandas keeps a time index's frequency when the selection is one
    # unbroken run (or empty); so must the result.
    regular = pd.Series([1.0, 5.0, 6.0, 1.0, 7.0],
                        index=pd.timedelta_range(0, periods=5, freq="1ms", name="t"))
    found = impl.find_all(regular, region, band, from_region)
    expected = find_all_reference(regular, region, band, from_region)
    pd.testing.assert_index_equal(found, expected)
    assert found.freq == expected.freq and found.name == "t"


@pytest.mark.parametrize(
    "index",
    [
        pd.RangeIndex(5),
        pd.Index([0.5, 1.5, 2.5, 3.5, 4.5]),
        pd.date_range("2024-01-01", periods=5, freq="s"),
        pd.date_range("2024-01-01", periods=5, freq="s", tz="UTC"),
        pd.to_timedelta([0, 1, 2, 3, 4], unit="s").as_unit("us"),
        pd.Index(list("abcde")),
    ],
    ids=["range", "float", "datetime", "datetime-tz", "timedelta-us", "text"],
)
def test_find_all_returns_the_signals_own_index_type(index):
    s = pd.Series([1.0, 7.0, 2.0, 8.0, 9.0], index=index)
    found = impl.find_all(s, "above", 5)
    pd.testing.assert_index_equal(found, s.index[[1, 3, 4]])
    pd.testing.assert_index_equal(impl.find_edges(s, 5, rising=True), s.index[[1, 3]])
    # A result over a new array of times is a whole index: no frequency of
    # its own (two runs), lookups and selections work on it.
    assert getattr(found, "freq", None) is None
    assert found.get_loc(found[1]) == 1
    assert s[found].index.equals(found)


@pytest.mark.parametrize(
    "index",
    [pd.to_timedelta([0, 1, 2, 3, 4], unit="s"), pd.date_range("2024-01-01", periods=5, freq="s")],
    ids=["timedelta", "datetime"],
)
def test_find_all_result_without_pandas_internal_constructors(monkeypatch, index):
    # A pandas without the internal constructors gets the same index from
    # its public one.
    stand_in = types.ModuleType("pandas_without_arrays")

    def attribute(name):
        if name == "arrays":
            raise AttributeError(name)
        return getattr(pd, name)

    stand_in.__getattr__ = attribute
    monkeypatch.setattr(impl, "pd", stand_in)
    s = pd.Series([1.0, 7.0, 2.0, 8.0, 9.0], index=index.rename("t"))
    pd.testing.assert_index_equal(impl.find_all(s, "above", 5), s.index[[1, 3, 4]])


def test_find_all_over_an_index_with_equal_times_keeps_signal_order():
    index = pd.to_timedelta([1, 1, 2, 2], unit="ms")
    s = pd.Series([7.0, 1.0, 8.0, 9.0], index=index)
    assert list(impl.find_all(s, "above", 5)) == [index[0], index[2], index[3]]
    assert list(impl.find_all(s, "above", 5, "below")) == [index[2]]


@pytest.mark.parametrize("n", [1, 63, 64, 65, 127, 128, 129, 1000, 4097])
def test_find_all_agrees_with_the_pandas_form_across_block_sizes(n):
    rng = np.random.default_rng(n)
    values = rng.integers(0, 10, n).astype(float)
    values[rng.random(n) < 0.1] = NAN
    s = sig(values)
    for region, from_region in itertools.product(["at", "above", "below", "outside"],
                                                 [None, "at", "above", "below", "outside"]):
        transition = (region, from_region) in (("above", "below"), ("below", "above"))
        band = 5 if transition else (3, 6)
        found = impl.find_all(s, region, band, from_region)
        assert found.equals(find_all_reference(s, region, band, from_region)), (region, from_region)


def test_find_all_result_is_a_new_index_not_a_mask_or_view_of_the_signal():
    s = sig([7.0, 1.0, 8.0])
    found = impl.find_all(s, "above", 5)
    s.iloc[0] = 0.0
    assert_times(found, 0, 2)


# dtypes a capture can have: the result is what comparing the values gives
DTYPE_CASES = [
    ("int64", sig([4, 5, 6, 7, 3]), [2, 3]),
    ("uint8", sig(np.array([4, 5, 6, 7, 3], dtype=np.uint8)), [2, 3]),
    ("bool", sig([True, False, True, True, False]), []),
    ("float32", sig(np.array([4, 5, 6, 7, 3], dtype=np.float32)), [2, 3]),
    ("float16", sig(np.array([4, 5, 6, 7, 3], dtype=np.float16)), [2, 3]),
    ("int-beyond-2^53", sig([2**60, 2**60 + 1, 5, 6, 4]), [0, 1, 3]),
    ("object-with-None", sig([4, None, 6, 7, 3], dtype=object), [2, 3]),
    ("object-mixed", sig([4, 5.5, decimal.Decimal(6), np.int64(7), 3], dtype=object), [1, 2, 3]),
    ("nullable-Float64", sig([4, None, 6, 7, 3], dtype="Float64"), [2, 3]),
    ("nullable-Int64", sig([4, None, 6, 7, 3], dtype="Int64"), [2, 3]),
    ("categorical", sig(pd.Categorical([4, 5, 6, 7, 3], ordered=True)), [2, 3]),
    ("big-endian", sig(np.array([4, 5, 6, 7, 3], dtype=">f8")), [2, 3]),
    ("strided", pd.Series(np.arange(10, dtype=float)[::2], index=at_ms(0, 1, 2, 3, 4)), [3, 4]),
]


@pytest.mark.parametrize("s, expected", [c[1:] for c in DTYPE_CASES],
                         ids=[c[0] for c in DTYPE_CASES])
def test_find_all_reads_every_sample_dtype(s, expected):
    assert_times(impl.find_all(s, "above", 5), *expected)


def test_missing_samples_lie_at_and_never_enter_from_elsewhere():
    s = sig([7, None, 7, 3, None], dtype=object)
    assert_times(impl.find_all(s, "at", (4, 6)), 1, 4)
    assert_times(impl.find_all(s, "at", (4, 6), "below"), 4)
    assert_times(impl.find_all(s, "above", (4, 6), "at"), 2)


@pytest.mark.parametrize(
    "band",
    [(decimal.Decimal("4.5"), decimal.Decimal("5.5")), (np.float32(4.5), np.float64(5.5)),
     (np.int64(5), np.int64(5)), (4.5, 2**60), (False, True)],
    ids=["decimal", "numpy-floats", "numpy-ints", "huge-int", "bools"],
)
def test_band_bounds_of_any_number_type(band):
    s = sig([0.0, 1.0, 5.0, 6.0, 2**61])
    expected = [i for i, v in enumerate([0.0, 1.0, 5.0, 6.0, 2**61]) if v > band[1]]
    assert_times(impl.find_all(s, "above", band), *expected)


def test_band_with_nan_bounds_puts_every_sample_at():
    s = sig([1.0, 5.0, NAN])
    assert_times(impl.find_all(s, "at", (NAN, NAN)), 0, 1, 2)
    assert_times(impl.find_all(s, "outside", (NAN, 2.0)), 1)
    with pytest.raises(ValueError, match="single number"):
        impl.find_all(s, "above", NAN, "below")  # nan != nan


@pytest.mark.parametrize("samples, message", [
    (["a", "b"], "not supported between instances of"),
    # Integers of their unit to numpy, yet no numbers: numpy's comparison refuses them.
    ([np.timedelta64(1, "s")] * 2, "did not contain a loop"),
], ids=["texts", "numpy-time-spans"])
def test_comparison_errors_of_object_samples_pass_through(samples, message):
    with pytest.raises(TypeError, match=message):
        impl.find_all(sig(samples, dtype=object), "above", 0.5)


@pytest.mark.parametrize("samples", [
    pytest.param(pd.array(["a", "b"], dtype=object), id="texts"),
    pytest.param(pd.array([np.timedelta64(1, "s")] * 2, dtype=object), id="numpy-time-spans"),
    pytest.param(pd.Categorical(["a", "b"]), id="categorical-texts"),
    pytest.param(pd.arrays.SparseArray(["a", "b"]), id="sparse-texts"),
    pytest.param(pd.array(["a", "b"], dtype="string"), id="strings"),
])
@pytest.mark.parametrize("judge", [
    pytest.param(lambda s: impl.is_constant(s, (0.5, 9.5)), id="is_constant"),
    pytest.param(lambda s: impl.is_ramp(s, 0, 1), id="is_ramp"),
    pytest.param(lambda s: impl.is_first_order(s, 0.001, 0, 1, 0.1, None, 1), id="is_first_order"),
    pytest.param(lambda s: impl.follows_reference(s, sig([0.0, 1.0]), 1), id="follows_reference"),
    pytest.param(lambda s: impl.is_step(s, 0, 1, (0, 0.001)), id="is_step"),
    pytest.param(lambda s: impl.is_step(s, 0, 1, (0, 0.001), find_start=False), id="is_step_from_the_first"),
])
def test_judgements_refuse_samples_that_are_no_numbers(samples, judge):
    signal = pd.Series(samples, index=sig([0.0, 1.0]).index)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no pandas warning on the way
        with pytest.raises(TypeError) as raised:
            judge(signal)
    assert str(raised.value) == "The samples of the signal should be numbers."


def test_a_reference_of_texts_is_refused():
    reference = pd.Series(pd.Categorical(["a", "b"]), index=sig([0.0, 1.0]).index)
    with pytest.raises(TypeError) as raised:
        impl.follows_reference(sig([0.0, 1.0]), reference, 1)
    assert str(raised.value) == "The samples of the reference signal should be numbers."


def test_find_all_needs_a_series():
    with pytest.raises(TypeError, match="find_all needs the signal as a pandas Series"):
        impl.find_all({0: 1.0}, "above", 5)


# --- the analysed window -------------------------------------------------------------


def test_window_cuts_both_ends_inclusive():
    s = sig([7.0, 7.0, 7.0, 7.0, 7.0])
    assert_times(impl.find_all(s, "above", 5, during=(0.001, 0.003)), 1, 2, 3)
    assert_times(impl.find_all(s, "above", 5, during=[MS, 3 * MS]), 1, 2, 3)
    assert_times(impl.find_edges(sig([4.0, 6.0, 4.0, 6.0]), 5, rising=True, during=(0.002, 1)), 3)


def test_open_windows_reach_the_signal_ends():
    s = sig([7.0, 7.0, 7.0])
    assert_times(impl.find_all(s, "above", 5, during=(pd.Timedelta.min, pd.Timedelta.max)),
                 0, 1, 2)


def test_the_sample_before_the_window_is_no_predecessor():
    s = sig([3.0, 5.0, 5.0])
    assert_times(impl.find_all(s, "at", (4, 6), "below"), 1)
    assert_times(impl.find_all(s, "at", (4, 6), "below", during=(0.001, 0.002)))


def test_window_that_leaves_no_sample_gives_an_empty_result():
    s = pd.Series([7.0, 7.0], index=at_ms(0, 10))
    found = impl.find_all(s, "above", 5, during=(0.002, 0.008))
    assert isinstance(found, pd.TimedeltaIndex) and found.empty
    assert impl.find_edges(s, 5, rising=True, during=(0.002, 0.008)).empty
    assert impl.find_all_slow(s, "above", 5, during=(0.002, 0.008)).empty
    with pytest.raises(AssertionError):
        impl.find(s, "above", 5, during=(0.002, 0.008))


WINDOW_TEXT = "'During' argument should be two-value iterable that represents valid time interval."


@pytest.mark.parametrize(
    "during",
    [np.array([0, 0.001]), pd.Series([0, 0.001]), range(2), {0: 1}, "0, 1", 0.001],
    ids=["array", "series", "range", "dict", "text", "number"],
)
@pytest.mark.parametrize("search", ["find_all", "find_all_slow", "find_edges"])
def test_window_must_be_a_list_or_tuple(search, during):
    s = sig([7.0])
    call = {
        "find_all": lambda: impl.find_all(s, "above", 5, during=during),
        "find_all_slow": lambda: impl.find_all_slow(s, "above", 5, during=during),
        "find_edges": lambda: impl.find_edges(s, 5, during=during),
    }[search]
    with pytest.raises(Exception) as error:
        call()
    assert type(error.value) is Exception
    assert str(error.value) == WINDOW_TEXT


def test_bands_and_windows_from_the_range_helpers():
    from korvane.test.ranges import after, around, before

    s = sig([4.0, 5.0, 6.0, 5.0, 4.0, 7.0])
    assert_times(impl.find_all(s, "above", around(5, 0.5), during=after(0.002)), 2, 5)
    assert_times(impl.find_all(s, "at", around(5, 0.5), during=before(0.002)), 1)
    assert impl.find(s, "below", around(5, 0.5), "at", during=after(0.001)) == 4 * MS


def test_window_validation_errors_pass_through():
    with pytest.raises(ValueError, match="ascending order"):
        impl.find_all(sig([7.0]), "above", 5, during=(1, 0))


# --- failure texts and their order -------------------------------------------------------

REGION_TEXT = "Allowed regions are ['at', 'above', 'below', 'outside']. Used {} {} instead."
TRANSITION_TEXT = (
    "If checking from transitions from 'above' to 'below' or vice-versa, the value range "
    "should be a single number or tuple with same values.")


@pytest.mark.parametrize(
    "region, from_region",
    [("inside", None), ("above", "inside"), ("Above", None), (None, None), ("at", "")],
)
@pytest.mark.parametrize("search", ["find_all", "find_all_slow", "find"])
def test_region_must_be_allowed(search, region, from_region):
    with pytest.raises(ValueError) as error:
        getattr(impl, search)(sig([7.0]), region, 5, from_region)
    assert str(error.value) == REGION_TEXT.format(region, from_region)


@pytest.mark.parametrize(
    "region, from_region", [("above", "below"), ("below", "above")])
def test_transition_needs_a_single_level(region, from_region):
    for search in (impl.find_all, impl.find):
        with pytest.raises(ValueError) as error:
            search(sig([4.0, 6.0]), region, (4, 6), from_region)
        assert str(error.value) == TRANSITION_TEXT
    # the sample-by-sample search has no such restriction
    crossing = [3.0, 7.0] if region == "above" else [7.0, 3.0]
    assert_times(impl.find_all_slow(sig(crossing), region, (4, 6), from_region), 1)


def test_checks_run_in_order():
    s = sig([7.0])
    # a bad band is reported before a bad window, a bad window before a bad region
    with pytest.raises(ValueError, match="Range should be"):
        impl.find_all(s, "inside", "x", during=np.array([0, 1]))
    with pytest.raises(Exception, match="During"):
        impl.find_all(s, "inside", 5, during=np.array([0, 1]))
    with pytest.raises(ValueError, match="Allowed regions"):
        impl.find_all(s, "inside", (4, 6), "below")
    # find_edges: the window before the missing direction
    with pytest.raises(Exception, match="During"):
        impl.find_edges(s, 5, during=np.array([0, 1]))


def test_capture_check_runs_first_and_its_result_is_searched(monkeypatch):
    seen = []
    replacement = sig([7.0, 7.0])

    def capture_check(signal):
        seen.append(signal)
        return replacement

    monkeypatch.setattr(impl, "check_if_internal_capture", capture_check)
    assert_times(impl.find_all("capture handle", "above", 5), 0, 1)
    assert_times(impl.find_edges("capture handle", 5, rising=True))
    assert_times(impl.find_all_slow("capture handle", "above", 5), 0, 1)
    assert seen == ["capture handle"] * 3

    def failing(signal):
        raise LookupError("not a capture")

    monkeypatch.setattr(impl, "check_if_internal_capture", failing)
    for call in (lambda: impl.find_all(None, "inside", 5), lambda: impl.find_edges(None, 5),
                 lambda: impl.find_all_slow(None, "inside", 5)):
        with pytest.raises(LookupError, match="not a capture"):
            call()


def test_band_validation_is_looked_up_at_each_call(monkeypatch):
    calls = []

    def validate_range(x, *args, **kwargs):
        calls.append((x, args, kwargs))
        return (4, 6)

    monkeypatch.setattr(korvane.utils, "validate_range", validate_range)
    assert_times(impl.find_all(sig([5.0, 7.0]), "above", "anything"), 1)
    assert calls == [("anything", (), {})]


def test_window_validation_gets_the_index_the_time_span_class_and_limit(monkeypatch):
    calls = []
    s = sig([7.0, 7.0, 7.0])

    def validate_range(x, index=None, type_cast=None, limit=False):
        calls.append((x, index, type_cast, limit))
        return (4, 6) if index is None else (Durspan(0.001), Durspan(0.002))

    monkeypatch.setattr(korvane.utils, "validate_range", validate_range)
    assert_times(impl.find_all(s, "above", 5, during=["1ms", "2ms"]), 1, 2)
    x, index, type_cast, limit = calls[1]
    assert x == ["1ms", "2ms"] and index.equals(s.index) and type_cast is Durspan and limit is True


# --- find ------------------------------------------------------------------------------------


def test_find_returns_the_first_match_as_a_durspan():
    found = impl.find(sig([4.0, 7.0, 8.0, 3.0, 9.0]), "above", 5)
    assert type(found) is Durspan and found == MS
    assert found.alias == str(found)  # no alias of its own
    named = impl.find(sig([4.0, 7.0]), "above", 5, alias="rise")
    assert named == MS and str(named) == "rise [1ms]"


@pytest.mark.parametrize("n, first", [(5000, 4999), (5000, 4096), (5000, 64), (70, 63)])
def test_find_first_match_anywhere(n, first):
    values = np.zeros(n)
    values[first:] = 10.0
    assert impl.find(sig(values), "above", 5) == first * MS
    assert impl.find(sig(values), "above", 5, "below") == first * MS


NOT_REACHED_CASES = [
    (sig([1.0, 2.0], name="Vout"), "above", 10,
     "Signal 'Vout' doesn't reach specified region (above 10) as required."),
    (sig([1.0, 2.0], name=None), "below", (0, 1),
     "Signal 'None' doesn't reach specified region (below (0, 1)) as required."),
    (sig([], name="Empty"), "at", 5,
     "Signal 'Empty' doesn't reach specified region (at 5) as required."),
]


@pytest.mark.parametrize("s, region, value, text", NOT_REACHED_CASES,
                         ids=["named", "unnamed", "empty"])
def test_find_without_a_match_raises_assertion_error(s, region, value, text):
    with pytest.raises(AssertionError) as error:
        impl.find(s, region, value)
    assert str(error.value) == text


def test_find_hands_other_signals_to_the_sample_by_sample_search():
    items = {MS * 0: 4.0, MS * 1: 5.0, MS * 2: 6.0}
    # (4.5, 5.5) crossed upwards: no single-level restriction here
    assert impl.find(items, "above", (4.5, 5.5), "below") == 2 * MS
    # a live source without a name that never reaches the region
    with pytest.raises(AssertionError) as error:
        impl.find(items, "above", 10)
    assert str(error.value) == (
        "Signal 'None' doesn't reach specified region (above 10) as required.")


class Source:
    """A source of samples that fails when read past `limit` pairs."""

    def __init__(self, values, limit):
        self.values, self.limit, self.read = values, limit, 0
        self.name = "live"

    def items(self):
        for k, v in enumerate(self.values):
            if self.read >= self.limit:
                raise AssertionError("read past the first match")
            self.read += 1
            yield k * MS, v


def test_find_reads_a_source_no_further_than_the_first_match():
    source = Source([1.0, 2.0, 7.0, 8.0, 9.0], limit=3)
    assert impl.find(source, "above", 5) == 2 * MS
    assert source.read == 3


# --- find_edges ----------------------------------------------------------------------------

# (samples, level, rising, falling, expected positions)
EDGE_CASES = [
    ([4, 5, 6], 5, True, False, [1]),
    ([4, 5, 4], 5, True, False, [1]),
    ([4, 5, 4], 5, False, True, []),
    ([6, 5, 4], 5, False, True, [1]),
    ([6, 5, 6], 5, False, True, [1]),
    ([4, 6, 6, 4, 5, 6, 5], 5, True, True, [1, 3, 4, 6]),
    ([4, 5, 5, 5], 5, True, True, [1]),
    ([6, 4], 5, True, False, []),
    ([4, NAN, 6, 4, 6], 5, True, False, [4]),
    ([6, NAN, 4, 6, 4], 5, False, True, [4]),
    ([4, 6], NAN, True, True, []),
    ([], 5, True, True, []),
    ([1, 9], 5, 1, None, [1]),
    ([9, 1], 5, [], "yes", [1]),
]


@pytest.mark.parametrize(
    "samples, level, rising, falling, expected",
    EDGE_CASES,
    ids=[f"{s}-{lv}-{r}-{f}" for s, lv, r, f, _ in EDGE_CASES],
)
def test_find_edges_table(samples, level, rising, falling, expected):
    s = sig(samples, dtype=float)
    found = impl.find_edges(s, level, rising=rising, falling=falling)
    assert_times(found, *expected)
    assert found.equals(find_edges_reference(s, level, bool(rising), bool(falling)))


def test_find_edges_both_is_the_union():
    rng = np.random.default_rng(3)
    s = sig(rng.integers(0, 10, 3000).astype(float))
    up = set(impl.find_edges(s, 5, rising=True))
    down = set(impl.find_edges(s, 5, falling=True))
    both = impl.find_edges(s, 5, rising=True, falling=True)
    assert set(both) == up | down and both.is_monotonic_increasing


@pytest.mark.parametrize("n", [1, 2, 63, 64, 65, 200, 4099])
def test_find_edges_agrees_with_the_pandas_form_across_block_sizes(n):
    rng = np.random.default_rng(n)
    values = rng.integers(3, 8, n).astype(float)
    values[rng.random(n) < 0.1] = NAN
    s = sig(values)
    for rising, falling in [(True, False), (False, True), (True, True)]:
        assert impl.find_edges(s, 5, rising, falling).equals(
            find_edges_reference(s, 5, rising, falling))


def test_find_edges_level_is_compared_as_given():
    s = sig([4, None, 6, 7, 3], dtype=object)
    assert_times(impl.find_edges(s, 5, rising=True, falling=True), 4)
    assert_times(impl.find_edges(sig([1.0, 3.0]), decimal.Decimal("2.5"), rising=True), 1)
    assert_times(impl.find_edges(sig([1, 3]), 2**60, rising=True))


def test_find_edges_needs_a_direction():
    with pytest.raises(Exception) as error:
        impl.find_edges(sig([4.0, 6.0]), 5)
    assert type(error.value) is Exception
    assert str(error.value) == "At least one option (rising or falling) should be true."


# --- find_all_slow -----------------------------------------------------------------------------

# (samples, band, region, from_region, expected positions)
SLOW_CASES = [
    ([4, 6], (5, 5), "above", "below", [1]),
    ([4, 5, 5, 6], (5, 5), "above", "below", [3]),
    ([4, 5, 6], (4.5, 5.5), "above", "below", [2]),
    ([6, 5, 6], (5, 5), "above", "below", []),
    ([5, 6], (5, 5), "above", "below", []),
    ([7, 8, 5, 7, 3, 8, 5, 9], (4, 6), "above", "outside", [1, 3, 5, 7]),
    ([5, 5, 7], (4, 6), "above", "outside", []),
    ([7, 5, 5, 3, 5], (4, 6), "at", "outside", [1, 4]),
    ([5, 7, 8, 5, 9], (4, 6), "above", None, [1, 2, 4]),
    ([7], (4, 6), "above", "at", []),
    ([7, NAN, 7], (4, 6), "at", "above", [1]),
    ([3, NAN, 7], (4, 6), "above", "below", [2]),
    ([], (4, 6), "at", None, []),
]


@pytest.mark.parametrize(
    "samples, band, region, from_region, expected",
    SLOW_CASES,
    ids=[f"{r}-from-{f}-{s}-{b}" for s, b, r, f, _ in SLOW_CASES],
)
def test_find_all_slow_table(samples, band, region, from_region, expected):
    s = sig(samples, dtype=float)
    as_dict = dict(zip(s.index, s.tolist()))
    for signal in (s, as_dict):
        found = impl.find_all_slow(signal, region, band, from_region)
        assert_times(found, *expected)


def test_find_all_slow_differs_from_find_all_where_the_walk_reaches_further():
    s = sig([6.0, 5.0, 6.0])
    assert_times(impl.find_all(s, "above", 5, "below"), 2)
    assert_times(impl.find_all_slow(s, "above", 5, "below"))
    s = sig([4.0, 5.0, 5.0, 7.0])
    assert_times(impl.find_all(s, "above", (4.5, 5.5), "at"), 3)
    assert_times(impl.find_all_slow(s, "above", (4.5, 5.5), "below"), 3)


@pytest.mark.parametrize("n", [0, 1, 5, 300])
def test_find_all_slow_agrees_with_the_python_walk(n):
    rng = np.random.default_rng(n)
    values = rng.integers(2, 8, n).astype(float).tolist()
    pairs = [(k * MS, v if k % 7 else NAN) for k, v in enumerate(values)]
    for region, from_region in itertools.product(["at", "above", "below", "outside"],
                                                 [None, "at", "above", "below", "outside"]):
        expected = walk_reference(pairs, 4, 5, region, from_region)
        assert impl.find_all_slow(dict(pairs), region, (4, 5), from_region).equals(expected)


def test_find_all_slow_only_first_index_stops_reading():
    source = Source([1.0, 7.0, 8.0], limit=2)
    found = impl.find_all_slow(source, "above", 5, only_first_index=True)
    assert_times(found, 1)
    assert source.read == 2
    source = Source([1.0, 7.0, 1.0, 7.0], limit=4)
    assert_times(impl.find_all_slow(source, "above", 5, "below", only_first_index=1), 1)
    assert_times(impl.find_all_slow(Source([1.0, 7.0, 1.0, 7.0], 4), "above", 5, "below"), 1, 3)


def test_find_all_slow_reads_only_first_index_by_its_truth_at_each_record():
    class Flag:
        asked = 0

        def __bool__(self):
            Flag.asked += 1
            return Flag.asked >= 2

    found = impl.find_all_slow(sig([7.0, 7.0, 7.0]), "above", 5, only_first_index=Flag())
    assert_times(found, 0, 1)
    assert Flag.asked == 2


def test_find_all_slow_over_items_of_any_object():
    class Pairs:
        def items(self):
            return iter([(0.5, 1.0), (1.5, 9.0), [2.5, 9.0]])

    found = impl.find_all_slow(Pairs(), "above", 5)
    assert list(found) == list(pd.to_timedelta([1.5, 2.5]))  # numbers as given: nanoseconds


@pytest.mark.parametrize(
    "items, error, text",
    [
        ([(0, 1.0, 2)], ValueError, "too many values to unpack"),
        ([(0,)], ValueError, "not enough values to unpack"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
    ],
    ids=["three", "one", "number"],
)
def test_find_all_slow_unpacking_errors_are_the_hosts(items, error, text):
    class Pairs:
        def items(self):
            return items

    with pytest.raises(error, match=text):
        impl.find_all_slow(Pairs(), "above", 5)


def test_find_all_slow_comparison_errors_pass_through():
    with pytest.raises(TypeError, match="not supported"):
        impl.find_all_slow({0: "text"}, "above", 5)
    with pytest.raises(TypeError, match="not supported"):
        impl.find_all_slow({0: None}, "above", 5)
    with pytest.raises(AttributeError):
        impl.find_all_slow([1.0], "above", 5)


def test_find_all_slow_compares_samples_as_python_does():
    items = {1: decimal.Decimal("5.5"), 2: 2**60, 3: np.float32(5.25), 4: True}
    assert list(impl.find_all_slow(items, "above", (1, 5))) == list(pd.to_timedelta([1, 2, 3]))


def test_find_all_slow_over_a_dict_that_changes_while_walked():
    items = {}

    class Growing:
        def __gt__(self, other):
            items[len(items) + 10] = 1.0
            return True

        def __lt__(self, other):
            return False

    items.update({0: Growing(), 1: 1.0})
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        impl.find_all_slow(items, "above", 5)


def test_find_all_slow_window_needs_an_index():
    with pytest.raises(AttributeError):
        impl.find_all_slow({0: 1.0}, "above", 5, during=(0, 1))


# --- the companion range validator -------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [(5, (5, 5)), (2.5, (2.5, 2.5)), ((1, 2), (1, 2)), ([1, 2], (1, 2)), ((3, 3), (3, 3)),
     (np.float64(1), (1.0, 1.0)), (True, (True, True))],
)
def test_validate_range_bands(x, expected):
    band = korvane.utils.validate_range(x)
    assert tuple(band) == expected
    if isinstance(x, tuple):
        assert band is x


@pytest.mark.parametrize(
    "x, text",
    [((2, 1), "ascending order"), ((1, 2, 3), "got 3 values"), ((), "got 0 values"),
     ("5", "number or a pair"), ((1, "a"), "number or a pair"), (None, "number or a pair")],
)
def test_validate_range_rejects(x, text):
    with pytest.raises(ValueError, match=text):
        korvane.utils.validate_range(x)


def test_validate_range_time_windows():
    index = at_ms(10, 20, 30)
    window = korvane.utils.validate_range((0.015, 0.025), index, type_cast=Durspan, limit=True)
    assert all(type(end) is Durspan for end in window)
    assert window == (Durspan(0.015), Durspan(0.025))
    window = korvane.utils.validate_range((pd.Timedelta.min, pd.Timedelta.max), index,
                                          type_cast=Durspan, limit=True)
    assert window == (10 * MS, 30 * MS) and all(type(end) is Durspan for end in window)
    unlimited = korvane.utils.validate_range((0, 1), index, type_cast=Durspan)
    assert unlimited == (Durspan(0), Durspan(1))
    assert korvane.utils.validate_range((0, 1), at_ms(), type_cast=Durspan, limit=True) == (
        Durspan(0), Durspan(1))
    with pytest.raises(ValueError, match="ascending"):
        korvane.utils.validate_range((1, 0), index, type_cast=Durspan, limit=True)
