"""A user's recursion through compiled code never crashes the interpreter.

Under a raised recursion limit, Python code that recurses through a C
callable nests C frames until the thread's stack overflows. Every public
callable of korvane that calls a user's callable or reaches a user object's
special methods is driven here about 20,000 levels deep through itself, in a
child process (a crash there is a signal, not a failed assertion), on the main
thread and on a thread with a 1 MiB stack: it must complete or raise
RecursionError.

The last tests keep the binding sources on the checked ways of calling
back into Python (the helpers of src/pyglue/objects.hpp).
"""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

DEPTH = 20_000
TIMEOUT = 300

# Shared by every child: the raised limit, the depth counter, and `deep`,
# which makes objects whose listed methods go one level deeper by handing the
# next object to the scenario's `action`.
PRELUDE = r'''
import sys
import threading

sys.setrecursionlimit(10**6)
DEPTH = int(sys.argv[2])
reached = 0


class Bottom(Exception):
    """Raised at the deepest level to unwind the whole chain."""


def note(left):
    global reached
    reached = max(reached, DEPTH - left)


RESULTS = {
    "__repr__": "deep", "__str__": "deep", "__format__": "deep", "__float__": 1.0,
    "__complex__": 1j, "__index__": 1, "__int__": 1, "__eq__": False, "__ne__": True,
    "__lt__": False, "__le__": False, "__gt__": False, "__ge__": False, "__hash__": 1,
    "__bool__": True, "__len__": 1,
}


def deep(action, *names, base=object, **results):
    """An object `DEPTH` levels deep: each listed method calls action(next).
    With a base class other than object, the object is that class's value
    made from 1."""

    def method(name):
        def run(self, *args, **kwargs):
            note(self.left)
            if self.left > 0:
                action(Deep(self.left - 1))
            elif name not in RESULTS and name not in results:
                raise Bottom()
            return results.get(name, RESULTS.get(name))
        run.__name__ = name
        return run

    namespace = {"__init__": lambda self, left: setattr(self, "left", left)}
    if base is not object:
        namespace["__new__"] = lambda cls, left: base.__new__(cls, 1)
    for name in names:
        namespace[name] = method(name)
    Deep = type("Deep", (base,), namespace)
    return Deep(DEPTH)
'''

RUNNER = r'''
def main():
    try:
        run()
        outcome = "completed"
    except Bottom:
        outcome = "completed"
    except RecursionError:
        outcome = "RecursionError"
    except BaseException as error:
        import traceback
        traceback.print_exc()
        outcome = type(error).__name__
    print("outcome", outcome, "reached", reached, flush=True)


if sys.argv[1] == "thread":
    threading.stack_size(1 << 20)
    worker = threading.Thread(target=main)
    worker.start()
    worker.join()
else:
    main()
'''

