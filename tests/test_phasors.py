"""Phasor and three-phase phasor sets."""
import cmath
import types

import numpy as np
import pytest

import korvane.test.transformations as transformations
import korvane.types.phasors as phasors_module
from korvane.types.alias import AliasFloat, AliasTuple, HasAlias
from korvane.types.phasors import Phasor, Phasors3ph

MISSING = "Phasor needs at least a complex number or a mag/angle pair"


# --------------------------------------------------------------------------
# Phasor


def test_phasor_class_layout():
    assert Phasor.__bases__ == (HasAlias, complex)
    assert Phasor.__mro__[1:] == (HasAlias, complex, object)
    assert type(Phasor).__name__ == "ABCMeta"
    assert Phasor.__doc__.startswith(" Class implement Phasors, which subclass complex numbers but adds:")
    assert Phasor.mag.__doc__ == " Phasor magnitude "
    assert Phasor.angle.__doc__ == " Phasor angle, in degrees "


@pytest.mark.parametrize(
    "make, text, mag, angle",
    [
        (lambda: Phasor(1), "1.00 ∠ 0.00°", 1, 0),
        (lambda: Phasor(1j, alias="a"), "a [1.00 ∠ 90.00°]", 1, 90),
        (lambda: Phasor(mag=10, angle=90), "10.00 ∠ 90.00°", 10, 90),
        (lambda: Phasor(mag=2.3e5, angle=-120), "230.00k ∠ -120.00°", 2.3e5, -120),
        (lambda: Phasor(-1), "1.00 ∠ 180.00°", 1, 180),
        (lambda: Phasor(0), "0.00 ∠ 0.00°", 0, 0),
        (lambda: Phasor(mag=0, angle=0), "0.00 ∠ 0.00°", 0, 0),
        (lambda: Phasor(mag=1, angle=0.005), "1.00 ∠ 5.00m°", 1, 0.005),
        (lambda: Phasor(3 + 4j, mag=1, angle=0), "5.00 ∠ 53.13°", 5, 53.130102354),
        (lambda: Phasor("1+1j"), "1.41 ∠ 45.00°", 2 ** 0.5, 45),
        (lambda: Phasor(np.complex128(-2j)), "2.00 ∠ -90.00°", 2, -90),
    ],
    ids=["one", "aliased-j", "mag-angle", "prefix", "minus-one", "zero", "zero-mag-angle",
         "milli-degree", "number-wins", "text", "numpy"],
)
def test_phasor_value_and_text(make, text, mag, angle):
    p = make()
    assert str(p) == repr(p) == text
    assert p.mag == pytest.approx(mag)
    assert p.angle == pytest.approx(angle)
    assert type(p.mag) is float
    assert isinstance(p.angle, np.floating)


def test_phasor_without_alias_shows_polar_text_as_alias():
    p = Phasor(1)
    assert p.alias == "1.00 ∠ 0.00°"
    assert not p.has_custom_alias()


def test_polar_construction_is_close_not_exact():
    p = Phasor(mag=10, angle=90)
    assert p != 10j
    assert p.real == pytest.approx(6.1e-16, rel=0.01) and p.imag == 10


def test_original_str_repr_is_plain_complex_text():
    assert Phasor(3 + 4j, mag=1, angle=0).original_str_repr == "(3+4j)"
    assert Phasor(1j).original_str_repr == "1j"
    assert Phasor(1).original_str_repr == "(1+0j)"


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((), {"mag": 5}), ((), {"angle": 30}), ((None, None, 30), {}),
     ((None,), {"alias": "x"})],
    ids=["nothing", "mag-only", "angle-only", "positional-angle", "alias-only"],
)
def test_phasor_needs_number_or_polar_pair(args, kwargs):
    with pytest.raises(ValueError, match="^" + MISSING + "$"):
        Phasor(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [(("abc",), {}, ValueError), (([1],), {}, TypeError), ((), {"mag": "5", "angle": 1}, TypeError)],
    ids=["malformed-text", "list", "text-mag"],
)
def test_phasor_passes_conversion_errors_through(args, kwargs, error):
    with pytest.raises(error):
        Phasor(*args, **kwargs)


