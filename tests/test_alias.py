import abc
import decimal
import fractions

import numpy as np
import pytest

import korvane.types.alias as alias_module
from korvane.types.alias import AliasFloat, AliasTuple, HasAlias, sizeof_fmt


def test_module_docstring_tells_of_the_deprecation():
    assert "deprecation" in alias_module.__doc__


# --- sizeof_fmt --------------------------------------------------------------

SIZEOF_CASES = [
    (0, "0.00"), (0.0, "0.00"), (-0.0, "0.00"), (5, "5.00"), (0.5, "0.50"), (0.01, "0.01"),
    (12, "12.00"), (999.994, "999.99"), (999.999, "1000.00"), (1000, "1.00k"),
    (1234, "1.23k"), (-1234, "-1.23k"), (999999, "1000.00k"), (1e6, "1.00M"),
    (1.5e9, "1.50G"), (5e12, "5000.00G"), (0.0099, "9.90m"), (0.005, "5.00m"),
    (-0.005, "-5.00m"), (2e-5, "0.02m"), (1.1e-5, "0.01m"), (1e-5, "10.00u"),
    (1.5e-8, "0.01u"), (1e-8, "10.00n"), (1e-9, "1.00n"), (1e-12, "0.00n"), (True, "1.00"),
    (False, "0.00"), (float("nan"), "nann"), (float("inf"), "infG"), (float("-inf"), "-infG"),
    (1e15, "1000000.00G"), (1e-20, "0.00n"), (0.00999, "9.99m"), (-1e-9, "-1.00n"),
    (-999.999, "-1000.00"), (2**60, "1152921504.61G"),
]


@pytest.mark.parametrize("num, text", SIZEOF_CASES, ids=[repr(c[0]) for c in SIZEOF_CASES])
def test_sizeof_fmt_worked_examples(num, text):
    assert sizeof_fmt(num) == text


@pytest.mark.parametrize("num, text", [
    (np.float64(1234.5), "1.23k"),
    (np.float32(0.005), "5.00m"),
    (np.int64(-12), "-12.00"),
    (fractions.Fraction(3000, 1), "3.00k"),
    (decimal.Decimal("12.345"), "12.34"),  # Decimal rounds half even on its own digits
    (decimal.Decimal("0"), "0.00"),
    (AliasFloat(2e-5, "x"), "0.02m"),
], ids=repr)
def test_sizeof_fmt_other_number_types_follow_their_own_arithmetic(num, text):
    assert sizeof_fmt(num) == text


@pytest.mark.parametrize("num, error", [
    ("5", TypeError), (None, TypeError), (1j, TypeError),
    (decimal.Decimal("1000"), TypeError),  # Decimal / float
    (decimal.Decimal("0.005"), TypeError),  # Decimal * float
    (10**400, OverflowError),
    (fractions.Fraction(1, 4), TypeError),  # Fraction has no ".2f" format
], ids=repr)
def test_sizeof_fmt_failures(num, error):
    with pytest.raises(error):
        sizeof_fmt(num)


def test_sizeof_fmt_argument_count():
    with pytest.raises(TypeError):
        sizeof_fmt()
    with pytest.raises(TypeError):
        sizeof_fmt(1, 2)
    assert sizeof_fmt(num=1000) == "1.00k"


# --- HasAlias ----------------------------------------------------------------

def test_has_alias_class_shape():
    assert type(HasAlias) is abc.ABCMeta
    assert HasAlias.__bases__ == (object,)
    assert HasAlias.__abstractmethods__ == frozenset()
    assert HasAlias.__module__ == "korvane.types.alias"
    assert HasAlias.logger.name == "korvane.types.alias"
    members = [name for name in vars(HasAlias) if not name.startswith("_") or name in (
        "_str_representation", 
        "__init__", "__repr__", "__str__")]
    assert members == ["logger", "__init__", "alias", "_str_representation", "__repr__",
                       "has_custom_alias", "__str__"]
    assert HasAlias._str_representation.__doc__ == (
        "Typically should be object original __str__ or __repr__")


class _Marker:
    def __str__(self):
        return "M"


DISPLAY_CASES = [
    ("T", None, "T", False),
    ("T", "T", "T", False),
    ("T", "", " [T]", True),
    ("T", "A", "A [T]", True),
    ("T", 5, "5 [T]", True),
]


@pytest.mark.parametrize("text, alias, shown, custom", DISPLAY_CASES,
                         ids=["no-alias", "alias-equals-text", "empty-alias", "alias", "number"])