# name -> the scenario: it defines run(), which recurses through the callable.
SCENARIOS = {
    "func.for_each": """
        from korvane.utilities.func import for_each

        def run():
            tree = node = []
            for _ in range(DEPTH):
                child = []
                node.append(child)
                node = child

            level = [0]

            def visit(n):
                level[0] += 1
                note(DEPTH - level[0])
                for_each(visit, n)

            visit(tree)
        """,
    "func.for_each-iterable": """
        from korvane.utilities.func import for_each

        def run():
            for_each(lambda item: None, deep(lambda o: for_each(len, o), "__iter__"))
        """,
    "func.compose": """
        from korvane.utilities.func import compose, identity

        def apply(f):
            compose(f, identity)(1)

        def run():
            apply(deep(apply, "__call__"))
        """,
    "singleton.singleton": """
        from korvane.utilities.singleton import singleton

        def run():
            @singleton
            class Deeper:
                def __init__(self, left):
                    note(left)
                    if left:
                        Deeper(left - 1)

            Deeper(DEPTH)
        """,
    "abstract.Singleton": """
        from korvane.utilities.abstract import Singleton

        def run():
            class Deeper(metaclass=Singleton):
                def __init__(self, left):
                    note(left)
                    if left:
                        Deeper(left - 1)

            Deeper(DEPTH)
        """,
    "abstract.Identifiable": """
        from korvane.utilities.abstract import Identifiable

        def run():
            left = [DEPTH]

            class Next:
                def __init__(self, *args, **kwargs):
                    note(left[0])
                    if left[0]:
                        left[0] -= 1
                        Deeper()

            class Deeper(Identifiable, Next):
                pass

            Deeper()
        """,
    "abstract.Parentable": """
        from korvane.utilities.abstract import Parentable

        def run():
            left = [DEPTH]

            class Next:
                def __init__(self, *args, **kwargs):
                    note(left[0])
                    if left[0]:
                        left[0] -= 1
                        Deeper(parent=None)

            class Deeper(Parentable, Next):
                pass

            Deeper(parent=None)
        """,
    "abstract.Nameable": """
        from korvane.utilities.abstract import Nameable

        def run():
            left = [DEPTH]

            class Next:
                def __init__(self, *args, **kwargs):
                    note(left[0])
                    if left[0]:
                        left[0] -= 1
                        Deeper(name="n")

            class Deeper(Nameable, Next):
                pass

            Deeper(name="n")
        """,
    "task.Task": """
        from korvane.utilities.task import Task

        def run():
            left = [DEPTH]

            class Next:
                def __init__(self, *args, **kwargs):
                    note(left[0])
                    if left[0]:
                        left[0] -= 1
                        Deeper("t")

            class Deeper(Task, Next):
                pass

            Deeper("t")
        """,
    "collections.update_ordered_dict_key": """
        from collections import OrderedDict
        from korvane.utilities.collections import update_ordered_dict_key

        def rename(key):
            update_ordered_dict_key(OrderedDict([(1, 0)]), key, 2)

        def run():
            rename(deep(rename, "__eq__", "__hash__"))
        """,
    "loops.is_last_element": """
        from collections.abc import Sequence
        from korvane.utilities.loops import is_last_element

        class Deeper(Sequence):
            def __init__(self, left):
                self.left = left

            def __len__(self):
                return 1

            def __getitem__(self, index):
                note(self.left)
                if self.left:
                    is_last_element(Deeper(self.left - 1), None)
                return self

        def run():
            is_last_element(Deeper(DEPTH), None)
        """,
    "alias.AliasFloat-arithmetic": """
        from korvane.types.alias import AliasFloat

        def add(other):
            AliasFloat(1.0, alias="a") + other

        def run():
            add(deep(add, "__radd__", "__float__", "__repr__", "__str__", "__format__"))
        """,
    "alias.AliasFloat-new": """
        from korvane.types.alias import AliasFloat

        def run():
            AliasFloat(deep(AliasFloat, "__float__", "__index__"))
        """,
    "alias.AliasTuple-repr": """
        from korvane.types.alias import AliasTuple

        def show(item):
            repr(AliasTuple([item]))
            str(AliasTuple([item], alias="t", child_original_str=True))

        def run():
            show(deep(show, "__repr__", "__str__", "__format__"))
        """,
    "alias.sizeof_fmt": """
        from korvane.types.alias import sizeof_fmt

        def run():
            sizeof_fmt(deep(sizeof_fmt, "__float__", "__abs__", "__lt__", "__gt__", "__format__",
                            "__truediv__", "__round__", __abs__=1.0, __truediv__=1.0, __round__=1))
        """,
    "durspan.Durspan-arithmetic": """
        from korvane.types.durspan import Durspan

        def add(other):
            Durspan(1) + other
            Durspan(1) - other

        def run():
            add(deep(add, "__radd__", "__rsub__", "__float__", "__str__", "__repr__", "__format__"))
        """,
    "durspan.accept_castable": """
        from korvane.types.durspan import Durspan, accept_castable

        def wrapped(op):
            accept_castable(op)(Durspan(1), 2)

        def run():
            wrapped(deep(wrapped, "__call__"))
        """,
    "phasors.Phasor": """
        from korvane.types.phasors import Phasor

        def use(other):
            Phasor(1 + 1j) + other
            Phasor(1 + 1j) * other

        def run():
            use(deep(use, "__radd__", "__rmul__", "__complex__", "__float__", "__repr__", "__str__",
                     "__format__", __radd__=1j, __rmul__=1j))
        """,
    "phasors.Phasors3ph": """
        from korvane.types.phasors import Phasors3ph

        def make(item):
            repr(Phasors3ph(item, 1j, 1j, symmetrical_components=True))

        def run():
            make(deep(make, "__complex__", "__float__", "__repr__", "__str__", "__format__"))
        """,
    "ranges.around": """
        from korvane.test.ranges import around

        def check(tol):
            repr(around(1.0, tol))

        def run():
            check(deep(check, "__abs__", __abs__=1.0))
        """,
    "ranges.before-after": """
        from korvane.test.ranges import after, before

        def check(value):
            repr(before(value))
            repr(after(value))

        def run():
            check(deep(check, "__repr__", "__str__", "__format__", "__float__", "__int__",
                       "__index__", "__round__", "__mul__", "__rmul__", "__truediv__",
                       base=float, __round__=1, __mul__=1.0, __rmul__=1.0, __truediv__=1.0))
        """,
    "env_api.stub-call": """
        import korvane.env_api.stub as stub

        def run():
            client = stub.ClientAPIStub(("127.0.0.1", None), log_file=sys.argv[3])

            def building(name, **kwargs):
                note(kwargs["left"])
                if kwargs["left"]:
                    getattr(client, name)(left=kwargs["left"] - 1)
                raise Bottom()

            client.build_req_msg = building
            client.deeper(left=DEPTH)
        """,
    "loggers.UnbufferedStreamWrapper": """
        from korvane.utilities.loggers import UnbufferedStreamWrapper

        def run():
            UnbufferedStreamWrapper(deep(lambda o: UnbufferedStreamWrapper(o).write("x"),
                                         "write", write=None)).write("x")
        """,
    "environment.modify_env": """
        from korvane.utilities.environment import modify_env

        def change(value):
            with modify_env(KORVANE_STACK_ROOM=value):
                pass

        def run():
            change(deep(change, "strip", "__str__", "__fspath__", strip="x", __fspath__="x"))
        """,
    "environment.except_hook": """
        from korvane.utilities import environment

        def run():
            class Deeper(Exception):
                def __init__(self, left):
                    self.left = left

                def __str__(self):
                    note(self.left)
                    if self.left:
                        error = Deeper(self.left - 1)
                        environment.except_hook(Deeper, error, None)
                    return "deep"

            sys.stderr = open(sys.argv[3], "w")
            environment.except_hook(Deeper, Deeper(DEPTH), None)
        """,
    "stepecho.start_step": """
        import logging
        from korvane.allure_commons import stepecho

        def step(value):
            stepecho.start_step("t", {"p": value})
            stepecho.stop_step()

        def run():
            logging.getLogger("alluretestlogger").setLevel(logging.INFO)
            step(deep(step, "__repr__", "__str__", "__format__"))
        """,
    "listener.start_step": """
        import logging
        from korvane.allure_realtime.listener import AllurePytestLoggerListener

        listener = AllurePytestLoggerListener()

        def step(value):
            listener.start_step("u", "t", {"p": value})
            listener.stop_step("u", None, None, None)

        def run():
            logging.getLogger("alluretestlogger").setLevel(logging.INFO)
            step(deep(step, "__repr__", "__str__", "__format__"))
        """,
    "signals.find-object-samples": """
        import pandas as pd
        import korvane.test.signals as signals

        def search(value):
            signal = pd.Series([value, value], index=pd.to_timedelta([0, 1], unit="ms"), dtype=object)
            signals.find(signal, "above", 0.5)

        def run():
            search(deep(search, "__lt__", "__gt__", "__le__", "__ge__", "__eq__", "__ne__",
                        "__float__", "__repr__", "__str__", "__format__"))
        """,
    "signals.AnalysisResult-eq": """
        import pandas as pd
        from korvane.test.signals.impl import AnalysisResult

        def judge(value):
            result = AnalysisResult(pd.Series([1.0]), "t")
            result.result = True
            result == value

        def run():
            judge(deep(judge, "__bool__"))
        """,
    "lazy.module-name": """
        import types
        import korvane.pytest_korvane.plugin as plugin

        class Companion(types.ModuleType):
            def __getattr__(self, name):
                if name != "empty_step":
                    raise AttributeError(name)
                note(self.left)
                if self.left:
                    self.left -= 1
                    plugin.__dict__.pop("empty_step", None)
                    return plugin.empty_step
                raise Bottom()

        def run():
            import korvane.allure_commons
            plugin.__dict__.pop("empty_step", None)
            companion = Companion("korvane.allure_commons")
            companion.left = DEPTH
            sys.modules["korvane.allure_commons"] = companion
            plugin.empty_step
        """,
}


