"""The Allure and pytest listener that feeds the step echo."""

import inspect
import json
import logging
import re
import os
import subprocess
import sys
import textwrap
import uuid

import allure_commons
import pluggy
import pytest
from allure_commons._hooks import AllureUserHooks

import korvane.allure_commons
from korvane.allure_realtime import listener as listener_module
from korvane.allure_realtime.listener import AllurePytestLoggerListener


class FakeEcho(object):
    """Records the calls the listener makes on the step echo module."""

    def __init__(self):
        self.calls = []

    def start_step(self, title, params):
        self.calls.append(("start_step", title, params))

    def stop_step(self):
        self.calls.append(("stop_step",))

    def log(self, msg):
        self.calls.append(("log", msg))

    def start_fixture(self, fixture_name):
        self.calls.append(("start_fixture", fixture_name))

    def stop_fixture(self):
        self.calls.append(("stop_fixture",))


class FakeContext(object):
    """A log-capture context that records how it is entered and left."""

    def __init__(self, suppress=False):
        self.events = []
        self.suppress = suppress

    def __enter__(self):
        self.events.append("enter")
        return "ignored"

    def __exit__(self, exc_type, exc_value, traceback):
        self.events.append(("exit", exc_type, exc_value))
        return self.suppress


class FixtureDef(object):
    argname = "db"


@pytest.fixture
def echo(monkeypatch):
    fake = FakeEcho()
    monkeypatch.setattr(listener_module, "stepecho", fake)
    return fake


@pytest.fixture
def listener():
    return AllurePytestLoggerListener()


def test_module_doc_and_class_layout():
    # The module's names, in order, are checked in test_load_order.py.
    assert listener_module.__doc__ is None
    cls = AllurePytestLoggerListener
    assert cls.__bases__ == (object,)
    members = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
    assert members == ["__init__", "start_step", "stop_step", "attach_data", "pytest_runtest_setup",
                       "pytest_runtest_call", "pytest_runtest_teardown", "pytest_fixture_setup"]
    assert "dispatches them to the stepecho" in " ".join(cls.__doc__.split())


ALLURE_HOOKS = {
    "start_step": ["self", "uuid", "title", "params"],
    "stop_step": ["self", "uuid", "exc_type", "exc_val", "exc_tb"],
    "attach_data": ["self", "body", "name", "attachment_type", "extension"],
}
PYTEST_WRAPPERS = {
    "pytest_runtest_setup": (["self"], True),
    "pytest_runtest_call": (["self"], True),
    "pytest_runtest_teardown": (["self"], True),
    "pytest_fixture_setup": (["self", "fixturedef", "request"], False),
}


@pytest.mark.parametrize("name", sorted(ALLURE_HOOKS))
def test_allure_hook_markers(name):
    method = getattr(AllurePytestLoggerListener, name)
    assert list(inspect.signature(method).parameters) == ALLURE_HOOKS[name]
    assert method.allure_impl == dict(wrapper=False, hookwrapper=False, optionalhook=False, tryfirst=False,
                                      trylast=False, specname=None)
    assert not hasattr(method, "pytest_impl")


@pytest.mark.parametrize("name", sorted(PYTEST_WRAPPERS))
def test_pytest_wrapper_markers(name):
    params, trylast = PYTEST_WRAPPERS[name]
    method = getattr(AllurePytestLoggerListener, name)
    assert list(inspect.signature(method).parameters) == params
    assert inspect.isgeneratorfunction(method)
    assert method.pytest_impl["hookwrapper"] is True
    assert method.pytest_impl["trylast"] is trylast
    assert method.pytest_impl["tryfirst"] is False
    assert not hasattr(method, "allure_impl")


def test_constructor_reads_catchlogs_class_each_time(monkeypatch):
    first = AllurePytestLoggerListener()
    assert type(first.catchlogs) is korvane.allure_commons.AllureCatchLogs
    monkeypatch.setattr(listener_module, "AllureCatchLogs", FakeContext)
    assert type(AllurePytestLoggerListener().catchlogs) is FakeContext
    assert vars(first) == {"catchlogs": first.catchlogs}


def test_allure_hooks_dispatch(echo, listener):
    params = {"a": 1}
    assert listener.start_step(uuid.uuid4(), "Open", params) is None
    assert listener.attach_data(b"body", "plot", "image/png", "png") is None
    assert listener.stop_step(uuid.uuid4(), ValueError, ValueError("x"), None) is None
    assert echo.calls == [("start_step", "Open", params), ("log", "[Attachment] plot"), ("stop_step",)]
    assert echo.calls[0][2] is params


@pytest.mark.parametrize("name, text", [(None, "[Attachment] None"), (42, "[Attachment] 42"),
                                        ("a {} b", "[Attachment] a {} b")], ids=["none", "number", "braces"])
def test_attachment_line(echo, listener, name, text):
    listener.attach_data(body="x", name=name, attachment_type=None, extension=None)
    assert echo.calls == [("log", text)]


