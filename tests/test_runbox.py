"""The script runner: loading scripts, the executor context and the verdict."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest

import korvane.api.hil
import korvane.api.schematic_editor
from korvane.utils import runbox


class Switch(object):
    """A companion interface whose exception switch records its calls."""

    def __init__(self, name, events, fail_on=None):
        self.name, self.events, self.fail_on = name, events, fail_on

    def raise_exceptions(self, flag):
        self.events.append((self.name, flag))
        if flag == self.fail_on:
            raise RuntimeError("{} switch broken".format(self.name))


class FakeAllure(object):
    """Records Allure steps and attachments."""

    class attachment_type(object):
        TEXT = "text/plain"

    def __init__(self, events):
        self.events = events

    def step(self, title):
        events = self.events

        class Step(object):
            def __enter__(self):
                events.append(("step", title))

            def __exit__(self, exc_type, exc_value, traceback):
                events.append(("end step", exc_type))

        return Step()

    def attach(self, body, name, attachment_type=None):
        self.events.append(("attach", name, body, attachment_type))


class Env(object):
    def __init__(self, monkeypatch, tmp_path):
        self.events = []
        self.home = tmp_path
        self.hil = Switch("hil", self.events)
        self.model = Switch("model", self.events)
        monkeypatch.setattr(runbox, "hil", self.hil)
        monkeypatch.setattr(runbox, "model", self.model)
        monkeypatch.setattr(runbox, "allure", FakeAllure(self.events))
        monkeypatch.chdir(tmp_path)
        self.request = types.SimpleNamespace(fspath=str(tmp_path / "test_caller.py"))

    def script(self, relative, body):
        path = self.home / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body))
        return path

    def without(self, *kinds):
        return [event for event in self.events if event[0] not in kinds]


@pytest.fixture
def env(monkeypatch, tmp_path):
    return Env(monkeypatch, tmp_path)


def test_module_names():
    names = set(vars(runbox))
    assert {"sys", "os", "pytest", "allure", "hil", "model", "importlib", "get_module", "ContextTestExecutor",
            "run_test"} <= names
    assert runbox.hil is korvane.api.hil
    assert runbox.model is korvane.api.schematic_editor.model
    assert runbox.ContextTestExecutor.__bases__ == (object,)
    assert [name for name in vars(runbox.ContextTestExecutor) if name.startswith("__") and name.endswith("__")
            and name in ("__init__", "__enter__", "__exit__")] == ["__init__", "__enter__", "__exit__"]


# ---------------------------------------------------------------------------
# get_module

def test_get_module_makes_a_fresh_module_each_call(env):
    path = env.script("scripts/counted.py", """
        import os
        with open(os.path.join(os.path.dirname(__file__), "loads.txt"), "a") as log:
            log.write("x")
        state = []
    """)
    first = runbox.get_module(str(path))
    second = runbox.get_module(filepath=str(path))
    assert first is not second and first.state is not second.state
    assert first.__name__ == second.__name__ == "module.name"
    assert "module.name" not in sys.modules
    assert (path.parent / "loads.txt").read_text() == "xx"


@pytest.mark.parametrize(
    "body, error",
    [
        pytest.param(None, FileNotFoundError, id="missing-file"),
        pytest.param("def test(:\n", SyntaxError, id="syntax-error"),
        pytest.param("raise KeyError('top level')\n", KeyError, id="top-level-raises"),
    ],
)
def test_get_module_loading_errors_propagate(env, body, error):
    path = env.home / "broken.py"
    if body is not None:
        path.write_text(body)
    with pytest.raises(error):
        runbox.get_module(str(path))


# ---------------------------------------------------------------------------
# ContextTestExecutor

def test_executor_attributes_and_cycle(env, capsys, tmp_path):
    target = tmp_path / "work"
    target.mkdir()
    executor = runbox.ContextTestExecutor(str(target), capsys)
    assert list(vars(executor)) == ["tmp_cwd", "orig_cwd", "capsys"]
    assert executor.orig_cwd == str(tmp_path)
    with executor as bound:
        assert bound is None
        assert os.getcwd() == str(target)
        print("out text")
        print("err text", file=sys.stderr)
    assert os.getcwd() == str(tmp_path)
    assert env.events == [
        ("hil", False), ("model", False), ("model", True), ("hil", True),
        ("attach", "Output (stdout)", "out text\n", "text/plain"),
        ("attach", "Errors (stderr)", "err text\n", "text/plain"),
    ]


def test_executor_returns_to_directory_of_construction(env, capsys, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    executor = runbox.ContextTestExecutor(str(tmp_path / "a"), capsys)
    os.chdir(str(tmp_path / "b"))
    for _ in range(2):   # the executor can be entered again
        with executor:
            pass
        assert os.getcwd() == str(tmp_path)


def test_executor_never_suppresses(env, capsys, tmp_path):
    executor = runbox.ContextTestExecutor(str(tmp_path), capsys)
    with pytest.raises(LookupError):
        with executor:
            raise LookupError("body")
    assert executor.__exit__(LookupError, LookupError(), None) is None
    assert ("hil", True) in env.events


@pytest.mark.parametrize(
    "broken, expected",
    [
        pytest.param("chdir", [], id="directory-missing"),
        pytest.param("hil", [("hil", False)], id="hil-switch-raises"),
        pytest.param("model", [("hil", False), ("model", False), ("hil", True)], id="model-switch-raises"),
    ],
)
def test_failed_entry_is_undone(env, capsys, tmp_path, broken, expected):
    target = tmp_path / "scripts"
    target.mkdir()
    if broken == "chdir":
        target = tmp_path / "missing"
    else:
        getattr(env, broken).fail_on = False
    executor = runbox.ContextTestExecutor(str(target), capsys)
    with pytest.raises((RuntimeError, FileNotFoundError)):
        executor.__enter__()
    assert os.getcwd() == str(tmp_path)
    assert env.events == expected


def test_failed_entry_on_real_switches(monkeypatch, capsys, tmp_path):
    """With the companion switches: nothing is left switched off after a failed entry."""
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "scripts"
    target.mkdir()

    def broken(flag):
        raise RuntimeError("model unavailable")

    monkeypatch.setattr(korvane.api.schematic_editor.model, "raise_exceptions", broken)
    korvane.api.hil.raise_exceptions(True)
    with pytest.raises(RuntimeError, match="model unavailable"):
        with runbox.ContextTestExecutor(str(target), capsys):
            pass
    assert korvane.api.hil.exceptions_raised() is True
    assert os.getcwd() == str(tmp_path)


def test_exit_error_stops_later_steps(env, capsys, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    os.chdir(str(gone))
    executor = runbox.ContextTestExecutor(str(tmp_path), capsys)
    os.chdir(str(tmp_path))
    gone.rmdir()
    with pytest.raises(FileNotFoundError):
        with executor:
            raise KeyError("replaced by the exit error")
    assert env.events == [("hil", False), ("model", False), ("model", True), ("hil", True)]


# ---------------------------------------------------------------------------
# run_test

@pytest.mark.parametrize(
    "returned, outcome",
    [
        pytest.param('"skipped"', "skip", id="skipped"),
        pytest.param('"SKIPPED"', "skip", id="SKIPPED"),
        pytest.param('"Skipped"', "skip", id="Skipped"),
        pytest.param('type("Text", (str,), {})("skipped")', "skip", id="str-subclass"),
        pytest.param('" skipped"', "pass", id="leading-blank"),
        pytest.param('b"skipped"', "pass", id="bytes"),
        pytest.param('"failed"', "pass", id="other-text"),
        pytest.param("True", "pass", id="true"),
        pytest.param("[0]", "pass", id="non-empty-list"),
        pytest.param("None", "fail", id="none"),
        pytest.param("False", "fail", id="false"),
        pytest.param("0", "fail", id="zero"),
        pytest.param('""', "fail", id="empty-text"),
        pytest.param("[]", "fail", id="empty-list"),
    ],
)
def test_verdict(env, capsys, returned, outcome):
    env.script("s.py", "def test():\n    return {}\n".format(returned))
    if outcome == "skip":
        with pytest.raises(pytest.skip.Exception, match="^Test code skipped the test.$"):
            runbox.run_test(["s.py"], env.request, capsys)
    elif outcome == "fail":
        with pytest.raises(AssertionError) as raised:
            runbox.run_test(["s.py"], env.request, capsys)
        assert raised.value.args == ("Test returned Failed status.",)
    else:
        assert runbox.run_test(["s.py"], env.request, capsys) is None
    assert [event[1] for event in env.events if event[0] == "attach"] == ["Output (stdout)", "Errors (stderr)"]


def test_run_flow(env, capsys, tmp_path):
    env.script("scripts/a.py", """
        import os, sys
        LOADED_IN = os.getcwd()
        print("loaded in", LOADED_IN)
        def test(number, text):
            print("called with", number, text, "in", os.getcwd())
            print("warning text", file=sys.stderr)
            return True
    """)
    runbox.run_test(("scripts/a.py", 1, "x"), env.request, capsys)
    assert os.getcwd() == str(tmp_path)
    assert env.without("attach") == [
        ("hil", False), ("model", False), ("step", "Test run"), ("end step", None), ("model", True), ("hil", True)]
    attachments = [event[1:] for event in env.events if event[0] == "attach"]
    assert attachments == [
        ("Output (stdout)", "loaded in {}\ncalled with 1 x in {}\n".format(tmp_path, tmp_path / "scripts"),
         "text/plain"),
        ("Errors (stderr)", "warning text\n", "text/plain"),
    ]


@pytest.mark.parametrize("fspath_kind", [str, pathlib.Path], ids=["text", "path-object"])
def test_absolute_script_and_call_without_arguments(env, capsys, tmp_path, fspath_kind):
    script = env.script("elsewhere/b.py", "def test(*args):\n    return args == ()\n")
    env.request.fspath = fspath_kind(tmp_path / "deep" / "test_caller.py")
    runbox.run_test([str(script)], env.request, capsys)


@pytest.mark.parametrize("body", ["x = 1\n", "test = None\n"], ids=["no-test", "test-none"])
def test_script_without_test_function_skips(env, capsys, body):
    env.script("s.py", body)
    with pytest.raises(pytest.skip.Exception, match="^Test file doesn't have correct main test function$"):
        runbox.run_test(["s.py"], env.request, capsys)
    assert env.events == []


def test_getattr_errors_other_than_attribute_error_propagate(env, capsys):
    env.script("s.py", """
        def __getattr__(name):
            raise KeyError(name)
    """)
    with pytest.raises(KeyError):
        runbox.run_test(["s.py"], env.request, capsys)


@pytest.mark.parametrize(
    "body, error",
    [
        pytest.param("def test():\n    raise OSError('device gone')\n", OSError, id="raises"),
        pytest.param("def test():\n    assert 1 == 2\n", AssertionError, id="own-assert"),
        pytest.param("def test(a):\n    return True\n", TypeError, id="wrong-arguments"),
        pytest.param("test = 5\n", TypeError, id="not-callable"),
    ],
)
def test_errors_of_test_pass_through_after_cleanup(env, capsys, tmp_path, body, error):
    if error is AssertionError and not __debug__:
        pytest.skip("plain assert is compiled away")
    env.script("s.py", body)
    with pytest.raises(error):
        runbox.run_test(["s.py"], env.request, capsys)
    assert os.getcwd() == str(tmp_path)
    assert env.without("attach")[-2:] == [("model", True), ("hil", True)]
    assert [event[1] for event in env.events if event[0] == "attach"] == ["Output (stdout)", "Errors (stderr)"]


@pytest.mark.parametrize("spec, error", [([], IndexError), (5, TypeError)], ids=["empty", "not-subscriptable"])
def test_bad_spec(env, capsys, spec, error):
    with pytest.raises(error):
        runbox.run_test(spec, env.request, capsys)
    assert env.events == []


def test_loading_error_propagates_before_context(env, capsys):
    with pytest.raises(FileNotFoundError):
        runbox.run_test(["missing.py"], env.request, capsys)
    assert env.events == []


def test_substituted_names_take_effect(env, capsys, monkeypatch):
    module = types.ModuleType("fake")
    module.test = lambda: "SkIpPeD"
    seen = []
    monkeypatch.setattr(runbox, "get_module", lambda path: seen.append(path) or module)
    with pytest.raises(pytest.skip.Exception):
        runbox.run_test(["virtual.py"], env.request, capsys)
    assert seen == [str(env.home / "virtual.py")]


def test_suppressed_error_leaves_no_result(env, capsys, monkeypatch):
    class Swallowing(object):
        def __init__(self, tmp_cwd, capsys):
            pass

        def __enter__(self):
            pass

        def __exit__(self, *exc_info):
            return True

    monkeypatch.setattr(runbox, "ContextTestExecutor", Swallowing)
    env.script("s.py", "def test():\n    raise OSError()\n")
    with pytest.raises(UnboundLocalError):
        runbox.run_test(["s.py"], env.request, capsys)


def test_two_runs_share_no_module_state(env, capsys):
    env.script("s.py", """
        runs = []
        def test():
            runs.append(1)
            return len(runs) == 1
    """)
    runbox.run_test(["s.py"], env.request, capsys)
    runbox.run_test(["s.py"], env.request, capsys)


# ---------------------------------------------------------------------------
# A runner file under real pytest with allure-pytest, also under python -O

RUNNER = """
    import json
    import os

    import pytest

    import korvane.api.hil as hil
    from korvane.api.schematic_editor import model
    from korvane.utils.runbox import run_test


    @pytest.fixture(autouse=True)
    def record_state(request):
        before = os.getcwd()
        yield
        with open(os.environ["STATE_LOG"], "a") as log:
            log.write(json.dumps({"test": request.node.name, "cwd_before": before, "cwd_after": os.getcwd(),
                                  "hil": hil.exceptions_raised(), "model": model.exceptions_raised()}) + "\\n")


    @pytest.mark.parametrize("script", ["passing.py", "failing.py", "skipping.py", "printing.py"])
    def test_script(script, request, capsys):
        run_test(["scripts/" + script, 7], request, capsys)