def test_display_rule(text, alias, shown, custom):
    value = HasAlias(text, alias)
    assert str(value) == repr(value) == shown
    assert value.has_custom_alias() is custom
    assert value.alias == (text if alias is None else alias)


def test_alias_property_writes_and_none():
    value = HasAlias("T", None)
    assert not hasattr(value, "_alias")
    value.alias = None
    assert value.alias is None
    assert str(value) == "None [T]"
    with pytest.raises(AttributeError):
        del value.alias


def test_init_again_keeps_or_replaces_alias():
    value = HasAlias("T", "A")
    HasAlias.__init__(value, "U", None)
    assert str(value) == "A [U]"
    HasAlias.__init__(value, "U", "B")
    assert str(value) == "B [U]"


def test_value_text_comes_from_overridable_method():
    class Shown(HasAlias):
        def _str_representation(self):
            return "custom"

    value = Shown("ignored", None)
    assert str(value) == "custom"
    assert value.alias == "custom"


@pytest.mark.parametrize("make, error", [
    (lambda: HasAlias("T"), TypeError),
    (lambda: HasAlias("T", None, 1), TypeError),
    (lambda: str(HasAlias.__new__(HasAlias)), AttributeError),
    (lambda: str(HasAlias(5, None)), TypeError),  # value text is not a str
    (lambda: repr(HasAlias(5, None)), TypeError),
], ids=["missing-arg", "surplus-arg", "never-initialised", "str-non-text", "repr-non-text"])
def test_has_alias_failures(make, error):
    with pytest.raises(error):
        make()


def test_never_initialised_names_the_missing_attribute():
    with pytest.raises(AttributeError, match="original_str_repr"):
        HasAlias.__new__(HasAlias).alias


def test_failing_alias_format_propagates():
    class Unprintable:
        def __format__(self, spec):
            raise ValueError("no text")

        def __ne__(self, other):
            return True

    value = HasAlias("T", Unprintable())
    with pytest.raises(ValueError, match="no text"):
        str(value)


# --- AliasFloat --------------------------------------------------------------

def test_alias_float_class_shape():
    assert AliasFloat.__mro__ == (AliasFloat, HasAlias, float, object)
    assert type(AliasFloat) is abc.ABCMeta
    assert [n for n in vars(AliasFloat) if n in (
        "__new__", "__init__", "alias_op", "__add__", "__radd__", "__sub__", "__rsub__",
        "__mul__", "__rmul__")] == [
        "__new__", "__init__", "alias_op", "__add__", "__radd__", "__sub__", "__rsub__",
        "__mul__", "__rmul__"]
    assert isinstance(vars(AliasFloat)["__new__"], staticmethod)


@pytest.mark.parametrize("value, alias, shown", [
    (1234.5, None, "1.23k"),
    (1234.5, "load", "load [1.23k]"),
    (0, None, "0.00"),
    ("2.5", None, None),  # numeric string: float() accepts it, sizeof_fmt does not
], ids=["plain", "aliased", "zero", "numeric-string"])
def test_alias_float_text(value, alias, shown):
    if shown is None:
        with pytest.raises(TypeError):
            AliasFloat(value, alias)
    else:
        assert str(AliasFloat(value, alias)) == shown
        assert repr([AliasFloat(value, alias)]) == "[{}]".format(shown)


a = AliasFloat(2, "a")
b = AliasFloat(3)

OPERATOR_CASES = [
    ("a + b", lambda: a + b, 5.0, "a+3.00 [5.00]"),
    ("b + b", lambda: b + b, 6.0, "6.00"),
    ("3 * a", lambda: 3 * a, 6.0, "3.00*a [6.00]"),
    ("(a + b) * 2", lambda: (a + b) * AliasFloat(2), 10.0, "a+3.00*2.00 [10.00]"),
    ("2.5 + a", lambda: 2.5 + a, 4.5, "2.50+a [4.50]"),
    ("a - a", lambda: a - a, 0.0, "a-a [0.00]"),
    ("a - 1", lambda: a - 1, 1.0, "a-1.00 [1.00]"),
    ("1 - a", lambda: 1 - a, -1.0, "1.00-a [-1.00]"),
    ("a * b", lambda: a * b, 6.0, "a*3.00 [6.00]"),
    ("b * a", lambda: b * a, 6.0, "3.00*a [6.00]"),
    ("a + True", lambda: a + True, 3.0, "a+1.00 [3.00]"),
    ("a + np.float64", lambda: a + np.float64(0.5), 2.5, "a+0.50 [2.50]"),
]


@pytest.mark.parametrize("expr, compute, value, shown", OPERATOR_CASES,
                         ids=[c[0] for c in OPERATOR_CASES])