@pytest.mark.parametrize(
    "call",
    [lambda: Phasor(1, 2, 3, "a", 5), lambda: Phasor(1, number=2), lambda: Phasor(phase=1),
     lambda: Phasor(1).__init__(1, 2, 3, 4, 5)],
    ids=["too-many", "twice", "unknown-keyword", "init-too-many"],
)
def test_phasor_arguments_are_bound_like_python(call):
    with pytest.raises(TypeError):
        call()


def test_phasor_arguments_by_position_or_keyword():
    assert str(Phasor(None, 2, 90, "v")) == "v [2.00 ∠ 90.00°]"
    assert str(Phasor(alias="v", angle=90, mag=2)) == "v [2.00 ∠ 90.00°]"
    assert Phasor(number=1j) == 1j


def test_given_phasor_is_returned_and_renamed_in_place():
    p = Phasor(1j)
    assert Phasor(p) is p and not p.has_custom_alias()
    assert Phasor(p, alias="V") is p and str(p) == "V [1.00 ∠ 90.00°]"
    assert Phasor(p, mag=3, angle=0) is p and p.alias == "V" and p == 1j


def test_number_with_other_alias_gives_value_only():
    p = Phasor(AliasFloat(2, "x"))
    assert p == 2 and not p.has_custom_alias()
    assert str(Phasor(AliasFloat(2, "x"), alias="y")) == "y [2.00 ∠ 0.00°]"


def test_mag_and_angle_are_read_only():
    p = Phasor(1)
    with pytest.raises(AttributeError):
        p.mag = 2
    with pytest.raises(AttributeError):
        p.angle = 2


@pytest.mark.parametrize(
    "compute, value, alias",
    [
        (lambda a, b: a + b, 2 + 1j, "a+2.00 ∠ 0.00°"),
        (lambda a, b: b + a, 2 + 1j, "2.00 ∠ 0.00°+a"),
        (lambda a, b: 2 + a, 2 + 1j, "2.00 ∠ 0.00°+a"),
        (lambda a, b: a - 1, -1 + 1j, "a-1.00 ∠ 0.00°"),
        (lambda a, b: 1 - a, 1 - 1j, "1.00 ∠ 0.00°-a"),
        (lambda a, b: a * 2, 2j, "(a)*(2.00 ∠ 0.00°)"),
        (lambda a, b: 2 * a, 2j, "(2.00 ∠ 0.00°)*(a)"),
        (lambda a, b: a / 2, 0.5j, "(a)/(2.00 ∠ 0.00°)"),
        (lambda a, b: 2 / a, -2j, "(2.00 ∠ 0.00°)/(a)"),
        (lambda a, b: a ** 2, -1, "(a)^(2.00 ∠ 0.00°)"),
        (lambda a, b: a.__div__(2), 0.5j, "(a)/(2.00 ∠ 0.00°)"),
    ],
    ids=["add", "radd-phasor", "radd-number", "sub", "rsub", "mul", "rmul", "truediv",
         "rtruediv", "pow", "div"],
)
def test_phasor_operators_compose_aliases(compute, value, alias):
    result = compute(Phasor(1j, alias="a"), Phasor(2))
    assert type(result) is Phasor
    assert complex(result) == pytest.approx(value)
    assert result.alias == alias


def test_operators_without_custom_alias_give_plain_text():
    result = Phasor(1) + Phasor(1j)
    assert str(result) == "1.41 ∠ 45.00°" and not result.has_custom_alias()


