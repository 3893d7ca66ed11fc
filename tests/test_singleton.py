
import pytest

import korvane.utilities.singleton as singleton_module
from korvane.utilities.abstract import Singleton
from korvane.utilities.singleton import register_instance, singleton, unregister_instance


def test_docstrings():
    assert singleton.__doc__.splitlines()[0] == "Class decorator for Singleton pattern implementation."
    assert register_instance.__doc__.splitlines()[0] == "Registers singleton instance."
    assert "mock-up" in register_instance.__doc__
    assert unregister_instance.__doc__ is None


@pytest.fixture
def instances():
    saved = dict(singleton_module.instances)
    yield singleton_module.instances
    singleton_module.instances.clear()
    singleton_module.instances.update(saved)


@pytest.fixture
def service(instances):
    calls = []

    class Service:
        def __init__(self, value=None):
            calls.append(value)
            self.value = value

    return singleton(Service), Service, calls


def test_decorated_name_is_a_function_holding_the_class(service):
    getinstance, cls, _ = service
    assert getinstance.__name__ == "getinstance"
    assert getinstance.__qualname__ == "singleton.<locals>.getinstance"
    assert getinstance.__doc__ is None
    assert getinstance.new_instance is cls


def test_one_instance_built_with_the_first_calls_arguments(service, instances):
    getinstance, cls, calls = service
    first = getinstance(1)
    assert getinstance(2) is first and getinstance(value=3) is first
    assert calls == [1] and first.value == 1
    assert instances[cls] is first


def test_two_decorated_classes_get_two_entries(instances):
    a = singleton(type("A", (), {}))
    b = singleton(type("B", (), {}))
    assert a() is not b()
    assert instances[a.new_instance] is a() and instances[b.new_instance] is b()


def test_registered_mock_up_is_handed_out(service):
    getinstance, cls, calls = service
    mock = getinstance.new_instance("mock")
    assert calls == ["mock"]
    register_instance(mock)
    assert getinstance() is mock and calls == ["mock"]


def test_subclass_instance_is_stored_under_the_subclass(service, instances):
    getinstance, cls, calls = service
    sub = type("Sub", (cls,), {})("sub")
    register_instance(inst=sub)
    assert instances[type(sub)] is sub
    assert getinstance() is not sub


def test_register_replaces_and_unregister_removes(service, instances):
    getinstance, cls, calls = service
    first = getinstance(1)
    other = cls(2)
    register_instance(other)
    assert getinstance() is other
    unregister_instance(first)  # removes the entry of the class, whichever instance it holds
    assert cls not in instances
    fresh = getinstance(3)
    assert fresh is not first and fresh is not other and fresh.value == 3


def test_unregister_without_an_entry_raises_key_error(service):
    _, cls, _ = service
    with pytest.raises(KeyError):
        unregister_instance(cls())


def test_new_instance_leaves_the_registry_alone(service, instances):
    getinstance, cls, _ = service
    a, b = getinstance.new_instance(), getinstance.new_instance()
    assert a is not b and cls not in instances


def test_constructor_error_stores_nothing(instances):
    @singleton
    class Broken:
        def __init__(self):
            raise RuntimeError("no")

    with pytest.raises(RuntimeError):
        Broken()
    assert Broken.new_instance not in instances


def test_registry_is_looked_up_at_each_call(service, monkeypatch):
    getinstance, cls, _ = service
    own = {}
    monkeypatch.setattr(singleton_module, "instances", own)
    instance = getinstance()
    assert own == {cls: instance}


def test_registry_is_apart_from_the_metaclass_registry(service, instances):
    getinstance, cls, _ = service
    getinstance()
    assert cls not in Singleton._instances
