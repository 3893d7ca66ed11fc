import inspect
import uuid

import pytest

import korvane.utilities.abstract as abstract_module
from korvane.utilities.abstract import Identifiable, Nameable, Parentable, Singleton


def test_classes_are_plain_python_classes_with_their_texts():
    assert Singleton.__bases__ == (type,) and isinstance(Singleton._instances, dict)
    assert "only one instance" in Singleton.__doc__
    assert "intercept class instantiation" in Singleton.__call__.__doc__
    assert Identifiable.__doc__ == " Objects which have id. "
    assert Parentable.__doc__ == " Models entities which have parent. "
    assert Nameable.__doc__ == " Models entities which have name. "
    for cls in (Identifiable, Parentable, Nameable):
        assert cls.__bases__ == (object,) and cls.__module__ == "korvane.utilities.abstract"
        assert cls.__init__.__doc__ == " Initialize an object. "
        assert cls.__init__.__annotations__ == {"return": "None"}
    assert Identifiable.get_id.__doc__ == " Returns id for object as string. "
    assert Identifiable.get_id.__annotations__ == {"return": "CoreIdType"}


@pytest.mark.parametrize("cls, parameters", [
    (Identifiable, ["self", "args", "kwargs"]),
    (Parentable, ["self", "parent", "args", "kwargs"]),
    (Nameable, ["self", "name", "args", "kwargs"]),
], ids=lambda v: getattr(v, "__name__", ""))
def test_init_signatures(cls, parameters):
    assert list(inspect.signature(cls.__init__).parameters) == parameters


@pytest.fixture
def registry():
    saved = dict(Singleton._instances)
    yield Singleton._instances
    Singleton._instances.clear()
    Singleton._instances.update(saved)


def test_singleton_classes_build_once_and_share_one_registry(registry):
    calls = []

    class First(metaclass=Singleton):
        def __init__(self, value):
            calls.append(value)
            self.value = value

    class Second(metaclass=Singleton):
        def __init__(self, value=None):
            calls.append(value)

    first = First(1)
    assert First(2) is first and first.value == 1
    second = Second()
    assert Second(value=5) is second and second is not first
    assert calls == [1, None]
    assert registry[First] is first and registry[Second] is second


def test_subclass_of_a_singleton_gets_its_own_instance(registry):
    class Base(metaclass=Singleton):
        pass

    class Derived(Base):
        pass

    assert Derived() is not Base()
    assert Derived() is Derived()


def test_failed_creation_is_not_stored(registry):
    attempts = []

    class Flaky(metaclass=Singleton):
        def __init__(self):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("first time")

    with pytest.raises(RuntimeError):
        Flaky()
    assert Flaky not in registry
    instance = Flaky()
    assert Flaky() is instance and len(attempts) == 2


def test_class_own_instances_attribute_is_used(registry):
    own = {}

    class Private(metaclass=Singleton):
        _instances = own

    instance = Private()
    assert own == {Private: instance} and Private not in registry


def test_identifiers_are_version_one_uuid_texts():
    a, b = Identifiable(), Identifiable()
    text = a.get_id()
    assert isinstance(text, str) and len(text) == 36
    assert [i for i, ch in enumerate(text) if ch == "-"] == [8, 13, 18, 23]
    assert uuid.UUID(text).version == 1 and text == text.lower()
    assert a.get_id() is text and a._id is text
    assert b.get_id() != text


def test_name_and_parent_are_kept_as_given():
    p = object()
    assert Nameable("n").name == "n"
    assert Parentable(parent=p).parent is p
    assert Nameable(name=None).name is None


def test_mixins_pass_the_remaining_arguments_on():
    class C(Nameable, Parentable):
        pass

    c = C("n", "p")
    assert (c.name, c.parent) == ("n", "p")
    c = C(parent="p", name="n")
    assert (c.name, c.parent) == ("n", "p")
    with pytest.raises(TypeError):
        C("n", "p", "extra")
    with pytest.raises(TypeError):
        Identifiable("x")
    with pytest.raises(TypeError):
        Nameable()


def test_attributes_are_set_from_the_end_of_the_chain_backwards():
    order = []

    class Recorder:
        def __setattr__(self, name, value):
            order.append(name)
            object.__setattr__(self, name, value)

    class C(Recorder, Nameable, Parentable, Identifiable):
        pass

    c = C(name="n", parent="p")
    assert order == ["_id", "parent", "name"]
    assert c.get_id() and c.parent == "p" and c.name == "n"


def test_get_id_without_the_base_constructor():
    class Lazy(Identifiable):
        def __init__(self):
            pass

    with pytest.raises(AttributeError, match="_id"):
        Lazy().get_id()


def test_uuid_is_looked_up_at_each_construction(monkeypatch):
    class FakeUuid:
        @staticmethod
        def uuid1():
            return "fixed"

    monkeypatch.setattr(abstract_module, "uuid", FakeUuid)
    assert Identifiable().get_id() == "fixed"
