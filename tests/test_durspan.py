"""Time span Durspan and the pandas patches installed by loading its module."""
import datetime
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import korvane.types.durspan as durspan_module
from korvane.types.alias import AliasFloat, HasAlias
from korvane.types.durspan import Durspan, accept_castable, new_td_repr, to_durspan

NS = 1
US = 1000 * NS
MS = 1000 * US
S = 1000 * MS
MIN = 60 * S
H = 60 * MIN
D = 24 * H


def run_python(code, *flags):
    """Runs code in a fresh interpreter (for process-wide patches)."""
    result = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


# --------------------------------------------------------------------------
# Module load


def test_patch_pandas_docstring():
    assert durspan_module.patch_pandas.__doc__ == (
        "Monkey patching pandas Timedelta with several feature changes and bugfixes.")


# --------------------------------------------------------------------------
# new_td_repr


@pytest.mark.parametrize(
    "span, text",
    [
        (pd.Timedelta(0), "0s"),
        (pd.Timedelta(1500 * MS), "1s 500ms"),
        (pd.Timedelta(-1500 * MS), "-1s 500ms"),
        (pd.Timedelta(90 * MIN), "1h 30min"),
        (pd.Timedelta(D + 5 * S), "1d 5s"),
        (pd.Timedelta(1), "1ns"),
        (pd.Timedelta(-1), "-1ns"),
        (pd.Timedelta(D + 2 * H + 3 * MIN + 4 * S + 5 * MS + 6 * US + 7), "1d 2h 3min 4s 5ms 6us 7ns"),
        (pd.Timedelta.max, "+inf"),
        (pd.Timedelta(pd.Timedelta.max.value), "+inf"),
        (pd.Timedelta.min, "-inf"),
        (pd.Timedelta(np.timedelta64(90, "s")), "1min 30s"),
        (pd.Timedelta(datetime.timedelta(days=2, microseconds=3)), "2d 3us"),
        (pd.Timedelta(np.timedelta64(10**15, "s")), "11574074074d 1h 46min 40s"),
        (pd.Timedelta(np.timedelta64(-10**15, "s")), "-11574074074d 1h 46min 40s"),
    ],
    ids=["zero", "1.5s", "-1.5s", "90min", "1d5s", "1ns", "-1ns", "all-fields", "max",
         "equal-to-max", "min", "seconds-resolution", "micro-resolution", "beyond-ns-range",
         "beyond-ns-range-negative"],
)
def test_timedelta_text_is_compact(span, text):
    assert str(span) == text
    assert repr(span) == text
    assert new_td_repr(span) == text


def test_new_td_repr_ignores_extra_arguments():
    assert new_td_repr(pd.Timedelta(2 * S), 1, "x", key=3) == "2s"


def test_new_td_repr_of_non_span_fails_in_comparison():
    with pytest.raises(TypeError):
        new_td_repr(5)


# --------------------------------------------------------------------------
# Durspan construction


@pytest.mark.parametrize(
    "make, ns, text",
    [
        (lambda: Durspan(1.5), 1500 * MS, "1s 500ms"),
        (lambda: Durspan(-0.5), -500 * MS, "-500ms"),
        (lambda: Durspan(0), 0, "0s"),
        (lambda: Durspan(5, "ms"), 5 * MS, "5ms"),
        (lambda: Durspan(5, unit="ns"), 5, "5ns"),
        (lambda: Durspan(1.5, alias="t_on"), 1500 * MS, "t_on [1s 500ms]"),
        (lambda: Durspan(np.int64(3)), 3 * S, "3s"),
        (lambda: Durspan("1ms"), MS, "1ms"),
        (lambda: Durspan("1.5s"), 1500 * MS, "1s 500ms"),
        (lambda: Durspan("1 days 2 hours"), D + 2 * H, "1d 2h"),
        (lambda: Durspan(pd.Timedelta(7)), 7, "7ns"),
        (lambda: Durspan(pd.Timedelta(2 * S), alias="x"), 2 * S, "x [2s]"),
        (lambda: Durspan(np.timedelta64(2, "s")), 2 * S, "2s"),
        (lambda: Durspan(datetime.timedelta(milliseconds=3)), 3 * MS, "3ms"),
        (lambda: Durspan(seconds=3), 3 * S, "3s"),
        (lambda: Durspan("2"), 2 * S, "2s"),
        (lambda: Durspan(" 0.25 "), 250 * MS, "250ms"),
    ],
    ids=["float-seconds", "negative", "zero", "positional-unit", "unit-keyword", "alias",
         "numpy-int", "text-ms", "text-fraction", "text-days", "timedelta", "timedelta-alias",
         "timedelta64", "pytimedelta", "keywords-only", "bare-number-text",
         "bare-fraction-text"],
)
def test_construction(make, ns, text):
    span = make()
    assert type(span) is Durspan
    assert str(span) == repr(span) == text
    assert isinstance(span.value, int) and span.value == ns
    # every span is held in nanoseconds, whatever resolution its source had
    assert span.unit == "ns"