@pytest.mark.parametrize("params", [None, {}, {"k": "v"}], ids=["none", "empty", "mapping"])
def test_step_params_passed_as_received(echo, listener, params):
    listener.start_step(uuid=None, title="T", params=params)
    assert echo.calls[0][2] is params


def test_stepecho_rebound_takes_effect_at_next_event(monkeypatch, listener):
    first, second = FakeEcho(), FakeEcho()
    monkeypatch.setattr(listener_module, "stepecho", first)
    listener.stop_step(None, None, None, None)
    monkeypatch.setattr(listener_module, "stepecho", second)
    listener.stop_step(None, None, None, None)
    assert first.calls == [("stop_step",)] and second.calls == [("stop_step",)]


def test_stepecho_none(monkeypatch, listener):
    monkeypatch.setattr(listener_module, "stepecho", None)
    with pytest.raises(AttributeError):
        listener.start_step(None, "T", {})
    wrapper = listener.pytest_fixture_setup(FixtureDef(), None)
    assert next(wrapper) is None
    with pytest.raises(StopIteration):
        wrapper.send("outcome")


def run_wrapper(wrapper, outcome="outcome"):
    assert next(wrapper) is None
    with pytest.raises(StopIteration):
        wrapper.send(outcome)


@pytest.mark.parametrize("phase", ["pytest_runtest_setup", "pytest_runtest_call", "pytest_runtest_teardown"])
def test_phase_wrapper_runs_phase_inside_catchlogs(listener, phase):
    context = listener.catchlogs = FakeContext()
    wrapper = getattr(listener, phase)()
    assert context.events == []   # calling only makes the generator
    assert next(wrapper) is None
    assert context.events == ["enter"]
    with pytest.raises(StopIteration):
        wrapper.send(pluggy.Result(None, RuntimeError("phase failed")))
    assert context.events == ["enter", ("exit", None, None)]
    with pytest.raises(StopIteration):
        next(wrapper)


def test_same_catchlogs_entered_every_phase_of_every_test(listener):
    context = listener.catchlogs = FakeContext()
    for _ in range(3):
        for phase in ("pytest_runtest_setup", "pytest_runtest_call", "pytest_runtest_teardown"):
            run_wrapper(getattr(listener, phase)())
    assert context.events == ["enter", ("exit", None, None)] * 9


@pytest.mark.parametrize("suppress", [False, True], ids=["propagates", "suppressed"])
def test_phase_wrapper_exception_thrown_at_yield(listener, suppress):
    context = listener.catchlogs = FakeContext(suppress=suppress)
    wrapper = listener.pytest_runtest_call()
    next(wrapper)
    error = KeyError("k")
    if suppress:
        with pytest.raises(StopIteration):
            wrapper.throw(error)
    else:
        with pytest.raises(KeyError) as raised:
            wrapper.throw(error)
        assert raised.value is error
    assert context.events == ["enter", ("exit", KeyError, error)]


def test_phase_wrapper_closed_at_yield_leaves_context(listener):
    context = listener.catchlogs = FakeContext()
    wrapper = listener.pytest_runtest_setup()
    next(wrapper)
    wrapper.close()
    assert context.events[0] == "enter"
    assert context.events[1][1] is GeneratorExit


def test_phase_wrapper_enter_failure(listener):
    class Broken(FakeContext):
        def __enter__(self):
            raise OSError("no capture")

    context = listener.catchlogs = Broken()
    with pytest.raises(OSError, match="no capture"):
        next(listener.pytest_runtest_setup())
    assert context.events == []


def test_phase_wrapper_refuses_object_without_context_protocol(listener):
    listener.catchlogs = object()
    with pytest.raises(TypeError, match="context manager protocol"):
        next(listener.pytest_runtest_setup())


def test_fixture_wrapper_echoes_around_setup(echo, listener):
    wrapper = listener.pytest_fixture_setup(FixtureDef(), request=None)
    assert echo.calls == []
    next(wrapper)
    assert echo.calls == [("start_fixture", "db")]
    with pytest.raises(StopIteration):
        wrapper.send(pluggy.Result(None, ValueError("fixture failed")))
    assert echo.calls == [("start_fixture", "db"), ("stop_fixture",)]


def test_fixture_wrapper_halves_test_stepecho_separately(monkeypatch, echo, listener):
    wrapper = listener.pytest_fixture_setup(FixtureDef(), None)
    next(wrapper)
    monkeypatch.setattr(listener_module, "stepecho", None)
    with pytest.raises(StopIteration):
        wrapper.send(None)
    assert echo.calls == [("start_fixture", "db")]


def test_fixture_wrapper_thrown_exception_skips_stop(echo, listener):
    wrapper = listener.pytest_fixture_setup(FixtureDef(), None)
    next(wrapper)
    with pytest.raises(ZeroDivisionError):
        wrapper.throw(ZeroDivisionError)
    assert echo.calls == [("start_fixture", "db")]