def test_alias_float_operators_compose_aliases(expr, compute, value, shown):
    result = compute()
    assert type(result) is AliasFloat
    assert result == value
    assert str(result) == shown


def test_result_without_custom_alias_has_no_alias_attribute():
    assert "_alias" not in vars(b + b)


@pytest.mark.parametrize("compute", [
    lambda: -a, lambda: abs(a), lambda: a / 2, lambda: round(a), lambda: 2.5 / a,
    lambda: a // 1, lambda: a ** 2, lambda: a % 2,
], ids=["neg", "abs", "div", "round", "rdiv", "floordiv", "pow", "mod"])
def test_other_operations_give_plain_numbers(compute):
    assert not isinstance(compute(), HasAlias)


def test_alias_does_not_take_part_in_equality_or_hash():
    assert AliasFloat(2.0, "a") == AliasFloat(2.0, "b") == 2.0
    assert hash(AliasFloat(2.0, "a")) == hash(AliasFloat(2.0, "b")) == hash(2.0)
    assert "{}".format(a) == "a [2.00]"
    assert format(a, ".1f") == "2.0"


def test_identity_and_renaming_in_place():
    x = AliasFloat(7, "first")
    assert AliasFloat(x) is x
    assert str(x) == "first [7.00]"
    assert AliasFloat(x, "second") is x
    assert str(x) == "second [7.00]"


def test_augmented_assignment_rebinds_to_new_alias_float():
    x = AliasFloat(1, "x")
    original = x
    x += 1
    assert x is not original and str(x) == "x+1.00 [2.00]"


def test_alias_op_accepts_any_function():
    result = a.alias_op(10, lambda other: other / 4, "{0}~{1}")
    assert type(result) is AliasFloat and result == 2.5 and str(result) == "a~10.00 [2.50]"


@pytest.mark.parametrize("other, error", [
    (None, TypeError), (1j, TypeError), ("x", ValueError), (np.array([1.0, 2.0]), TypeError),
], ids=["none", "complex", "text", "array"])
def test_operand_that_cannot_convert_raises_from_the_operator(other, error):
    # The operator raises instead of returning NotImplemented, so nothing else is tried.
    with pytest.raises(error):
        a + other
    with pytest.raises(error):
        a.__rmul__(other)


@pytest.mark.parametrize("value, error", [("abc", ValueError), (None, TypeError), (1j, TypeError)])
def test_alias_float_constructor_failures(value, error):
    with pytest.raises(error):
        AliasFloat(value)


# --- AliasTuple --------------------------------------------------------------

class _Aliased(HasAlias):
    pass


TUPLE_CASES = [
    ("pair", (1.5, 2), {}, "(1.5, 2)"),
    ("pair-aliased", (1.5, 2), {"alias": "band"}, "band [(1.5, 2)]"),
    ("list", [1, 2], {}, "[1, 2]"),
    ("one-item", (1.5,), {}, "(1.5,)"),
    ("one-item-child", (1.5,), {"child_original_str": True}, "(1.5)"),
    ("empty", (), {}, "()"),
    ("empty-child", (), {"child_original_str": True}, "()"),
    ("strings", ("a", "b"), {}, "('a', 'b')"),
    ("strings-child", ("a", "b"), {"child_original_str": True}, "(a, b)"),
    ("aliased-items", (AliasFloat(1, "x"), AliasFloat(2)), {}, "(x [1.00], 2.00)"),
    ("aliased-items-child", (AliasFloat(1, "x"), AliasFloat(2)), {"child_original_str": True},
     "(1.00, 2.00)"),
    ("lstrip-first-only", (" ,a", " ,b"), {"child_original_str": True}, "(a,  ,b)"),
    ("empty-first-texts", ("", "", "t"), {"child_original_str": True}, "(t)"),
]


@pytest.mark.parametrize("value, kwargs, shown", [c[1:] for c in TUPLE_CASES],
                         ids=[c[0] for c in TUPLE_CASES])
def test_alias_tuple_text(value, kwargs, shown):
    result = AliasTuple(value, **kwargs)
    assert str(result) == repr(result) == shown
    assert tuple(result) == tuple(value)


def test_alias_tuple_behaves_as_tuple():
    pair = AliasTuple((1.5, 2), alias="band")
    assert pair == (1.5, 2) and hash(pair) == hash((1.5, 2))
    assert AliasTuple.__mro__ == (AliasTuple, HasAlias, tuple, object)
    assert type(pair[:1]) is tuple and type(pair + (3,)) is tuple
    assert AliasTuple(value=(1, 2)) == (1, 2)