@pytest.mark.parametrize(
    "expression, method, pattern",
    [
        (lambda p: p + 2, "__add__", "{0}+{1}"),
        (lambda p: 2 + p, "__radd__", "{1}+{0}"),
        (lambda p: p - 2, "__sub__", "{0}-{1}"),
        (lambda p: 2 - p, "__rsub__", "{1}-{0}"),
        (lambda p: p * 2, "__mul__", "({0})*({1})"),
        (lambda p: 2 * p, "__rmul__", "({1})*({0})"),
        (lambda p: p / 2, "__truediv__", "({0})/({1})"),
        (lambda p: 2 / p, "__rtruediv__", "({1})/({0})"),
        (lambda p: p ** 2, "__pow__", "({0})^({1})"),
    ],
    ids=["add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "rtruediv", "pow"],
)
def test_each_operator_is_one_generic_op_call(monkeypatch, expression, method, pattern):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"

    monkeypatch.setattr(phasors_module, "generic_op", spy)
    p = Phasor(1j)
    assert expression(p) == "result"
    (args, kwargs), = calls
    assert args[0] is p and args[1] == 2
    assert args[2].__self__ is p and args[2].__name__ == method
    assert args[2](2) == getattr(complex, method)(complex(p), 2)
    assert kwargs == {"format_alias": pattern}


def test_operator_errors_pass_through():
    p = Phasor(1)
    with pytest.raises(TypeError):
        p + "x"
    with pytest.raises(TypeError):
        p + None
    with pytest.raises(ZeroDivisionError):
        p / 0
    with pytest.raises(TypeError):
        pow(p, 2, 3)


def test_complex_operations_stay_plain():
    p = Phasor(1j, alias="a")
    for result in (2 ** p, -p, p.conjugate()):
        assert type(result) is complex
    assert type(abs(p)) is float
    assert p == 1j and hash(p) == hash(1j)
    assert Phasor(1j, alias="x") == Phasor(1j, alias="y")
    assert "{}".format(p) == str(p)


# --------------------------------------------------------------------------
# Phasors3ph


@pytest.fixture
def crazy_grid():
    va, vb, vc = Phasor(mag=5, angle=53), Phasor(mag=7, angle=-164), Phasor(mag=7, angle=105)
    return (va, vb, vc), Phasors3ph(va, vb, vc, alias="Crazy Grid")


def test_set_class_layout():
    assert Phasors3ph.__bases__ == (AliasTuple,)
    assert type(Phasors3ph).__name__ == "ABCMeta"
    assert [n for n in vars(Phasors3ph) if not n.startswith("_") or n in ("__new__", "__init__")] == [
        "__new__", "__init__"]
    assert "Parameters" in Phasors3ph.__doc__ and "Examples" in Phasors3ph.__doc__


def test_abc_set_text_labels_and_components(crazy_grid):
    (va, vb, vc), grid = crazy_grid
    assert str(grid) == "Crazy Grid [(A [5.00 ∠ 53.00°], B [7.00 ∠ -164.00°], C [7.00 ∠ 105.00°])]"
    # labels are written into the caller's own phasors
    assert (va.alias, vb.alias, vc.alias) == ("A", "B", "C")
    assert grid.a is va and grid.b is vb and grid.c is vc
    assert tuple(grid) == (va, vb, vc)
    assert (grid.s0.alias, grid.s1.alias, grid.s2.alias) == ("Zero seq.", "Positive seq.", "Negative seq.")
    assert isinstance(grid.s012, AliasTuple) and grid.s012.alias == "Crazy Grid"
    assert tuple(grid.s012) == (grid.s0, grid.s1, grid.s2)
    assert str(grid.s012).startswith("Crazy Grid [(Zero seq. [")
    assert grid.pos_seq.alias == "Positive seq. Crazy Grid"
    assert grid.zero_seq.alias == "Zero seq. Crazy Grid"
    assert list(vars(grid)) == ["original_str_repr", "_alias", "a", "b", "c", "s0", "s1", "s2",
                                "s012", "zero_seq", "pos_seq", "neg_seq"]


def test_set_text_is_a_snapshot(crazy_grid):
    (va, _, _), grid = crazy_grid
    va.alias = "renamed"
    assert str(grid).startswith("Crazy Grid [(A [")
    assert str(grid.a) == "renamed [5.00 ∠ 53.00°]"


def test_plain_numbers_become_labelled_new_phasors():
    values = [1, 1j, -1]
    grid = Phasors3ph(*values)
    assert values == [1, 1j, -1]
    assert all(type(p) is Phasor for p in grid)
    assert str(grid) == "(A [1.00 ∠ 0.00°], B [1.00 ∠ 90.00°], C [1.00 ∠ 180.00°])"
    assert grid.s012.alias == "None"
    assert grid.zero_seq.alias == "Zero seq. None"


def test_same_phasor_twice_keeps_first_label():
    p, q = Phasor(1), Phasor(2)
    grid = Phasors3ph(p, p, q)
    assert p.alias == "A" and q.alias == "C"
    assert str(grid) == "(A [1.00 ∠ 0.00°], A [1.00 ∠ 0.00°], C [2.00 ∠ 0.00°])"


def test_aliased_input_keeps_its_alias():
    named = Phasor(1, alias="L1")
    grid = Phasors3ph(named, 1j, -1)
    assert grid.a is named and named.alias == "L1"
    assert str(grid).startswith("(L1 [1.00 ∠ 0.00°], B [")


def test_alias_of_other_kind_is_dropped_and_labelled_by_place():
    grid = Phasors3ph(2, AliasFloat(1, "x"), 3)
    assert type(grid.b) is Phasor and grid.b.alias == "B" and grid.b == 1


def test_v012_set_labels_caller_components():
    s1 = Phasor(mag=230, angle=0)
    named = Phasor(0, alias="nothing")
    grid = Phasors3ph(0, s1, named, symmetrical_components=True, alias="grid")
    assert grid.s1 is s1 and s1.alias == "Positive seq."
    assert grid.s2 is named and named.alias == "nothing"
    assert grid.s0.alias == "Zero seq."
    assert grid.neg_seq.alias == "nothing grid"
    assert [p.alias for p in grid] == ["A", "B", "C"]
    assert [p.mag for p in grid] == pytest.approx([230, 230, 230])
    assert [p.angle for p in grid] == pytest.approx([0, -120, 120])
    assert all(p is not s1 for p in grid)


@pytest.mark.parametrize(
    "flag, v012",
    [(True, True), (1, True), ("yes", True), (False, False), (0, False), (None, False), ("", False)],
    ids=["True", "one", "text", "False", "zero", "None", "empty"],
)
def test_form_follows_truth_of_flag(flag, v012):
    grid = Phasors3ph(0, 1, 0, symmetrical_components=flag)
    if v012:
        assert grid.s1 == 1 and [p.mag for p in grid] == pytest.approx([1, 1, 1])
    else:
        assert tuple(grid) == (0, 1, 0)


def test_set_subclass_keeps_its_class():
    class Grid(Phasors3ph):
        pass

    assert type(Grid(1, 2, 3)) is Grid


def test_failed_conversion_labels_nothing():
    p, q = Phasor(1), Phasor(2)
    with pytest.raises(ValueError, match=MISSING):
        Phasors3ph(p, None, q)
    assert not p.has_custom_alias() and not q.has_custom_alias()


def test_missing_argument_is_usual_type_error():
    with pytest.raises(TypeError):
        Phasors3ph(1, 2)


@pytest.fixture
def fake_transformations(monkeypatch):
    """Replaces the companion module with one whose results the test chooses."""
    fake = types.SimpleNamespace(
        symmetrical_components=transformations.symmetrical_components,
        inv_symmetrical_components=transformations.inv_symmetrical_components,
        complete_symmetrical_components=transformations.complete_symmetrical_components,
    )
    monkeypatch.setattr(phasors_module, "transformations", fake)
    return fake


def test_abc_form_overwrites_aliases_of_components(fake_transformations):
    fake_transformations.symmetrical_components = lambda a, b, c: [
        Phasor(0, alias="x"), Phasor(1, alias="y"), Phasor(2, alias="z")]
    grid = Phasors3ph(1, 2, 3)
    assert (grid.s0.alias, grid.s1.alias, grid.s2.alias) == ("Zero seq.", "Positive seq.", "Negative seq.")


def test_inverse_result_beyond_three_items_is_ignored(fake_transformations):
    fake_transformations.inv_symmetrical_components = lambda s0, s1, s2: [1, 2, 3, 4]
    grid = Phasors3ph(0, 1, 0, symmetrical_components=True)
    assert tuple(grid) == (1, 2, 3)


@pytest.mark.parametrize(
    "replace, error, match",
    [
        (("inv_symmetrical_components", lambda *s: [1, 2]), IndexError, None),
        (("inv_symmetrical_components", lambda *s: [1, None, 3]), ValueError, MISSING),
        (("symmetrical_components", lambda *p: (Phasor(1), Phasor(2))), ValueError,
         r"not enough values to unpack \(expected 3, got 2\)"),
        (("symmetrical_components", lambda *p: [Phasor(1)] * 4), ValueError,
         r"too many values to unpack \(expected 3\)"),
        (("symmetrical_components", lambda *p: (1, 2, 3)), AttributeError, None),
        (("complete_symmetrical_components", lambda *s: (1, 2, 3)), TypeError, None),
        (("complete_symmetrical_components", lambda *s: 5), TypeError, "cannot unpack non-iterable int"),
    ],
    ids=["inverse-too-short", "inverse-none", "components-too-few", "components-too-many",
         "component-without-alias", "per-phase-not-iterable", "per-phase-result-not-iterable"],
)
def test_companion_result_errors(fake_transformations, replace, error, match):
    setattr(fake_transformations, *replace)
    form = replace[0] == "inv_symmetrical_components"
    with pytest.raises(error, match=match):
        Phasors3ph(0, 1, 0, symmetrical_components=form)


def test_error_in_init_leaves_labels_written(fake_transformations):
    fake_transformations.complete_symmetrical_components = lambda *s: 5
    p = Phasor(1)
    with pytest.raises(TypeError):
        Phasors3ph(p, 2, 3)
    assert p.alias == "A"


# --------------------------------------------------------------------------
# Companion stand-ins


def test_fortescue_transform_of_balanced_set():
    a = cmath.rect(1, 2 * cmath.pi / 3)
    s0, s1, s2 = transformations.symmetrical_components(10, 10 * a * a, 10 * a)
    assert complex(s1) == pytest.approx(10)
    assert abs(s0) == pytest.approx(0, abs=1e-12) and abs(s2) == pytest.approx(0, abs=1e-12)
    phases = transformations.inv_symmetrical_components(1 + 1j, 2, -3j)
    again = transformations.symmetrical_components(*phases)
    assert [complex(x) for x in again] == pytest.approx([1 + 1j, 2, -3j])
    zero, pos, neg = transformations.complete_symmetrical_components(1, 1, 1)
    assert [complex(x) for x in zero] == pytest.approx([1, 1, 1])
    assert [p.angle for p in pos] == pytest.approx([0, -120, 120])
    assert [p.angle for p in neg] == pytest.approx([0, 120, -120])
    assert all(type(x) is Phasor for x in zero + pos + neg)


def test_generic_op_stand_in():
    from korvane.utils import generic_op

    p = Phasor(1, alias="p")
    result = generic_op(p, 2, p.__class__.__mro__[2].__add__.__get__(p), format_alias="{0}&{1}")
    assert result == 3 and result.alias == "p&2.00 ∠ 0.00°"
    with pytest.raises(TypeError):
        generic_op(p, object(), complex(p).__add__)
