from collections import OrderedDict

import pytest

from korvane.utilities.collections import update_ordered_dict_key


def test_docstring():
    assert "order" in update_ordered_dict_key.__doc__


@pytest.fixture
def abcd():
    return OrderedDict([("a", [1]), ("b", [2]), ("c", [3]), ("d", [4])])


@pytest.mark.parametrize("old, new, keys", [
    ("a", "A", ["A", "b", "c", "d"]),
    ("b", "B", ["A", "B", "c", "d"][:0] + ["a", "B", "c", "d"]),
    ("c", "C", ["a", "b", "C", "d"]),
    ("d", "D", ["a", "b", "c", "D"]),
    ("b", 7, ["a", 7, "c", "d"]),
], ids=["first", "second", "third", "last", "non-text-key"])
def test_renamed_key_keeps_its_place_and_value(abcd, old, new, keys):
    value = abcd[old]
    before = {k: v for k, v in abcd.items() if k != old}
    assert update_ordered_dict_key(abcd, old, new) is None
    assert list(abcd) == keys
    assert abcd[new] is value
    assert all(abcd[k] is v for k, v in before.items())


def test_single_entry():
    d = OrderedDict(x=1)
    update_ordered_dict_key(ord_dict=d, old_key="x", new_key="y")
    assert d == OrderedDict(y=1)


@pytest.mark.parametrize("key", ["a", "b", "d"])
def test_renaming_a_key_to_itself_changes_nothing(abcd, key):
    before = list(abcd.items())
    update_ordered_dict_key(abcd, key, key)
    assert list(abcd.items()) == before


def test_renaming_to_an_equal_key_renames_in_place():
    d = OrderedDict([(1, "one"), (2, "two")])
    update_ordered_dict_key(d, 1, 1.0)
    assert list(d.items()) == [(1.0, "one"), (2, "two")]
    assert type(next(iter(d))) is float  # the entry now holds the new key object


def test_missing_old_key_raises_value_error_and_changes_nothing(abcd):
    before = list(abcd.items())
    with pytest.raises(ValueError):
        update_ordered_dict_key(abcd, "z", "Z")
    assert list(abcd.items()) == before


@pytest.mark.parametrize("old, new", [("b", "d"), ("b", "a"), ("d", "a")])
def test_renaming_onto_another_entry_is_refused_before_any_change(abcd, old, new):
    before = list(abcd.items())
    with pytest.raises(KeyError) as info:
        update_ordered_dict_key(abcd, old, new)
    assert repr(new) in str(info.value)
    assert list(abcd.items()) == before


def test_unhashable_new_key_is_refused_before_any_change(abcd):
    before = list(abcd.items())
    with pytest.raises(TypeError, match="unhashable"):
        update_ordered_dict_key(abcd, "b", ["x"])
    assert list(abcd.items()) == before


def test_plain_dict_works_only_for_the_last_key():
    d = {"a": 1, "b": 2}
    update_ordered_dict_key(d, "b", "B")
    assert list(d) == ["a", "B"]
    with pytest.raises(AttributeError):
        update_ordered_dict_key(d, "a", "A")
    assert list(d) == ["B", "A"]