def test_class_layout():
    assert Durspan.__bases__ == (HasAlias, pd.Timedelta)
    assert type(Durspan).__name__ == "ABCMeta"
    assert "seconds" in Durspan.__doc__
    assert type(Durspan.max) is type(Durspan.min) is pd.Timedelta
    assert Durspan.max == pd.Timedelta.max and Durspan.min == pd.Timedelta.min
    assert (str(Durspan.max), str(Durspan.min)) == ("+inf", "-inf")


def test_given_durspan_is_returned_and_renamed_in_place():
    span = Durspan(1)
    holder = [span]
    assert Durspan(span) is span
    assert str(span) == "1s"
    assert Durspan(span, alias="x") is span
    assert str(holder[0]) == "x [1s]"
    assert Durspan(span) is span and span.alias == "x"  # no alias keeps the old one
    same = Durspan(span, unit="ms")
    assert same is span and same.value == S


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        (("abc",), {}, ValueError, None),
        (("1",), {"unit": "ms"}, ValueError, "unit must not be specified"),
        (("1.5ms", "s"), {}, ValueError, "unit must not be specified"),
        (("1", "ms"), {}, ValueError, "unit must not be specified"),
        ((), {}, ValueError, "cannot construct a Timedelta"),
        ((np.timedelta64(10**15, "s"),), {}, pd.errors.OutOfBoundsTimedelta, "11574074074d 1h 46min 40s"),
        ((object(),), {}, ValueError, None),
    ],
    ids=["bad-text", "text-with-unit", "unit-text-with-unit", "text-with-positional-unit", "nothing", "out-of-range",
         "object"],
)
def test_construction_errors_are_pandas_own(args, kwargs, error, match):
    with pytest.raises(error, match=match):
        Durspan(*args, **kwargs)


def test_missing_value_gives_nat():
    assert Durspan(None) is pd.NaT
    assert Durspan(np.nan) is pd.NaT


def test_alias_takes_no_part_in_equality_and_hash():
    assert Durspan(1, alias="a") == Durspan(1)
    assert Durspan(1) == pd.Timedelta(1, unit="s")
    assert hash(Durspan(1, alias="a")) == hash(pd.Timedelta(1, unit="s"))