"""

SCRIPTS = {
    "passing.py": "def test(n):\n    return n == 7\n",
    "failing.py": "def test(n):\n    return False\n",
    "skipping.py": "def test(n):\n    return 'Skipped'\n",
    "printing.py": textwrap.dedent("""
        import os
        import sys

        import korvane.api.hil as hil
        from korvane.api.schematic_editor import model

        print("script loaded")


        def test(n):
            print("stdout from test", n, os.path.basename(os.getcwd()), hil.exceptions_raised(),
                  model.exceptions_raised())
            sys.stderr.write("stderr from test\\n")
            return "done"
    """),
}


@pytest.mark.parametrize("python_flags", [[], ["-O"]], ids=["plain", "optimised"])
def test_runner_file_under_pytest_with_allure(tmp_path, python_flags):
    project = tmp_path / "project"
    (project / "scripts").mkdir(parents=True)
    (project / "test_executor_tests.py").write_text(textwrap.dedent(RUNNER))
    for name, body in SCRIPTS.items():
        (project / "scripts" / name).write_text(body)
    results = tmp_path / "results"
    state_log = tmp_path / "state.jsonl"
    run = subprocess.run(
        [sys.executable] + python_flags + ["-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:korvane", "--alluredir",
                                           str(results), "test_executor_tests.py"],
        cwd=project, capture_output=True, text=True, timeout=120,
        env=dict(os.environ, STATE_LOG=str(state_log), PYTHONDONTWRITEBYTECODE="1"))
    assert "1 failed, 2 passed, 1 skipped" in run.stdout, run.stdout + run.stderr
    assert "AssertionError: Test returned Failed status." in run.stdout

    results_by_script = {}
    for path in results.glob("*-result.json"):
        result = json.loads(path.read_text())
        script = result["name"].split("[")[1].rstrip("]")
        attachments = {attachment["name"]: (results / attachment["source"]).read_text()
                       for attachment in result.get("attachments", [])}
        results_by_script[script] = (result["status"], [step["name"] for step in result.get("steps", [])],
                                     attachments)
    assert {script: status for script, (status, _, _) in results_by_script.items()} == {
        "passing.py": "passed", "failing.py": "failed", "skipping.py": "skipped", "printing.py": "passed"}
    for status, steps, attachments in results_by_script.values():
        assert steps == ["Test run"]
        assert set(attachments) == {"Output (stdout)", "Errors (stderr)"}
    _, _, printed = results_by_script["printing.py"]
    assert printed["Output (stdout)"] == "script loaded\nstdout from test 7 scripts False False\n"
    assert printed["Errors (stderr)"] == "stderr from test\n"

    states = [json.loads(line) for line in state_log.read_text().splitlines()]
    assert len(states) == 4
    for state in states:
        assert state["cwd_after"] == state["cwd_before"] == str(project)
        assert state["hil"] is True and state["model"] is True