def test_fixture_wrapper_without_argname(echo, listener):
    with pytest.raises(AttributeError):
        next(listener.pytest_fixture_setup(object(), None))
    assert echo.calls == []


def test_allure_plugin_manager_calls_the_hooks(echo, listener):
    manager = pluggy.PluginManager("allure")
    manager.add_hookspecs(AllureUserHooks)
    manager.register(listener)
    manager.hook.start_step(uuid="u", title="Open", params={"a": 1})
    manager.hook.attach_data(body="b", name="n", attachment_type=None, extension=None)
    manager.hook.attach_file(source="s", name="file", attachment_type=None, extension=None)
    manager.hook.stop_step(uuid="u", exc_type=None, exc_val=None, exc_tb=None)
    assert echo.calls == [("start_step", "Open", {"a": 1}), ("log", "[Attachment] n"), ("stop_step",)]
    assert allure_commons.hookimpl.project_name == "allure"


# ---------------------------------------------------------------------------
# The echo in a real pytest run with allure-pytest

CONFTEST = """
    import logging
    import sys

    import allure_commons

    from korvane.allure_realtime.listener import AllurePytestLoggerListener


    def pytest_configure(config):
        listener = AllurePytestLoggerListener()
        allure_commons.plugin_manager.register(listener)
        config.pluginmanager.register(listener, "korvane-step-echo")
        handler = logging.StreamHandler(sys.stdout)
        handler.setFormatter(logging.Formatter("ECHO|%(indentation)s%(message)s"))
        logger = logging.getLogger("alluretestlogger")
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)


    def pytest_runtest_logfinish(nodeid):
        depth = logging.getLogger("alluretestlogger").indentation
        print("DEPTH|{}|{}".format(nodeid.split("::")[-1], depth))
"""

TESTS = """
    import logging

    import allure
    import pytest


    @pytest.fixture
    def board():
        with allure.step("power up"):
            pass
        yield "board"
        with allure.step("power down"):
            pass


    @pytest.fixture
    def probe(board):
        return "probe"


    @allure.step("Set {name} to {value}")
    def set_value(name, value):
        allure.attach("value set", name="note", attachment_type=allure.attachment_type.TEXT)


    def test_tree(probe):
        with allure.step("outer"):
            set_value("gain", 3)
            with allure.step("inner"):
                logging.getLogger("bench").warning("caught by the phase context")


    def test_step_raises():
        with allure.step("outer"):
            with allure.step("inner"):
                raise ValueError("boom")


    @pytest.fixture
    def broken():
        with allure.step("half way"):
            raise RuntimeError("no board")


    def test_fixture_raises(broken):
        pass


    def test_after():
        with allure.step("last"):
            pass
"""


def test_console_echo_in_real_run(tmp_path):
    (tmp_path / "conftest.py").write_text(textwrap.dedent(CONFTEST))
    (tmp_path / "test_echo_run.py").write_text(textwrap.dedent(TESTS))
    results = tmp_path / "results"
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-s", "-q", "-p", "no:cacheprovider", "-p", "no:korvane", "--alluredir", str(results),
         "test_echo_run.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    lines = [line.split("|", 1)[1] if line.startswith("ECHO|") else line
             for line in run.stdout.replace("DEPTH|", "\nDEPTH|").replace("ECHO|", "\nECHO|").splitlines()
             if line.startswith(("ECHO|", "DEPTH|"))]
    assert lines == [
        "[Fixture] board",
        "    > power up",
        "[Fixture] probe",
        "> outer",
        "    > Set 'gain' to 3",
        "        \u251c- name = 'gain'",
        "        \u2514- value = 3",
        "        [Attachment] note",
        "    > inner",
        "[Attachment] Log",
        "> power down",
        "DEPTH|test_tree|0",
        "> outer",
        "    > inner",
        "DEPTH|test_step_raises|0",
        "[Fixture] broken",
        "    > half way",
        "DEPTH|test_fixture_raises|0",
        "> last",
        "DEPTH|test_after|0",
    ], run.stdout + run.stderr
    # (An editable install adds a warning about its import hook to the count.)
    assert re.search(r"1 failed, 2 passed, (\d+ warnings?, )?1 error", run.stdout), run.stdout

    # allure-pytest still gets every step and the phase log attachment.
    by_name = {}
    for path in results.glob("*-result.json"):
        result = json.loads(path.read_text())
        by_name[result["name"]] = result
    tree = by_name["test_tree"]
    assert [step["name"] for step in tree["steps"]] == ["outer"]
    assert [step["name"] for step in tree["steps"][0]["steps"]] == ["Set 'gain' to 3", "inner"]
    log_attachments = [a for a in tree["attachments"] if a["name"] == "Log"]
    assert len(log_attachments) == 1
    assert "caught by the phase context" in (results / log_attachments[0]["source"]).read_text()
    assert by_name["test_step_raises"]["status"] == "broken"