def test_pandas_operations_other_than_plus_minus_give_plain_spans():
    span = Durspan(3, alias="a")
    for result in (span * 2, span / 2, -span, abs(span), span.round("s"), span // 2,
                   span.as_unit("ms")):
        assert type(result) is pd.Timedelta
    assert str(span // 2) == "1s 500ms"
    assert span.as_unit("ms").unit == "ms"
    assert span // Durspan(1) == 3
    assert Durspan(1.5).total_seconds() == 1.5
    assert Durspan(1.5).to_timedelta64() == np.timedelta64(1500 * MS, "ns")
    assert "{}".format(span) == "a [3s]"


# --------------------------------------------------------------------------
# Arithmetic


@pytest.mark.parametrize(
    "compute, ns, text",
    [
        (lambda: Durspan(2, alias="a") + Durspan(1, alias="b"), 3 * S, "a+b [3s]"),
        (lambda: Durspan(2, alias="a") + 1, 3 * S, "a+1s [3s]"),
        (lambda: 1 + Durspan(2, alias="a"), 3 * S, "1s+a [3s]"),
        (lambda: Durspan(2, alias="a") - 1, S, "a-1s [1s]"),
        (lambda: 5 - Durspan(2, alias="a"), 3 * S, "5s-a [3s]"),
        (lambda: Durspan(3) - Durspan(1), 2 * S, "2s"),
        (lambda: Durspan(1) + pd.Timedelta(1, unit="ms"), S + MS, "1s 1ms"),
        (lambda: pd.Timedelta(1, unit="ms") + Durspan(1, alias="a"), S + MS, "1ms+a [1s 1ms]"),
        (lambda: Durspan(1) + "250ms", 1250 * MS, "1s 250ms"),
        (lambda: "250ms" - Durspan(1, alias="a"), -750 * MS, "250ms-a [-750ms]"),
        (lambda: 0 + Durspan(1, alias="a"), S, "0s+a [1s]"),
        (lambda: sum([Durspan(1, alias="a"), Durspan(2)]), 3 * S, "0s+a+2s [3s]"),
        (lambda: np.timedelta64(1, "s") + Durspan(1, alias="a"), 2 * S, "1s+a [2s]"),
        (lambda: datetime.timedelta(seconds=1) + Durspan(1), 2 * S, "2s"),
    ],
    ids=["both-aliased", "plus-number", "number-plus", "minus-number", "number-minus",
         "no-alias", "plus-timedelta", "timedelta-plus", "plus-text", "text-minus",
         "zero-plus", "sum", "timedelta64-plus", "pytimedelta-plus"],
)
def test_durspan_arithmetic(compute, ns, text):
    result = compute()
    assert type(result) is Durspan
    assert result.value == ns
    assert str(result) == text


def test_alias_patterns_stay_flat():
    a, b, c = (Durspan(v, alias=n) for v, n in ((5, "a"), (1, "b"), (2, "c")))
    assert (a - (b + c)).alias == "a-b+c"


def test_result_without_custom_alias_has_none():
    result = Durspan(3) - Durspan(1)
    assert "_alias" not in vars(result)
    assert not result.has_custom_alias()


@pytest.mark.parametrize("operand", [object(), True, [1, 2]], ids=["object", "bool", "list"])
def test_operand_that_is_no_span_gets_type_error(operand):
    with pytest.raises(TypeError, match="unsupported operand"):
        Durspan(1) + operand
    with pytest.raises(TypeError, match="unsupported operand"):
        operand - Durspan(1)
    assert Durspan(1).__add__(operand) is NotImplemented


def test_arrays_and_series_still_broadcast():
    series = pd.Series(pd.to_timedelta([1, 2], unit="s"))
    assert (Durspan(1) + series).tolist() == [pd.Timedelta(2 * S), pd.Timedelta(3 * S)]
    assert (series - Durspan(1)).tolist() == [pd.Timedelta(0), pd.Timedelta(S)]
    index = pd.to_timedelta([1, 2], unit="s")
    assert list(pd.Timedelta(1) + pd.Series([1, 2])) == [pd.Timedelta(2), pd.Timedelta(3)]
    assert list(Durspan(1) + index) == [pd.Timedelta(2 * S), pd.Timedelta(3 * S)]


@pytest.mark.parametrize(
    "compute, ns",
    [
        (lambda: pd.Timedelta(1, unit="s") + 5, S + 5),
        (lambda: 5 + pd.Timedelta(1, unit="s"), S + 5),
        (lambda: pd.Timedelta(1, unit="s") - 5, S - 5),
        (lambda: pd.Timedelta(1, unit="s") + "500ms", 1500 * MS),
        (lambda: "500ms" + pd.Timedelta(1, unit="s"), 1500 * MS),
        (lambda: "2s" - pd.Timedelta(1, unit="s"), S),
    ],
    ids=["plus-number-is-ns", "number-plus", "minus-number", "plus-text", "text-plus",
         "text-minus"],
)
def test_plain_timedelta_converts_other_operand(compute, ns):
    result = compute()
    assert type(result) is pd.Timedelta
    assert result.value == ns


def test_plain_timedelta_declines_what_is_no_span():
    with pytest.raises(TypeError, match="unsupported operand"):
        pd.Timedelta(1) + object()
    assert pd.Timedelta(1).__add__(object()) is NotImplemented


def test_accept_castable_operator():
    calls = []

    def op(self, other):
        calls.append((self, other))
        return pd.Timedelta.__add__(self, other)

    new_func = accept_castable(op)
    assert new_func.__name__ == "new_func"
    result = new_func(pd.Timedelta(1), "1ns")
    assert result == pd.Timedelta(2) and type(calls[0][1]) is pd.Timedelta
    assert new_func(pd.Timedelta(1), object()) is NotImplemented

    pattern_op = accept_castable(op, format_alias="<{0}|{1}>")
    result = pattern_op(Durspan(1, alias="x"), 2)
    assert type(calls[-1][1]) is Durspan and calls[-1][1].value == 2 * S
    assert str(result) == "<x|2s> [3s]"


def test_pattern_operator_requires_span_result():
    to_number = accept_castable(lambda self, other: 5, "{0}+{1}")
    with pytest.raises(AssertionError):
        to_number(Durspan(1), 1)


def test_pattern_operator_result_check_follows_optimize_flag():
    out = run_python("""
        from korvane.types.durspan import accept_castable, Durspan
        op = accept_castable(lambda self, other: 5, "{0}+{1}")
        print(str(op(Durspan(1), 1)))
    """, "-O")
    assert out.strip() == "5s"


def test_alias_on_non_alias_operand_warns():
    op = accept_castable(pd.Timedelta.__add__, "{0}+{1}")
    with pytest.warns(UserWarning, match="^Trying to attribute alias to non-alias type .*has_custom_alias"):
        result = op(pd.Timedelta(1, unit="s"), 1)
    assert type(result) is Durspan and str(result) == "2s"


# --------------------------------------------------------------------------
# Label slicing on a time index


@pytest.fixture
def signal():
    """Ten samples, one per second from 0 s."""
    return pd.Series(np.arange(10.0), index=pd.to_timedelta(np.arange(10), unit="s"))


@pytest.mark.parametrize(
    "cut, values",
    [
        (lambda s: s["2s":"4s"], [2, 3, 4]),
        (lambda s: s.loc["2s":"4s"], [2, 3, 4]),
        (lambda s: s.loc["2000ms":"4s"], [2, 3, 4]),
        (lambda s: s["1500ms":"3500ms"], [2, 3]),
        (lambda s: s[Durspan(2):Durspan(4)], [2, 3, 4]),
        (lambda s: s.loc[Durspan(2, alias="t"):Durspan(4.5)], [2, 3, 4]),
        (lambda s: s[pd.Timedelta(8, unit="s"):], [8, 9]),
        (lambda s: s[:"1s"], [0, 1]),
        (lambda s: s.to_frame().loc["8s":"9s", 0], [8, 9]),
        (lambda s: s["1.5":"3"], [2, 3]),
    ],
    ids=["text", "loc-text", "loc-text-ms", "text-between-samples", "durspan", "loc-durspan",
         "timedelta", "open-start", "frame-loc", "bare-number-text"],
)
def test_label_slicing(signal, cut, values):
    assert cut(signal).tolist() == values


@pytest.mark.parametrize("bound", [1, 2.5, np.int64(1)], ids=["int", "float", "numpy-int"])
def test_bare_numbers_are_refused(signal, bound):
    with pytest.raises(TypeError, match="cannot do slice indexing on TimedeltaIndex"):
        signal.loc[bound:]


@pytest.mark.parametrize("side", ["left", "right"])
def test_string_bound_is_rounded_to_its_resolution_for_either_side(signal, side):
    bound = signal.index._maybe_cast_slice_bound("1500ms", side)
    assert bound == pd.Timedelta(1500 * MS)
    assert signal.index._maybe_cast_slice_bound("2s", side) == pd.Timedelta(2 * S)


def test_slice_bound_passes_other_labels_through(signal):
    label = pd.Timedelta(3)
    assert signal.index._maybe_cast_slice_bound(label, "left") is label
    td64 = np.timedelta64(3, "s")
    assert durspan_module._maybe_cast_slice_bound(signal.index, td64, "left", "loc") is td64


@pytest.mark.parametrize("kind", ["ix", "loc", "getitem", None])
def test_slice_bound_accepts_the_known_kinds(signal, kind):
    assert durspan_module._maybe_cast_slice_bound(signal.index, "2s", "left", kind) == pd.Timedelta(2 * S)


def test_slice_bound_refuses_unknown_kind(signal):
    with pytest.raises(AssertionError):
        durspan_module._maybe_cast_slice_bound(signal.index, "2s", "left", "iloc")


def test_unparsable_string_bound_propagates_pandas_error(signal):
    with pytest.raises(ValueError):
        signal["later":]


def test_import_patches_pandas_once_and_patching_again_keeps_texts_and_results():
    out = run_python("""
        import pandas as pd
        plain_add = pd.Timedelta.__add__
        import korvane.types.durspan as m
        import korvane.types.durspan
        print(str(pd.Timedelta(1500, unit="ms")))
        print(pd.Timedelta(1) + 1)
        first = pd.Timedelta.__add__
        m.patch_pandas()
        assert pd.Timedelta.__add__ is not first
        s = pd.Series(range(4), index=pd.to_timedelta(range(4), unit="s"))
        print(str(pd.Timedelta(1) + 1), str("1ms" + pd.Timedelta(1)), s["1s":"2s"].tolist(),
              str(m.Durspan(1, alias="a") + 1))
    """)
    assert out.splitlines() == ["1s 500ms", "2ns", "2ns 1ms 1ns [1, 2] a+1s [2s]"]


# --------------------------------------------------------------------------
# to_durspan


def test_to_durspan_warns_and_forwards():
    with pytest.warns(UserWarning) as record:
        result = to_durspan(1)
    assert str(record[0].message) == (
        "Deprecated function korvane.types.durspan.to_durspan will be removed. "
        "Use pandas.to_timedelta directly instead.")
    assert type(result) is pd.Timedelta and result.value == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert list(to_durspan([1, 2], unit="s")) == [pd.Timedelta(S), pd.Timedelta(2 * S)]
