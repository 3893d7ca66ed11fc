import inspect

import pytest

from korvane.utilities.abstract import Identifiable, Nameable
from korvane.utilities.task import Task


def test_task_class_texts_and_annotations():
    assert Task.__mro__ == (Task, Nameable, Identifiable, object)
    assert "task" in Task.__doc__.lower()
    assert Task.__init__.__annotations__ == {"name": "str", "return": "None"}
    assert Task.execute.__annotations__ == {"return": "None"}
    assert "name (str)" in Task.__init__.__doc__
    assert "what task does" in Task.execute.__doc__
    assert list(inspect.signature(Task.__init__).parameters) == ["self", "name"]


def test_tasks_have_a_name_and_a_unique_identifier():
    a, b = Task("build"), Task(name="build")
    assert a.name == "build" and len(a.get_id()) == 36
    assert a.get_id() != b.get_id()
    assert Task(name=None).name is None


class Text(str):
    pass


class Custom:
    pass


@pytest.mark.parametrize("name, type_name", [
    (5, "int"), (b"x", "bytes"), (Text("x"), "Text"), (Custom(), "Custom"),
], ids=["int", "bytes", "str-subclass", "user-class"])
def test_name_of_another_type_is_refused_before_anything_is_set(name, type_name):
    task = Task.__new__(Task)
    with pytest.raises(TypeError) as info:
        task.__init__(name)
    assert str(info.value) == f"Argument 'name' has incorrect type (expected str, got {type_name})"
    assert vars(task) == {}


def test_type_name_is_cut_at_200_characters():
    long_type = type("T" * 300, (), {})
    with pytest.raises(TypeError) as info:
        Task(long_type())
    assert str(info.value).endswith(f"got {'T' * 200})")


def test_wrong_argument_counts():
    with pytest.raises(TypeError):
        Task()
    with pytest.raises(TypeError):
        Task("a", "b")
    with pytest.raises(TypeError):
        Task("a").execute(1)


def test_execute_is_for_subclasses():
    with pytest.raises(NotImplementedError) as info:
        Task("t").execute()
    assert str(info.value) == "" and info.value.args == ()

    class Build(Task):
        def __init__(self, name):
            super().__init__(name)
            self.done = False

        def execute(self):
            self.done = True

    build = Build("b")
    build.execute()
    assert build.done and build.name == "b" and len(build.get_id()) == 36


def test_name_is_handed_on_by_keyword():
    received = {}

    class Spy(Nameable):
        def __init__(self, *args, **kwargs):
            received.update(args=args, kwargs=kwargs)
            super().__init__(*args, **kwargs)

    class SpiedTask(Task, Spy):
        pass

    SpiedTask("t")
    assert received == {"args": (), "kwargs": {"name": "t"}}