def child_source(scenario):
    return PRELUDE + textwrap.dedent(scenario) + RUNNER


@pytest.mark.parametrize("where", ["main-thread", "thread-1MiB"])
@pytest.mark.parametrize("scenario", list(SCENARIOS.values()), ids=list(SCENARIOS))
def test_deep_recursion_completes_or_raises_recursion_error(scenario, where, tmp_path):
    script = tmp_path / "deep.py"
    script.write_text(child_source(scenario))
    run = subprocess.run(
        [sys.executable, str(script), "thread" if where == "thread-1MiB" else "main", str(DEPTH),
         str(tmp_path / "scratch.log")],
        capture_output=True, text=True, timeout=TIMEOUT, cwd=tmp_path)
    shown = f"exit status {run.returncode}\nstdout: {run.stdout[-2000:]}\nstderr: {run.stderr[-4000:]}"
    assert run.returncode == 0, shown
    match = re.search(r"outcome (\S+) reached (\d+)", run.stdout)
    assert match, shown
    assert match.group(1) in ("completed", "RecursionError"), shown
    # The recursion really went through the callable (it was not refused at once).
    assert int(match.group(2)) >= 10, shown


# ---------------------------------------------------------------------------
# The one way back into Python

SOURCES = Path(__file__).resolve().parents[1] / "src"
BINDING_FOLDERS = ("korvane", "korvane_glue")

