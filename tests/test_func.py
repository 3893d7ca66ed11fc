import subprocess
import sys

import pytest

import korvane.utilities.func as func_module
from korvane.utilities.func import compose, for_each, get_calling_func_name, identity


def test_docstrings():
    assert compose.__doc__.startswith("Return composition of n functions.")
    assert for_each.__doc__.startswith("Call `callable` for every element in `iterable` as argument.")
    assert get_calling_func_name.__doc__ == " Returns name of calling function. "
    assert identity.__doc__ is None


def test_identity_returns_its_argument_itself():
    obj = object()
    assert identity(obj) is obj
    assert identity(x=obj) is obj


def test_compose_of_none_and_of_one():
    assert compose() is func_module.identity
    f = lambda x: x  # noqa: E731
    assert compose(f) is f
    assert compose(5) == 5


def test_compose_looks_up_identity_at_call_time(monkeypatch):
    replacement = lambda x: x  # noqa: E731
    monkeypatch.setattr(func_module, "identity", replacement)
    assert compose() is replacement


def test_compose_applies_from_the_last_to_the_first():
    f = lambda x: x + 1  # noqa: E731
    g = lambda x: x * 2  # noqa: E731
    assert compose(f, g)(3) == 7
    assert compose(g, f)(3) == 8
    assert compose(f, g)(x=3) == 7


def test_compose_calls_each_function_once_in_order():
    calls = []

    def tracer(name):
        def step(value):
            calls.append(name)
            return value + [name]
        return step

    assert compose(tracer("f"), tracer("g"), tracer("h"))([]) == ["h", "g", "f"]
    assert calls == ["h", "g", "f"]


def test_composition_links_are_lambdas_of_compose():
    composed = compose(abs, str)
    assert composed.__qualname__ == "compose.<locals>.<lambda>.<locals>.<lambda>"
    assert composed.__name__ == "<lambda>"
    with pytest.raises(TypeError):
        composed()
    with pytest.raises(TypeError):
        composed(1, 2)


def test_compose_refuses_keywords():
    with pytest.raises(TypeError, match="unexpected keyword argument 'f'"):
        compose(f=abs)


def test_composition_with_a_non_callable_fails_when_called():
    composed = compose(abs, 3)
    with pytest.raises(TypeError, match="not callable"):
        composed(1)


def test_composition_stops_at_the_first_error():
    later = []

    def boom(x):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        compose(later.append, boom)(1)
    assert later == []


# A long chain of links used to be applied link by link through the
# interpreter, two C frames per function: with the recursion limit raised it
# overflowed the C stack. A crash is the failure, hence the child process.
_LONG_CHAINS = """
import sys
sys.setrecursionlimit(10**6)
from korvane.utilities.func import compose
print(compose(*[abs] * 100000)(-1))
step = compose(*[lambda x: x + 1] * 50000)
print(compose(str, *[step] * 3)(0))
"""


def test_long_compositions_are_applied_without_deep_recursion():
    run = subprocess.run([sys.executable, "-c", _LONG_CHAINS], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["1", "150000"]


# A function between compositions that calls the next one nests as in plain
# Python: through Python functions a composition adds no C stack, and it gives
# the answer a pure-Python composition gives. Through a C callable
# (functools.partial) each level takes C stack, where plain Python crashes
# with the limit raised: the composition refuses with RecursionError first,
# in the main thread and in one with a smaller stack.
_WRAPPED_CHAINS = """
import functools, sys, threading
sys.setrecursionlimit(10**6)
from korvane.utilities.func import compose
kind = sys.argv[1]

def chain():
    f = lambda x: x + 1
    for _ in range(20000):
        g = compose(f, lambda x: x + 1)
        f = (lambda g: lambda x: g(x))(g) if kind == "lambda" else functools.partial(g)
    try:
        print(f(0))
    except RecursionError as error:
        print("RecursionError", error)

if kind == "partial-in-thread":
    threading.stack_size(1 << 20)
    thread = threading.Thread(target=chain)
    thread.start()
    thread.join()
else:
    chain()
"""


@pytest.mark.parametrize("kind, expected", [
    ("lambda", "20001"),
    ("partial", "RecursionError maximum recursion depth exceeded"),
    ("partial-in-thread", "RecursionError maximum recursion depth exceeded"),
])
def test_compositions_nested_through_wrappers_do_not_overflow_the_c_stack(kind, expected):
    run = subprocess.run([sys.executable, "-c", _WRAPPED_CHAINS, kind], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith(expected)


def test_compositions_of_compositions_keep_the_order():
    calls = []

    def tracer(name):
        def step(value):
            calls.append(name)
            return value + name
        return step

    f, g, h, k = (tracer(name) for name in "fghk")
    assert compose(compose(f, g), compose(h, k))("") == "khgf"
    assert compose(f, compose(g, h), k)("") == "khgf"
    assert calls == list("khgf") * 2


def test_a_link_whose_function_was_taken_out_fails_as_called():
    composed = compose(abs, str, len)
    inner = composed.__closure__[0].cell_contents  # the link of len and str
    del inner.__closure__[0].cell_contents
    with pytest.raises(NameError, match="f1"):
        composed("ab")


def test_for_each():
    seen = []
    assert for_each(seen.append, []) is None and seen == []
    assert for_each(seen.append, "ab") is None and seen == ["a", "b"]
    assert for_each(callable=seen.append, iterable=(1,)) is None and seen == ["a", "b", 1]


def test_for_each_stops_at_the_first_error():
    seen = []

    def visit(item):
        if item == 2:
            raise ValueError(item)
        seen.append(item)

    with pytest.raises(ValueError):
        for_each(visit, [1, 2, 3])
    assert seen == [1]

    def items():
        yield 1
        raise KeyError("iteration")

    with pytest.raises(KeyError):
        for_each(seen.append, items())


def test_get_calling_func_name_names_the_callers_caller():
    def inner():
        return get_calling_func_name()

    def outer():
        return inner()

    assert outer() == "outer"
    assert (lambda: inner())() == "<lambda>"


def test_get_calling_func_name_at_the_top_of_the_main_script():
    code = ("import sys\n"
            "from korvane.utilities.func import get_calling_func_name\n"
            "def f():\n    return get_calling_func_name()\n"
            "print(f())\n"
            "try:\n    get_calling_func_name()\n"
            "except IndexError:\n    print('IndexError')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["<module>", "IndexError"]
