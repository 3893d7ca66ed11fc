"""The step echo logger: lines, indentation and the record filter."""

import importlib
import inspect
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
from collections import OrderedDict

import pytest

from korvane.allure_commons import stepecho


class _Records(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def lines(self):
        """(record indentation, message) of every record so far."""
        return [(record.indentation, record.getMessage()) for record in self.records]


@pytest.fixture
def echo():
    """The echo logger at depth 0, letting INFO through to a recording handler."""
    logger = stepecho.testlogger
    handler = _Records()
    saved_level, saved_depth = logger.level, logger.indentation
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.indentation = 0
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(saved_level)
    logger.indentation = saved_depth


def depth():
    return stepecho.testlogger.indentation


def test_logger_right_after_import():
    code = (
        "import json, logging\n"
        "from korvane.allure_commons import stepecho as s\n"
        "lg = s.testlogger\n"
        "print(json.dumps({'same': lg is logging.getLogger('alluretestlogger'),"
        " 'propagate': lg.propagate, 'indentation': lg.indentation,"
        " 'filters': [type(f).__name__ for f in lg.filters],"
        " 'filter_class': type(lg.filters[0]) is s.IndentationFilter,"
        " 'filter_base': s.IndentationFilter.__bases__ == (logging.Filter,),"
        " 'handlers': len(lg.handlers), 'level': lg.level}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert json.loads(out.stdout) == {
        "same": True, "propagate": False, "indentation": 0, "filters": ["IndentationFilter"],
        "filter_class": True, "filter_base": True, "handlers": 0, "level": logging.NOTSET,
    }


def test_worked_example_tree(echo):
    stepecho.start_fixture("db")
    assert depth() == 4
    stepecho.start_step("Open", OrderedDict([("a", 1), ("b", 2)]))
    assert depth() == 8
    stepecho.log("[Attachment] plot")
    stepecho.stop_step()
    assert depth() == 4
    stepecho.stop_fixture()
    assert depth() == 0
    assert echo.lines == [
        ("", "[Fixture] db"),
        ("    ", "> Open"),
        ("    ", "    \u251c- a = 1"),
        ("    ", "    \u2514- b = 2"),
        ("        ", "[Attachment] plot"),
    ]
    assert all(record.levelno == logging.INFO for record in echo.records)


class _RepeatedNames(object):
    """A mapping-like object whose items repeat the last item's name."""

    def __bool__(self):
        return True

    def items(self):
        return [("x", 1), ("y", 2), ("x", 3)]


@pytest.mark.parametrize(
    "params, parameter_lines",
    [
        pytest.param(None, [], id="none"),
        pytest.param({}, [], id="empty"),
        pytest.param({"only": "v"}, ["    \u2514- only = v"], id="single-gets-last-glyph"),
        pytest.param(OrderedDict([("b", 2), ("a", 1)]), ["    \u251c- b = 2", "    \u2514- a = 1"],
                     id="mapping-order"),
        pytest.param(_RepeatedNames(), ["    \u2514- x = 1", "    \u251c- y = 2", "    \u2514- x = 3"],
                     id="last-recognised-by-name"),
        pytest.param({1: [1, 2], None: "t"}, ["    \u251c- 1 = [1, 2]", "    \u2514- None = t"],
                     id="non-text-names-and-values"),
    ],
)
def test_start_step_parameter_lines(echo, params, parameter_lines):
    stepecho.start_step("T", params)
    assert echo.lines == [("", "> T")] + [("", line) for line in parameter_lines]
    assert depth() == 4


def test_title_is_formatted_text(echo):
    stepecho.start_step(42, None)
    stepecho.start_step("100% %s", None)
    assert [message for _, message in echo.lines] == ["> 42", "> 100% %s"]


def test_log_keeps_message_as_given(echo):
    stepecho.testlogger.indentation = 8
    stepecho.log("50% done %s %d")
    record = echo.records[0]
    assert record.getMessage() == "50% done %s %d"
    assert record.args == ()
    assert record.indentation == " " * 8


def test_negative_depth_gives_empty_indentation(echo):
    stepecho.stop_step()
    assert depth() == -4
    stepecho.log("below zero")
    stepecho.start_step("back", None)
    assert depth() == 0
    stepecho.log("at zero")
    assert echo.lines == [("", "below zero"), ("", "> back"), ("", "at zero")]


def test_filter_reads_the_echo_loggers_depth(echo):
    stepecho.testlogger.indentation = 12
    record = logging.LogRecord("other", logging.INFO, __file__, 1, "m", (), None)
    record.indentation = "stale"
    assert stepecho.IndentationFilter().filter(record) is True
    assert record.indentation == " " * 12


def test_py2_flag_decodes_values(echo, monkeypatch):
    monkeypatch.setattr(stepecho, "PY2", True)
    stepecho.start_step("T", {"name": b"caf\xc3\xa9"})
    assert echo.lines[1] == ("", "    \u2514- name = caf\u00e9")


@pytest.mark.parametrize(
    "params, error",
    [
        pytest.param([("a", 1)], AttributeError, id="no-items"),
        pytest.param(OrderedDict([("a", 1)]).keys(), AttributeError, id="keys-view"),
    ],
)
def test_start_step_bad_params(echo, params, error):
    with pytest.raises(error):
        stepecho.start_step("T", params)
    assert depth() == 0


@pytest.mark.parametrize(
    "items, error, text",
    [
        pytest.param([("a", 1), 5, ("c", 3)], TypeError, "cannot unpack non-iterable int object",
                     id="not-iterable"),
        pytest.param([("a", 1), ("b",), ("c", 3)], ValueError, "not enough values to unpack (expected 2, got 1)",
                     id="too-short"),
        pytest.param([("a", 1), ("b", 2, 3), ("c", 3)], ValueError, "too many values to unpack (expected 2)",
                     id="too-long"),
    ],
)
def test_failure_part_way_keeps_lines_and_depth(echo, items, error, text):
    class Params(object):
        def items(self):
            return items

    with pytest.raises(error) as raised:
        stepecho.start_step("T", Params())
    assert str(raised.value) == text
    assert echo.lines == [("", "> T"), ("", "    \u251c- a = 1")]
    assert depth() == 0


def test_last_item_not_a_pair(echo):
    class Params(object):
        def items(self):
            return [("a", 1), 7]

    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        stepecho.start_step("T", Params())
    assert echo.lines == [("", "> T")]
    assert depth() == 0


def test_stop_functions_take_no_arguments():
    for stop in (stepecho.stop_step, stepecho.stop_fixture):
        with pytest.raises(TypeError):
            stop(1)


def test_functions_take_keywords(echo):
    stepecho.start_step(title="T", params={"k": "v"})
    stepecho.start_fixture(fixture_name="f")
    stepecho.log(msg="m")
    assert [message for _, message in echo.lines] == ["> T", "    \u2514- k = v", "[Fixture] f", "m"]


DIGITS = "0123456789" * 30


@pytest.mark.parametrize(
    "argval, expected",
    [
        pytest.param("a\nb\n", "a b ", id="line-feeds-become-blanks"),
        pytest.param("a\r\nb", "a\r b", id="carriage-returns-stay"),
        pytest.param(DIGITS[:100], DIGITS[:100], id="100-kept-whole"),
        pytest.param(DIGITS[:101], "012 ... " + DIGITS[1:101], id="101-cut"),
        pytest.param(DIGITS, "012 ... " + DIGITS[-100:], id="long-cut"),
        pytest.param("\u00e9" * 101, "\u00e9" * 3 + " ... " + "\u00e9" * 100, id="counts-characters"),
        pytest.param("\ud800" * 101, "\ud800" * 3 + " ... " + "\ud800" * 100, id="lone-surrogates"),
    ],
)
def test_format_argval(argval, expected):
    assert stepecho._format_argval(argval) == expected


@pytest.mark.parametrize("argval, error", [(5, AttributeError), (b"x\ny", TypeError)], ids=["int", "bytes"])
def test_format_argval_refuses_non_text(argval, error):
    with pytest.raises(error):
        stepecho._format_argval(argval)


# ---------------------------------------------------------------------------
# Where records and tracebacks point in a real run

ECHO_SUITE = {
    "conftest.py": """
        import allure_commons
        from korvane.allure_realtime.listener import AllurePytestLoggerListener


        def pytest_configure(config):
            listener = AllurePytestLoggerListener()
            allure_commons.plugin_manager.register(listener)
            config.pluginmanager.register(listener, "step-echo")
        """,
    "test_judged.py": """
        import numpy as np
        import pandas as pd
        import korvane.test.signals as signals


        def ramp():
            index = pd.to_timedelta(np.arange(200) * 1000000, unit="ns")
            return pd.Series(np.linspace(0.0, 1.0, 200), index=index, name="V")


        def test_verdict_fails():
            signals.assert_is_constant(ramp(), (0.0, 0.1))


        def test_judging_refuses_its_input():
            signals.is_constant(ramp(), (0.0, 0.1), strictness=2)
        """,
}


def test_failures_and_echo_records_point_at_user_and_korvane_code(tmp_path):
    for name, text in ECHO_SUITE.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    # The report itself is not looked at: a generator that does nothing
    # spares the run the real one.
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "korvane-allure").write_text("#!/bin/sh\n")
    (tmp_path / "bin" / "korvane-allure").chmod(0o755)
    env = dict(os.environ, MPLBACKEND="agg", PATH=os.pathsep.join([str(tmp_path / "bin"), os.environ["PATH"]]))
    env.pop("PYTEST_ADDOPTS", None)
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--log-level=INFO",
                          "--alluredir", "results"],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=300)
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    assert "2 failed" in out.splitlines()[-1], out
    # The wrappers' frames are hidden: each traceback ends at the test's own line.
    assert "decorators.py" not in out
    for test, line in [
            ("test_verdict_fails", "signals.assert_is_constant(ramp(), (0.0, 0.1))"),
            ("test_judging_refuses_its_input", "signals.is_constant(ramp(), (0.0, 0.1), strictness=2)")]:
        section = out.split("_ {} _".format(test))[1].split("Captured")[0]
        lines = section.strip().splitlines()
        arrow = [n for n, text in enumerate(lines) if text.startswith(">")]
        assert len(arrow) == 1 and lines[arrow[0]] == ">       " + line, section
        assert lines[arrow[0] + 1].startswith("E   "), section
        locations = [text for text in lines if re.match(r"\S+:\d+: ", text)]
        assert len(locations) == 1 and locations[0].startswith("test_judged.py:"), section
    # Echo records name the listener's module file, never "<string>".
    echo = [text for text in out.splitlines() if text.startswith("INFO     alluretestlogger:")]
    assert any("> assert_is_constant(" in text for text in echo), out
    assert "<string>" not in out
    listener_file = os.path.basename(importlib.import_module("korvane.allure_realtime.listener").__file__)
    assert all(text.split(":")[1] == listener_file for text in echo), echo


@pytest.mark.parametrize("module, names", [
    ("korvane.pytest_korvane.plugin", ["pytest_configure", "pytest_runtestloop", "test_info"]),
    ("korvane.allure_realtime.listener", ["AllurePytestLoggerListener.start_step",
                                           "AllurePytestLoggerListener.pytest_fixture_setup"]),
])
def test_hook_shims_are_compiled_in_their_modules_file(module, names):
    loaded = importlib.import_module(module)
    for name in names:
        function = loaded
        for part in name.split("."):
            function = getattr(function, part)
        function = getattr(function, "__wrapped__", function)
        function = inspect.unwrap(getattr(function, "__func__", function))
        assert function.__code__.co_filename == loaded.__file__, name
