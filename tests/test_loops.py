import typing

import pytest

import korvane.utilities.loops as loops_module
from korvane.utilities.loops import is_last_element


def test_type_variable_annotations_and_docstring():
    T = loops_module.T
    assert isinstance(T, typing.TypeVar) and T.__name__ == "T"
    assert T.__bound__ is None and T.__constraints__ == ()
    assert is_last_element.__annotations__ == {"sequence": "Sequence[T]", "el": "T", "return": "bool"}
    assert is_last_element.__doc__.startswith("Determine if provided object is last in a sequence.")


class Thing:
    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Thing) and other.value == self.value

    __hash__ = None


def test_identity_not_equality_decides():
    a, b, c = Thing(1), Thing(2), Thing(3)
    items = [a, b, c]
    assert is_last_element(items, c) is True
    assert is_last_element(items, b) is False
    assert is_last_element(items, Thing(3)) is False
    assert is_last_element(sequence=[c, a, c], el=c) is True
    assert is_last_element([c, a], c) is False


TEXT = "abc"


@pytest.mark.parametrize("sequence, el, expected", [
    ((1, 2, "x"), "x", True), (range(3), 2, True), (TEXT, TEXT[2], True), (b"ab", 98, True),
    ((1, 2), 1, False),
], ids=["tuple", "range", "text", "bytes", "not-last"])
def test_built_in_sequences(sequence, el, expected):
    assert is_last_element(sequence, el) is expected


@pytest.mark.parametrize("sequence", [None, {1, 2}, {1: 2}, iter([1]), (x for x in [1]), 5],
                         ids=["None", "set", "dict", "iterator", "generator", "number"])
def test_non_sequences_are_refused(sequence):
    with pytest.raises(TypeError) as info:
        is_last_element(sequence, 1)
    assert info.value.args == ("last_iteration(): sequence arg must be a sequence.",)


def test_empty_sequence_raises_index_error():
    with pytest.raises(IndexError):
        is_last_element([], 1)


def test_user_sequence_sees_the_plain_last_index_and_its_errors_propagate():
    seen = []

    class Seq(typing.Sequence):
        def __len__(self):
            return 3

        def __getitem__(self, index):
            seen.append(index)
            if index == 2:
                raise LookupError("from the sequence")
            return index

    with pytest.raises(LookupError, match="from the sequence"):
        is_last_element(Seq(), 2)
    assert seen == [2]


def test_sequence_name_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(loops_module, "Sequence", set)
    with pytest.raises(TypeError, match="len|subscriptable"):
        is_last_element({5}, 5)  # a set now passes the test and fails at the lookup
    with pytest.raises(TypeError):
        is_last_element([1], 1)  # ...and a list no longer does
