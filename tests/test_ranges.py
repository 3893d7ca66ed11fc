"""Range helpers around, before and after."""
import numpy as np
import pandas as pd
import pytest

from korvane.test.ranges import after, around, before
from korvane.types.alias import AliasFloat, AliasTuple
from korvane.types.durspan import Durspan as td


@pytest.mark.parametrize(
    "call, band, alias",
    [
        (lambda: around(5, tol=1), (4, 6), "5 ± 1"),
        (lambda: around(5), (4.75, 5.25), "5 ± 5% [0.25]"),
        (lambda: around(5, tol_p=0.01), (4.95, 5.05), "5 ± 1% [0.05]"),
        (lambda: around(100), (95.0, 105.0), "100 ± 5% [5.0]"),
        (lambda: around(-5, tol_p=0.1), (-5.5, -4.5), "-5 ± 10% [0.5]"),
        (lambda: around(5, tol=-1), (4, 6), "5 ± 1"),
        (lambda: around(5, tol=1, tol_p=0.5), (4, 6), "5 ± 1"),
        (lambda: around(td(1)), (td(0.95), td(1.05)), "1s ± 5% [50ms]"),
        (lambda: around(td(1), tol=td("1ms")), (td(0.999), td(1.001)), "1s ± 1ms"),
        (lambda: around(5, tol=0), (5, 5), "5 ± 0"),
        (lambda: around(5, tol_p=0), (5, 5), "5 ± 0% [0]"),
        (lambda: around(5, tol_p=-0.05), (4.75, 5.25), "5 ± -5% [0.25]"),
        (lambda: around(5, tol=AliasFloat(-1)), (4, 6), "5 ± -1.00"),
        (lambda: around(5, tol=AliasFloat(1, "tol_max")), (4, 6), "5 ± tol_max"),
        (lambda: around(5, tol=AliasFloat(1, "")), (4, 6), "5 ± "),
        (lambda: around(np.int64(5)), (5, 5), "5 ± 5% [0]"),
        (lambda: around(True, tol_p=1), (0, 2), "True ± 100% [1]"),
        (lambda: around(5, tol_p=0.123456), (5 - 0.6172799999999999, 5.6172799999999999),
         "5 ± 12.3456% [0.6172799999999999]"),
    ],
    ids=["abs", "default-rel", "rel-1pc", "rel-100", "negative-val", "negative-tol",
         "abs-wins", "durspan-rel", "durspan-abs", "tol-zero", "tol_p-zero", "negative-tol_p",
         "aliasfloat-tol", "aliasfloat-named-tol", "empty-alias-tol", "numpy-int-truncates",
         "bool", "long-percent"],
)
def test_around_worked_examples(call, band, alias):
    result = call()
    assert type(result) is AliasTuple
    assert tuple(result) == band
    assert result.alias == alias
    assert str(result) == "{} [{}]".format(alias, result.original_str_repr)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: around(5, tol=1), "5 ± 1 [(4, 6)]"),
        (lambda: around(5), "5 ± 5% [0.25] [(4.75, 5.25)]"),
        (lambda: around(100), "100 ± 5% [5.0] [(95.0, 105.0)]"),
        (lambda: around(td(1)), "1s ± 5% [50ms] [(950ms, 1s 50ms)]"),
        (lambda: around(td(1), tol=td("1ms")), "1s ± 1ms [(999ms, 1s 1ms)]"),
    ],
    ids=["abs", "rel", "float-items", "durspan-rel", "durspan-abs"],
)
def test_around_display_text(call, text):
    assert str(call()) == text


def test_around_keeps_value_kind_in_items():
    band = around(td(1, alias="t"))
    assert all(type(item) is td for item in band)
    assert band[0].alias == "t-50ms"
    floats = around(AliasFloat(5, "v"), tol=1)
    assert all(type(item) is AliasFloat for item in floats)
    assert str(floats) == "v [5.00] ± 1 [(4.00, 6.00)]"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"val": "5"}, TypeError),
        ({"val": 5, "tol_p": None}, TypeError),
        ({"val": 5, "tol": "1"}, TypeError),
        ({"val": "5", "tol": 1}, TypeError),
        ({"val": td(1), "tol": "abc"}, TypeError),
    ],
    ids=["text-value", "no-tolerance", "text-tolerance", "text-value-abs", "text-span-tolerance"],
)
def test_around_errors_propagate(kwargs, error):
    with pytest.raises(error):
        around(**kwargs)


def test_around_only_catches_attribute_error_of_alias():
    class Broken:
        @property
        def alias(self):
            raise KeyError("alias")

    with pytest.raises(KeyError):
        around(5, tol=Broken())


@pytest.mark.parametrize(
    "make, expected, text, given_end",
    [
        (lambda: before(1), (pd.Timedelta.min, td(1)), "(-inf, 1s)", 1),
        (lambda: after(1), (td(1), pd.Timedelta.max), "(1s, +inf)", 0),
        (lambda: before("1ms"), (pd.Timedelta.min, td(0.001)), "(-inf, 1ms)", 1),
        (lambda: after("1ms"), (td(0.001), pd.Timedelta.max), "(1ms, +inf)", 0),
        (lambda: after(0.5), (td(0.5), pd.Timedelta.max), "(500ms, +inf)", 0),
    ],
    ids=["before-seconds", "after-seconds", "before-text", "after-text", "after-fraction"],
)
def test_time_windows(make, expected, text, given_end):
    window = make()
    assert type(window) is tuple
    assert window == expected
    assert str(window) == text
    assert type(window[given_end]) is td
    assert type(window[1 - given_end]) is pd.Timedelta


def test_time_window_keeps_given_durspan():
    t = td(2, alias="x")
    assert before(t)[1] is t
    assert after(t)[0] is t
    assert str(after(t)) == "(x [2s], +inf)"


def test_time_window_errors_propagate():
    with pytest.raises(ValueError):
        before("soon")
    with pytest.raises(ValueError):
        after(object())


def test_windows_slice_a_signal():
    signal = pd.Series(np.arange(5.0), index=pd.to_timedelta(np.arange(5), unit="s"))
    start, end = before(2)
    assert signal[max(start, signal.index[0]):end].tolist() == [0, 1, 2]
    start, end = after("3s")
    assert signal[start:min(end, signal.index[-1])].tolist() == [3, 4]


BEYOND = 10**400  # an int beyond the float range
INF = float("inf")


@pytest.mark.parametrize("call", [
    pytest.param(lambda x: around(5, tol_p=x), id="relative_tolerance"),
    pytest.param(lambda x: around(-5, tol_p=-x), id="negative_relative_tolerance"),
    pytest.param(lambda x: around(x), id="value"),
    pytest.param(lambda x: around(-x, tol_p=0.1), id="negative_value"),
    pytest.param(lambda x: around(x, tol=1), id="value_with_absolute_tolerance"),
    pytest.param(lambda x: around(5, tol=x), id="absolute_tolerance"),
])
def test_around_takes_a_number_beyond_the_float_range_as_inf(call):
    # 10**400 * 0.05 and "{:g}".format(10**400 * 100) raised OverflowError.
    expected = call(INF)
    band = call(BEYOND)
    assert np.array_equal(np.array(band, dtype=float), np.array(expected, dtype=float), equal_nan=True)
    assert band.alias == expected.alias


def test_around_percentage_beyond_the_float_range_is_shown_as_inf():
    band = around(5, tol_p=10**307)  # the tolerance fits a float, the percentage does not
    assert band.alias.startswith("5 ± inf% [")