def test_alias_tuple_from_aliased_alias_tuple_takes_its_display_text():
    inner = AliasTuple((1, 2), alias="inner")
    outer = AliasTuple(inner)
    assert str(outer) == "inner [(1, 2)]" and not outer.has_custom_alias()


def test_alias_tuple_from_iterator_sees_it_exhausted():
    iterator = iter([1, 2])
    result = AliasTuple(iterator, child_original_str=True)
    assert result == (1, 2) and str(result) == "()"


def test_alias_tuple_text_is_computed_once():
    item = AliasFloat(1)
    pair = AliasTuple((item, 2), child_original_str=False)
    item.alias = "renamed"
    assert str(pair) == "(1.00, 2)"


def test_create_original_child_str_falls_back_to_str():
    class Broken:
        def _str_representation(self):
            raise AttributeError("nope")

        def __str__(self):
            return "broken"

    assert AliasTuple((Broken(), 1), child_original_str=True).original_str_repr == "(broken, 1)"


@pytest.mark.parametrize("call", [
    lambda: AliasTuple(),
    lambda: AliasTuple((1, 2), "alias"),
    lambda: AliasTuple((1, 2), unknown=1),
    lambda: AliasTuple(5),
    lambda: AliasTuple((_NonText(),), child_original_str=True),
], ids=["no-value", "positional-alias", "unknown-keyword", "not-iterable", "non-text-item"])
def test_alias_tuple_failures(call):
    with pytest.raises(TypeError):
        call()


class _NonText(HasAlias):
    def __init__(self):
        HasAlias.__init__(self, 5, None)


def test_item_error_other_than_attribute_error_propagates():
    class Failing:
        def _str_representation(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        AliasTuple((Failing(),), child_original_str=True)


def test_py2_flag_is_read_at_each_call(monkeypatch):
    seen = {}

    def fake_str(value, encoding=None):
        seen["args"] = (value, encoding)
        return "converted"

    monkeypatch.setattr(alias_module, "PY2", True)
    monkeypatch.setattr(alias_module, "str", fake_str)
    assert AliasTuple([1]).original_str_repr == "converted"
    assert seen["args"] == ("[1]", "UTF-8")


# --- members replaced on a subclass or an instance ----------------------------
# The text and the operators reach _str_representation, alias, has_custom_alias
# and alias_op through the object, so replacements anywhere take effect.


class _Upper(AliasFloat):
    def _str_representation(self):
        return self.original_str_repr.upper() + "!"


class _AlwaysCustom(AliasFloat):
    def has_custom_alias(self):
        return True


class _FixedAlias(AliasFloat):
    @property
    def alias(self):
        return "fixed"


class _Traced(AliasFloat):
    seen = []

    def __getattribute__(self, name):
        _Traced.seen.append(name)
        return super().__getattribute__(name)


class _OwnOp(AliasFloat):
    def alias_op(self, other, func, format_alias):
        return "own " + format_alias


@pytest.mark.parametrize("make, shown", [
    (lambda: _Upper(1500), "1.50K!"),
    (lambda: _Upper(1500, "x"), "x [1.50K!]"),
    (lambda: _AlwaysCustom(2), "2.00 [2.00]"),
    (lambda: _FixedAlias(2), "fixed [2.00]"),
], ids=["value-text", "value-text-aliased", "custom-test", "alias-property"])
def test_subclass_members_take_effect_in_text(make, shown):
    assert str(make()) == repr(make()) == shown


def test_subclass_attribute_lookup_is_used():
    _Traced.seen.clear()
    assert str(_Traced(3, "t")) == "t [3.00]"
    assert {"has_custom_alias", "alias", "_str_representation"} <= set(_Traced.seen)


def test_instance_members_shadow_class_members():
    x = AliasFloat(2, "a")
    x._str_representation = lambda: "shadow"
    assert str(x) == "a [shadow]"
    del x._alias
    assert str(x) == "shadow"
    y = AliasFloat(2)
    y.has_custom_alias = lambda: True
    assert str(y) == "2.00 [2.00]"
    assert (y + 1).alias == "2.00+1.00"


def test_subclass_alias_op_is_used_by_operators():
    assert _OwnOp(1) + 2 == "own {0}+{1}"
    assert 2 * _OwnOp(1) == "own {1}*{0}"


def test_module_super_is_read_at_each_call(monkeypatch):
    calls = []

    def tracing_super(*args):
        calls.append(args)
        return super(*args)

    monkeypatch.setattr(alias_module, "super", tracing_super)
    assert AliasFloat(1, "a") + 1 == 2.0
    assert calls and calls[0][0] is AliasFloat