# Calls into Python that may run a user's code, in the forms of the C API
# and of pybind11 that skip the stack check of pyglue's helpers (call,
# call_with, call_vector, call_method, call_or_decline, repr, str, format,
# compare, equal, rich_compare, hash, truthy, to_double). A dtype's equal()
# compares numpy dtypes and calls nothing.
RAW_CALL_OUT = re.compile(
    r"\bPyObject_(Call\w*|Vectorcall\w*|Repr|Str|ASCII|Format|RichCompare\w*|Hash|IsTrue|Not)\s*\("
    r"|\bPyEval_Call\w*\s*\(|\bPyFloat_AsDouble\s*\(|\bPyNumber_Float\s*\("
    r"|\bpy::(repr|hash)\s*\(|\.(not_)?equal\s*\(")

# Entry points into compiled code other than pyglue's: their calls would not
# pass the check that every compiled function makes when it is entered.
RAW_ENTRY_POINT = re.compile(
    r"\bpy::cpp_function\b|\bpy::class_\s*<|\bPyType_Ready\s*\(|\bPyMethodDef\b|\btp_call\b"
    r"|\bPyCFunction\b|\bPyType_FromSpec\w*\s*\(")


def rule_breaches(root, pattern):
    found = []
    for folder in BINDING_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in {".cpp", ".hpp", ".h", ".inc"}:
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                code = line.split("//", 1)[0]
                if "dtype" in code and ".equal(" in code:
                    code = code.replace(".equal(", "")
                if pattern.search(code):
                    found.append(f"{path.relative_to(root)}:{number}: {line.strip()}")
    return found


@pytest.mark.parametrize("pattern, advice", [
    pytest.param(RAW_CALL_OUT, "call back into Python through the helpers of src/pyglue/objects.hpp",
                 id="call-outs"),
    pytest.param(RAW_ENTRY_POINT, "declare callables through src/pyglue/functions.hpp",
                 id="entry-points"),
])
def test_binding_sources_keep_to_the_checked_ways(pattern, advice):
    assert os.path.isdir(SOURCES / "korvane"), SOURCES
    breaches = rule_breaches(SOURCES, pattern)
    assert not breaches, advice + ", which check the C stack:\n" + "\n".join(breaches)


@pytest.mark.parametrize("stack_size", [32 * 1024, 64 * 1024, 256 * 1024],
                         ids=["32KiB", "64KiB", "256KiB"])
def test_a_thread_with_a_small_stack_still_calls_back(stack_size):
    # The room kept free scales down with the stack: a shallow call is never
    # refused for want of it.
    import threading

    from korvane.utilities.func import for_each

    seen = []
    errors = []

    def work():
        try:
            for_each(seen.append, [1, 2])
        except BaseException as error:  # noqa: BLE001 - shown by the assertion
            errors.append(error)

    previous = threading.stack_size(stack_size)
    try:
        worker = threading.Thread(target=work)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    assert errors == [] and seen == [1, 2]
