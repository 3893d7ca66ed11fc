"""korvane.pytest_korvane.plugin: hooks and functions called directly.

The plugin wraps companion functions for the whole process once pytest
configures it, so everything that goes through `pytest_configure` runs in a
pytest subprocess (tests/test_plugin_runs.py); here the module is only
imported and its functions called with small stand-in objects.
"""

import json
import logging
import os
import shutil
import signal
import stat
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pandas as pd
import pytest

import korvane.test.signals.impl as impl


@pytest.fixture(scope="module")
def plugin():
    import korvane.pytest_korvane.plugin as module
    yield module
    # Loading the plugin routes warnings to logging for the whole process.
    logging.captureWarnings(False)


# ---------------------------------------------------------------------------
# Module, markers and configuration


def test_pytest_finds_the_plugin_through_its_entry_point():
    from importlib.metadata import entry_points
    (entry,) = [e for e in entry_points(group="pytest11") if e.name == "korvane"]
    assert entry.value == "korvane.pytest_korvane.plugin"


@pytest.mark.parametrize("name, opts", [
    ("pytest_configure", {"trylast": True, "hookwrapper": False}),
    # Outermost around the loop: pytest ends its progress line before the report commands write.
    ("pytest_runtestloop", {"trylast": False, "tryfirst": True, "hookwrapper": True}),
    ("pytest_addoption", None),
    ("pytest_ignore_collect", None),
    ("pytest_assertrepr_compare", None),
    ("pytest_assertion_pass", None),
    ("pytest_unconfigure", None),
], ids=lambda v: v if isinstance(v, str) else "")
def test_hooks_are_functions_with_their_markers(plugin, name, opts):
    import inspect
    hook = getattr(plugin, name)
    assert inspect.isfunction(hook)
    if opts is None:
        assert not hasattr(hook, "pytest_impl")
    else:
        assert {k: hook.pytest_impl[k] for k in opts} == opts
    assert inspect.isgeneratorfunction(hook) == (name == "pytest_runtestloop")


def test_hook_arguments_bear_pytest_names(plugin):
    import inspect
    assert list(inspect.signature(plugin.pytest_ignore_collect).parameters) == ["collection_path", "config"]
    assert list(inspect.signature(plugin.pytest_assertion_pass).parameters) == ["item", "lineno", "orig", "expl"]


def test_instrumentation_class_and_docstrings(plugin):
    assert plugin.PytestKorvane.__bases__ == (object,)
    assert plugin.PytestKorvane.__init__.__doc__ == (
        " Decorate all Korvane HIL API functions by the time pytest starts ups\n"
        "        and this class is instanced on plugin configuration. ")
    assert plugin.open_allure_exec_name.__doc__ == (
        " Returns the filename for the batch or shell script that opens the allure report ")
    assert plugin.get_allure_history_path.__doc__.startswith(
        "\n    Returns path to the allure history directory in allure-html report.")
    assert plugin.get_allure_history_path.__doc__.endswith("    -------\n\n    ")
    assert plugin.test_executor_name == "test_executor_tests.py"


HIL_SIDE = ["matplotlib", "pandas", "scipy", "zmq", "korvane.allure_commons", "korvane.api.hil",
            "korvane.test.capture", "korvane.test.signals", "korvane.pytest_korvane.decorators"]


def test_loading_routes_warnings_to_logging_and_binds_the_hil_side_on_first_read():
    # pytest loads the plugin (and the IDE plugin with it) in every run of the
    # environment; what they bind of the drawing and HIL side is imported when
    # first read, and is then the very object the import gives.
    import subprocess
    code = textwrap.dedent("""
        import logging, sys, warnings
        import korvane.pytest_korvane.plugin as plugin
        import korvane.pytest_korvane.deskfeed as deskfeed
        assert warnings.showwarning is logging._showwarning
        loaded = [name for name in {hil_side!r} if name in sys.modules]
        assert loaded == [], loaded
        # pytest reads every name that dir() of a plugin module lists.
        assert not {{"plt", "empty_step", "step", "decorators"}} & (set(dir(plugin)) | set(vars(plugin)))
        assert "zmq" in dir(deskfeed) and "zmq" not in vars(deskfeed)
        import matplotlib.pyplot, zmq
        import korvane.allure_commons as commons, korvane.pytest_korvane.decorators as decorators
        assert plugin.plt is matplotlib.pyplot and vars(plugin)["plt"] is matplotlib.pyplot
        assert (plugin.step, plugin.empty_step) == (commons.step, commons.empty_step)
        assert plugin.decorators is decorators and deskfeed.zmq is zmq
        assert {{"plt", "empty_step", "step", "decorators"}} <= set(dir(plugin))
        try:
            plugin.no_such_name
        except AttributeError as error:
            assert str(error) == "module 'korvane.pytest_korvane.plugin' has no attribute 'no_such_name'"
        else:
            raise AssertionError("no AttributeError")
        print("ok")
    """).format(hil_side=HIL_SIDE)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "ok", out.stderr


@pytest.mark.parametrize("module, missing", [
    ("korvane.pytest_korvane.plugin", "matplotlib"),
    ("korvane.pytest_korvane.deskfeed", "zmq"),
])
def test_loading_fails_without_a_module_bound_on_first_read(module, missing):
    import subprocess
    code = "import sys\nsys.modules[{!r}] = None\nimport {}\n".format(missing, module)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    assert "ModuleNotFoundError: No module named '{}'".format(missing) in out.stderr


OPTIONS = {"open_allure": False, "msg_proxy_path": None, "no_compilation": False, "keep_history": False,
           "report_plots": "all"}


def parse_options(plugin, *args):
    from _pytest.config.argparsing import Parser
    parser = Parser(_ispytest=True)
    assert plugin.pytest_addoption(parser) is None
    return parser, parser.parse(list(args))


# The plotting level is kept as given; the instrumentation reads it without
# regard to case (test_plugin_runs.py).
@pytest.mark.parametrize("args, changed", [
    ([], {}),
    (["--open-allure", "--no-compilation", "--keep-history"],
     {"open_allure": True, "no_compilation": True, "keep_history": True}),
    (["--msg_proxy_path=proxy file.json"], {"msg_proxy_path": "proxy file.json"}),
] + [(["--report-plots", level], {"report_plots": level})
     for level in ["all", "ALL", "none", "NoNe", "no-capture", "No-Capture"]],
    ids=lambda v: repr(v) if isinstance(v, list) else "")
def test_options_parse_with_their_defaults(plugin, args, changed):
    namespace = parse_options(plugin, *args)[1]
    assert {name: getattr(namespace, name) for name in OPTIONS} == dict(OPTIONS, **changed)


@pytest.mark.parametrize("level", ["sometimes", "anything else", "", "al", "no_capture", "nocapture"])
def test_unknown_plotting_level_is_a_usage_error(plugin, level):
    with pytest.raises(pytest.UsageError) as raised:
        parse_options(plugin, "--report-plots", level)
    assert "argument --report-plots: {!r} is not a plotting level; use all, no-capture or none " \
           "(in any case)".format(level) in str(raised.value)


def test_options_help(plugin):
    help_text = parse_options(plugin)[0].optparser.format_help()
    for option in ("--open-allure", "--msg_proxy_path", "--no-compilation", "--keep-history", "--report-plots"):
        assert option in help_text
    assert "Automatically open allure interactive report" in help_text
    assert "no-capture: get_capture_results plots won't be present" in " ".join(help_text.split())


class FakePluginManager(object):
    def __init__(self):
        self.registered = []

    def register(self, plugin):
        self.registered.append(plugin)

    def unregister(self, plugin):
        self.registered.remove(plugin)


def test_unconfigure_withdraws_only_the_instrumentation(plugin):
    config = types.SimpleNamespace(pluginmanager=FakePluginManager())
    korvane_object, deskfeed = plugin.PytestKorvane.__new__(plugin.PytestKorvane), object()
    config._korvane, config._deskfeed = korvane_object, deskfeed
    config.pluginmanager.registered += [korvane_object, deskfeed]
    assert plugin.pytest_unconfigure(config) is None
    assert not hasattr(config, "_korvane")
    assert config._deskfeed is deskfeed and config.pluginmanager.registered == [deskfeed]
    # Again, and on a config that was never configured: nothing happens.
    assert plugin.pytest_unconfigure(config) is None
    assert plugin.pytest_unconfigure(types.SimpleNamespace()) is None


def test_unconfigure_passes_other_lookup_errors_on(plugin):
    class Broken(object):
        @property
        def _korvane(self):
            raise RuntimeError("lookup failed")

    with pytest.raises(RuntimeError, match="lookup failed"):
        plugin.pytest_unconfigure(Broken())


# ---------------------------------------------------------------------------
# Assertion hooks


def _series(values):
    index = pd.to_timedelta(np.arange(len(values)) * 10, unit="ms")
    return pd.Series(np.asarray(values, dtype=float), index=index, name="V")


@pytest.fixture(scope="module")
def verdicts():
    signal = _series([0.0] * 10 + [1.0] * 10)
    good = impl.is_step(signal, 0.0, 1.0, (0.05, 0.15))
    bad = impl.is_step(signal, 5.0, 6.0, (0.05, 0.15))
    assert good.result and not bad.result
    return good, bad


@pytest.mark.parametrize("case", ["result==True", "True==result", "passing==False"])
def test_failed_verdict_comparison_is_explained_in_three_lines(plugin, verdicts, case):
    good, bad = verdicts
    op, left, right, shown, expected = {
        "result==True": ("==", bad, True, bad, "is False, expected True."),
        "True==result": ("==", True, bad, bad, "is False, expected True."),
        "passing==False": ("==", good, False, good, "is True, expected False."),
    }[case]
    assert plugin.pytest_assertrepr_compare(op, left, right) == [
        "Analysis result for", "'{}'".format(shown.title), expected]


@pytest.mark.parametrize("other", [1, 0, None, np.bool_(True), "True"], ids=repr)
def test_only_booleans_are_explained(plugin, verdicts, other):
    bad = verdicts[1]
    assert plugin.pytest_assertrepr_compare("==", bad, other) is None
    assert plugin.pytest_assertrepr_compare("==", other, bad) is None


def test_other_operators_and_pairs_of_results_are_left_to_pytest(plugin, verdicts):
    good, bad = verdicts
    assert plugin.pytest_assertrepr_compare("!=", bad, True) is None
    assert plugin.pytest_assertrepr_compare("==", good, bad) is None
    assert plugin.pytest_assertrepr_compare("==", 1, 2) is None


def test_the_result_class_is_looked_up_at_each_call(plugin, verdicts, monkeypatch):
    class Other(object):
        title, result = "other call", False

    monkeypatch.setattr(impl, "AnalysisResult", Other)
    assert plugin.pytest_assertrepr_compare("==", verdicts[1], True) is None
    assert plugin.pytest_assertrepr_compare("==", Other(), True)[1] == "'other call'"


class StepRecorder(object):
    """Steps as the hook opens them: ("enter", title), ("empty", title), ("exit", exc type)."""

    def __init__(self, suppress=False):
        self.events = []
        self.suppress = suppress

    def step(self, title):
        recorder = self

        class Context(object):
            def __enter__(self):
                recorder.events.append(("enter", title))

            def __exit__(self, kind, value, tb):
                recorder.events.append(("exit", kind))
                return recorder.suppress

        return Context()

    def empty_step(self, title):
        self.events.append(("empty", title))


@pytest.mark.parametrize("orig, expl, inside", [
    ("x == 1", "x == 1", []),
    ("result == True", "Analysis result for 'is_step'", [("empty", "[Assertion Details] Analysis result for 'is_step'")]),
], ids=["same-text", "explained"])
def test_passing_assertion_becomes_a_step(plugin, monkeypatch, orig, expl, inside):
    recorder = StepRecorder()
    monkeypatch.setattr(plugin, "step", recorder.step)
    monkeypatch.setattr(plugin, "empty_step", recorder.empty_step)
    assert plugin.pytest_assertion_pass(None, 3, orig, expl) is None
    assert recorder.events == [("enter", "[Assertion Passed] " + orig)] + inside + [("exit", None)]


@pytest.mark.parametrize("suppress", [False, True], ids=["propagates", "suppressed"])
def test_error_inside_the_passed_step_reaches_its_exit(plugin, monkeypatch, suppress):
    recorder = StepRecorder(suppress=suppress)

    def failing_empty_step(title):
        raise KeyError(title)

    monkeypatch.setattr(plugin, "step", recorder.step)
    monkeypatch.setattr(plugin, "empty_step", failing_empty_step)
    if suppress:
        assert plugin.pytest_assertion_pass(None, 1, "a", "b") is None
    else:
        with pytest.raises(KeyError):
            plugin.pytest_assertion_pass(None, 1, "a", "b")
    assert recorder.events == [("enter", "[Assertion Passed] a"), ("exit", KeyError)]


# ---------------------------------------------------------------------------
# Collection filter


@pytest.fixture
def runner_tree(tmp_path):
    """suite/ holds the runner file, another test file and a subfolder; plain/ holds neither."""
    suite = tmp_path / "suite"
    (suite / "sub").mkdir(parents=True)
    (suite / "sub_test_executor_tests.py").mkdir()
    for name in ("test_executor_tests.py", "test_other.py", "x_test_executor_tests.py"):
        (suite / name).write_text("")
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "test_a.py").write_text("")
    os.symlink(tmp_path / "gone", suite / "dangling.py")
    return tmp_path


@pytest.mark.parametrize("relative, expected", [
    ("suite/test_other.py", True),
    ("suite/test_executor_tests.py", None),
    ("suite/x_test_executor_tests.py", None),
    ("suite/sub", True),
    ("suite/sub_test_executor_tests.py", None),
    ("suite/dangling.py", None),
    ("suite", None),
    ("plain/test_a.py", None),
    ("plain", None),
], ids=lambda v: str(v))
def test_runner_file_limits_collection(plugin, runner_tree, relative, expected):
    path = runner_tree / relative
    assert plugin.pytest_ignore_collect(path, None) is expected
    assert plugin.pytest_ignore_collect(str(path), None) is expected


def test_unreadable_directory_reaches_pytest(plugin, tmp_path, monkeypatch):
    (tmp_path / "test_a.py").write_text("")
    (tmp_path / "test_executor_tests.py").write_text("")

    def refuse(path):
        raise PermissionError(path)

    monkeypatch.setattr(plugin.os, "listdir", refuse)
    with pytest.raises(PermissionError):
        plugin.pytest_ignore_collect(tmp_path / "test_a.py", None)


def test_runner_file_that_is_a_dangling_link_still_counts(plugin, tmp_path):
    os.symlink(tmp_path / "gone", tmp_path / "test_executor_tests.py")
    (tmp_path / "test_a.py").write_text("")
    assert plugin.pytest_ignore_collect(tmp_path / "test_a.py", None) is True


def test_directories_without_the_runner_file_are_not_listed(plugin, tmp_path, monkeypatch):
    # A results directory inside the project: pytest offers each of its files.
    for number in range(50):
        (tmp_path / "{}-result.json".format(number)).write_text("{}")
    entries = list(tmp_path.iterdir())
    listed = []
    real_listdir = os.listdir
    monkeypatch.setattr(plugin.os, "listdir", lambda path: listed.append(path) or real_listdir(path))
    for entry in entries:
        assert plugin.pytest_ignore_collect(entry, None) is None
    assert listed == []


# ---------------------------------------------------------------------------
# Report housekeeping


LINUX_TEMPLATE = (
    "\n"
    "echo KorvaneTest pytest plugin.\n"
    "echo This window should remain opened for the report browser page to work.\n"
    "echo After you close the browser page you can close this window.\n"
    "echo ---\n"
    "korvane-allure serve {}\n")


def test_opener_templates(plugin):
    assert plugin.open_report_template_linux == LINUX_TEMPLATE
    assert plugin.open_report_template_windows == "\n@echo off" + LINUX_TEMPLATE


@pytest.mark.parametrize("platform", ["linux", "win32"])
@pytest.mark.parametrize("alluredir, stem", [
    ("results", "results"),
    ("results/", "results"),
    ("/abs/path/to/res", "res"),
    ("res dir", "res dir"),
    ("res; touch PWNED", "res; touch PWNED"),
])
def test_opener_script_name(plugin, monkeypatch, platform, alluredir, stem):
    monkeypatch.setattr(sys, "platform", platform)
    suffix = ".cmd" if platform == "win32" else ".sh"
    assert plugin.open_allure_exec_name(alluredir) == "open_" + stem + suffix


def test_history_path_of_the_report_in_the_working_directory(plugin, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert plugin.get_allure_history_path() is None
    (tmp_path / "allure-html" / "history").mkdir(parents=True)
    assert plugin.get_allure_history_path() == str(tmp_path / "allure-html" / "history")


class FakeConfig(object):
    def __init__(self, **options):
        self.options = {"--alluredir": None, "--keep-history": False, "--open-allure": False,
                        "--collect-only": False}
        self.options.update(options)
        # No terminal and no other plugin (pytest-xdist's controller among
        # them): pytest's own are tried in test_plugin_runs.py.
        self.pluginmanager = types.SimpleNamespace(get_plugin=lambda name: None,
                                                   hasplugin=lambda name: False)

    def getoption(self, name):
        return self.options[name]


def write_report_summary(directory="allure-html"):
    """What a generator writes last: a report summary, newer than any report before it."""
    summary = os.path.join(directory, "widgets", "summary.json")
    os.makedirs(os.path.dirname(summary), exist_ok=True)
    with open(summary, "w") as out:
        out.write("{}")
    os.utime(summary, (time.time() + 10, time.time() + 10))


class FakeSubprocess(object):
    """Records the commands the housekeeping starts; `missing` makes starting fail.

    A generator run ("run") writes a new report summary when `writes_report`.
    The opener ("spawn") is started through os.posix_spawnp; it records the
    handlers of SIGINT and SIGQUIT and the defaults the child gets. The
    generator is started through os.posix_spawnp too, with its stderr on a
    pipe, and recorded as "run". The signal mask each command is started
    with is kept in `masks`."""

    def __init__(self, missing=False):
        self.commands = []
        self.missing = missing
        self.status = 0
        self.writes_report = True
        self.signals_while_opened = None
        self.masks = []

    def _start(self, how, command, **kwargs):
        assert not kwargs, "commands run without a shell and without extra options"
        assert isinstance(command, list)
        self.commands.append((how, list(command)))
        if self.missing:
            raise FileNotFoundError(2, "No such file or directory", command[0])
        if self.writes_report and self.status == 0:
            write_report_summary()
        return self.status

    def call(self, command, **kwargs):
        return self._start("call", command, **kwargs)

    def run(self, command, **kwargs):
        return self._start("run", command, **kwargs)

    def posix_spawnp(self, path, argv, env, setsigdef=(), setsigmask=(), file_actions=None):
        # The environment as it is, and the run's process for korvane-allure.
        assert path == argv[0] and env == dict(os.environ, KORVANE_RUN_PID=str(os.getpid()))
        self.masks.append(set(setsigmask))
        self.waited_status = 0
        if file_actions is not None:
            # The generator, its stderr through a pipe: run as "run" was.
            [(action, fd, target)] = file_actions
            assert (action, target) == (os.POSIX_SPAWN_DUP2, 2)
            status = self._start("run", argv)
            self.waited_status = -status if status < 0 else status << 8  # a wait status
            return -12345
        self.commands.append(("spawn", list(argv)))
        if self.missing:
            raise FileNotFoundError(2, "No such file or directory", path)
        self.signals_while_opened = ([signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGQUIT)],
                                     set(setsigdef))
        return -12345

    def waitpid(self, pid, options):
        assert pid == -12345 and options in (0, os.WNOHANG)
        return pid, self.waited_status


@pytest.fixture
def housekeeping(plugin, tmp_path, monkeypatch):
    """Runs the test-loop wrapper around an empty loop in tmp_path; returns the commands started."""
    monkeypatch.chdir(tmp_path)
    # The report command is found on PATH, as in an activated environment.
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    fake = FakeSubprocess()
    monkeypatch.setattr(plugin, "subprocess", fake)
    monkeypatch.setattr(os, "posix_spawnp", fake.posix_spawnp)
    monkeypatch.setattr(os, "waitpid", fake.waitpid)

    configs = []

    def run(workerinput=None, **options):
        config = FakeConfig(**options)
        if workerinput is not None:
            config.workerinput = workerinput
        configs.append(config)
        wrapper = plugin.pytest_runtestloop(types.SimpleNamespace(config=config))
        assert next(wrapper) is None
        with pytest.raises(StopIteration):
            wrapper.send(object())
        return fake.commands

    run.fake = fake
    run.notes = lambda: getattr(configs[-1], "_korvane_report_notes", [])
    return run


GENERATE = ["korvane-allure", "generate", "{}", "--clean", "-o", "allure-html"]


def generate(alluredir):
    return ("run", [alluredir if part == "{}" else part for part in GENERATE])


def test_report_command_beside_the_interpreter_when_not_on_path(housekeeping, monkeypatch):
    # An environment's interpreter started without activating the environment.
    monkeypatch.setenv("PATH", "")
    beside = os.path.join(os.path.dirname(sys.executable), "korvane-allure")
    if not os.path.isfile(beside):
        pytest.skip("this interpreter's environment has no console scripts")
    assert housekeeping(**{"--alluredir": "results"}) == [("run", [beside] + generate("results")[1][1:])]


def test_without_results_directory_nothing_is_written_or_run(housekeeping, tmp_path):
    for alluredir in (None, ""):
        assert housekeeping(alluredir=alluredir, **{"--open-allure": True, "--keep-history": True}) == []
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("alluredir", ["results", "res dir", "res; touch PWNED", "it's $(x)"])
def test_opener_script_and_generator_command(housekeeping, tmp_path, alluredir):
    import shlex
    assert housekeeping(**{"--alluredir": alluredir}) == [generate(alluredir)]
    script = tmp_path / ("open_" + alluredir + ".sh")
    assert script.read_bytes() == LINUX_TEMPLATE.format(shlex.quote(alluredir)).encode()
    assert script.stat().st_mode & stat.S_IXUSR
    # Beside the report the (fake) generator wrote, the script is all.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["allure-html", script.name]


def test_opener_script_keeps_other_permission_bits(housekeeping, tmp_path):
    script = tmp_path / "open_results.sh"
    script.write_text("old")
    script.chmod(0o640)
    housekeeping(**{"--alluredir": "results"})
    assert stat.S_IMODE(script.stat().st_mode) == 0o740
    assert script.read_text() == LINUX_TEMPLATE.format("results")


@pytest.mark.parametrize("collect_only, expected", [
    (False, [("spawn", ["/bin/sh", "./open_my res.sh"]), generate("my res")]),
    (True, [generate("my res")]),
], ids=["opened-then-generated", "collect-only-generates-only"])
def test_open_allure_starts_the_opener_before_generating(housekeeping, collect_only, expected):
    options = {"--alluredir": "my res", "--open-allure": True, "--collect-only": collect_only}
    assert housekeeping(**options) == expected


def test_run_ignores_ctrl_c_while_the_opener_runs(housekeeping):
    # As the C library's system(): Ctrl+C stops the report server, not the run.
    before = [signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGQUIT)]
    housekeeping(**{"--alluredir": "results", "--open-allure": True})
    handlers, child_defaults = housekeeping.fake.signals_while_opened
    assert handlers == [signal.SIG_IGN, signal.SIG_IGN]
    # ... and, as subprocess gives them, SIGPIPE and SIGXFSZ, which the interpreter ignores.
    assert child_defaults == {signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGXFSZ}
    assert [signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGQUIT)] == before


def test_report_commands_start_with_their_ending_signals_blocked(housekeeping):
    # Held back until korvane-allure holds its signals; the run's own mask is kept too.
    ending = {signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        housekeeping(**{"--alluredir": "results", "--open-allure": True})
        assert signal.pthread_sigmask(signal.SIG_BLOCK, []) == {signal.SIGUSR1}
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    assert housekeeping.fake.masks == [ending | {signal.SIGUSR1}] * 2


def test_windows_opener_is_opened_in_its_own_window(plugin, housekeeping, tmp_path, monkeypatch):
    opened = []
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(os, "startfile", opened.append, raising=False)
    # PATH lookups follow the host's rules, not the pretended platform's.
    monkeypatch.setattr(shutil, "which", lambda name: name)
    commands = housekeeping(**{"--alluredir": "res 100%", "--open-allure": True})
    assert opened == [str(tmp_path / "open_res 100%.cmd")]
    assert commands == [generate("res 100%")]
    script = tmp_path / "open_res 100%.cmd"
    assert script.read_bytes() == ("\n@echo off" + LINUX_TEMPLATE.format('"res 100%%"')).encode()


def test_missing_generator_is_reported_and_the_run_goes_on(housekeeping, capsys):
    housekeeping.fake.missing = True
    assert housekeeping(**{"--alluredir": "results"}) == [generate("results")]
    assert "korvane: korvane-allure could not be started: No such file or directory" in capsys.readouterr().err
    assert housekeeping.notes() == ["korvane: korvane-allure could not be started: No such file or directory"]


def test_xdist_worker_leaves_the_report_to_the_controller(housekeeping, tmp_path):
    options = {"--alluredir": "results", "--open-allure": True}
    (tmp_path / "results" / "history").mkdir(parents=True)
    assert housekeeping(workerinput={"workerid": "gw0"}, **options) == []
    assert [p.name for p in tmp_path.iterdir()] == ["results"]
    assert (tmp_path / "results" / "history").is_dir()
    assert housekeeping(**options) == [("spawn", ["/bin/sh", "./open_results.sh"]), generate("results")]


def test_results_directory_that_looks_like_an_option_reaches_the_generator_as_a_path(housekeeping, tmp_path):
    assert housekeeping(**{"--alluredir": "--version"}) == [generate("./--version")]
    assert (tmp_path / "open_--version.sh").read_text() == LINUX_TEMPLATE.format("./--version")


NOT_WRITTEN = "korvane: the report generator succeeded but wrote no report into 'allure-html'"


@pytest.mark.parametrize("status, results, report, writes, expected", [
    (0, 2, 2, True, []),
    (0, 2, 3, True, []),
    (0, 3, 0, True, ["korvane: the report in 'allure-html' holds 0 of the 3 test results in 'my res'"]),
    (0, 3, 2, True, ["korvane: the report in 'allure-html' holds 2 of the 3 test results in 'my res'"]),
    # Test-case files that hold no test case: empty, cut off.
    (0, 2, ["", '{"uid": "x", "na'], True,
     ["korvane: the report in 'allure-html' holds 0 of the 2 test results in 'my res'"]),
    # The generator succeeded and wrote nothing: last run's report is still there.
    (0, 2, 2, False, [NOT_WRITTEN]),
    # A generator that failed without saying why: what the report folder holds is said.
    (7, 2, 2, True, ["korvane: the report generator ended with exit status 7; no new report was made, and the "
                     "previous one in 'allure-html' is left as it was"]),
    (-9, 2, 2, True, ["korvane: the report generator was ended by signal 9 (SIGKILL); no new report was made, "
                      "and the previous one in 'allure-html' is left as it was"]),
], ids=["complete", "retries", "empty", "short", "unparsable", "left-over", "failed", "killed"])
def test_report_that_is_not_whole_is_reported(housekeeping, tmp_path, capsys, status, results, report, writes,
                                              expected):
    results_dir = tmp_path / "my res"
    results_dir.mkdir()
    for n in range(results):
        (results_dir / "{}-result.json".format(n)).write_text("{}")
    (results_dir / "x-container.json").write_text("{}")
    # Last run's report, whole, with its summary.
    cases = tmp_path / "allure-html" / "data" / "test-cases"
    cases.mkdir(parents=True)
    texts = report if isinstance(report, list) else [json.dumps({"uid": str(n)}) for n in range(report)]
    for n, text in enumerate(texts):
        (cases / "{}.json".format(n)).write_text(text)
    old_summary = tmp_path / "allure-html" / "widgets" / "summary.json"
    old_summary.parent.mkdir()
    old_summary.write_text("{}")
    housekeeping.fake.status = status
    housekeeping.fake.writes_report = writes
    housekeeping(**{"--alluredir": "my res"})
    assert housekeeping.notes() == expected
    assert capsys.readouterr().err == "".join(line + "\n" for line in expected)


def test_generator_that_writes_no_report_at_all_is_reported(housekeeping, tmp_path):
    (tmp_path / "results").mkdir()
    housekeeping.fake.writes_report = False
    housekeeping(**{"--alluredir": "results"})
    assert housekeeping.notes() == [NOT_WRITTEN]


class FakeTerminal(object):
    def __init__(self, config):
        self.config = config
        self.lines = []

    def write_sep(self, sep, title, **markup):
        self.lines.append((sep, title))

    def write_line(self, line, **markup):
        self.lines.append(line)


def test_terminal_summary_lists_the_report_notes(plugin):
    config = FakeConfig()
    terminal = FakeTerminal(config)
    plugin.pytest_terminal_summary(terminal, 0)
    assert terminal.lines == []
    config._korvane_report_notes = ["korvane: one", "korvane: two"]
    plugin.pytest_terminal_summary(terminal, 0)
    assert terminal.lines == [("=", "korvane: Allure report"), "korvane: one", "korvane: two"]


# What the report generator writes into a report's history folder.
GENERATOR_HISTORY = ["history.json", "history-trend.json", "duration-trend.json", "categories-trend.json",
                     "retry-trend.json"]


@pytest.fixture
def history(tmp_path):
    """A results history and a previous report's history in tmp_path."""
    kept = tmp_path / "results" / "history"
    kept.mkdir(parents=True)
    (kept / "history.json").write_text("old")
    previous = tmp_path / "allure-html" / "history"
    previous.mkdir(parents=True)
    (previous / "history-trend.json").write_text("[1]")
    (previous / "history.json").write_text("new")
    return kept, previous


def test_history_is_cleared_without_keep_history(housekeeping, history):
    kept, previous = history
    for name in GENERATOR_HISTORY:
        (kept / name).write_text("[]")
    housekeeping(**{"--alluredir": "results"})
    assert not kept.exists() and previous.exists()
    assert housekeeping.notes() == []


@pytest.mark.parametrize("own", [
    lambda kept: (kept / "notes.txt").write_text("mine"),
    lambda kept: (kept / "sub").mkdir(),
    lambda kept: (kept / "history-trend.json").mkdir(),
], ids=["user-file", "folder", "folder-of-a-generator-name"])
def test_history_holding_more_than_the_generators_files_is_kept(housekeeping, history, own):
    # --alluredir . makes the user's own folder the results directory.
    kept, previous = history
    own(kept)
    before = sorted(p.name for p in kept.iterdir())
    assert housekeeping(**{"--alluredir": "results"}) == [generate("results")]
    assert sorted(p.name for p in kept.iterdir()) == before
    assert housekeeping.notes() == [
        "korvane: the results' history folder {!r} holds more than the report generator's history files; it "
        "was not removed, and the report takes in the history it holds".format(str(kept))]


def test_keep_history_carries_the_previous_report_over(housekeeping, history):
    kept, previous = history
    housekeeping(**{"--alluredir": "results", "--keep-history": True})
    assert {p.name: p.read_text() for p in kept.iterdir()} == {"history-trend.json": "[1]", "history.json": "new"}


def test_keep_history_without_a_previous_report_still_generates(housekeeping, tmp_path):
    assert housekeeping(**{"--alluredir": "results", "--keep-history": True}) == [generate("results")]
    assert not (tmp_path / "results" / "history").exists()


def test_history_link_is_unlinked_and_its_target_kept(housekeeping, tmp_path):
    target = tmp_path / "precious"
    target.mkdir()
    (target / "data.json").write_text("keep me")
    (tmp_path / "results").mkdir()
    os.symlink(target, tmp_path / "results" / "history")
    housekeeping(**{"--alluredir": "results"})
    assert not os.path.lexists(tmp_path / "results" / "history")
    assert (target / "data.json").read_text() == "keep me"


def test_opener_link_is_replaced_not_written_through(housekeeping, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("precious")
    outside.chmod(0o600)
    os.symlink(outside, tmp_path / "open_results.sh")
    housekeeping(**{"--alluredir": "results"})
    assert outside.read_text() == "precious" and stat.S_IMODE(outside.stat().st_mode) == 0o600
    script = tmp_path / "open_results.sh"
    assert not script.is_symlink() and script.read_text() == LINUX_TEMPLATE.format("results")
    assert script.stat().st_mode & stat.S_IXUSR


def test_results_name_that_is_not_utf8_runs_without_a_report(housekeeping, tmp_path):
    alluredir = os.fsdecode(b"res\xff")
    assert housekeeping(**{"--alluredir": alluredir}) == []
    # The opener still names the folder by its bytes.
    assert (tmp_path / os.fsdecode(b"open_res\xff.sh")).read_bytes() == \
        LINUX_TEMPLATE.format("'res\udcff'").encode("utf-8", "surrogateescape")
    assert housekeeping.notes() == [
        "korvane: the report generator cannot open {!r}, whose path is not valid UTF-8; the tests run "
        "without a report".format(str(tmp_path / alluredir))]


@pytest.mark.parametrize("make, alluredir", [
    (lambda d: (d / "open_results.sh").mkdir(), "results"),
    (lambda d: None, "r" * 251),
    (lambda d: None, "r" * 255),
], ids=["opener-name-is-a-folder", "name-of-251", "name-of-255"])
def test_opener_that_cannot_be_written_is_a_warning(housekeeping, tmp_path, make, alluredir):
    make(tmp_path)
    commands = housekeeping(**{"--alluredir": alluredir, "--open-allure": True})
    assert commands == [generate(alluredir)]          # not opened, still generated
    [note] = housekeeping.notes()
    script = str(tmp_path / ("open_" + alluredir + ".sh"))
    assert note.startswith("korvane: the report opener script {!r} was not written: ".format(script))
    assert "\n" not in note


def fifo(path):
    os.mkfifo(path)

    # Opening a FIFO for reading waits for a writer: one comes after a while,
    # so that a housekeeping that opens it fails instead of hanging.
    def writer():
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    timer = threading.Timer(10, writer)
    timer.daemon = True
    timer.start()


def dangling(path):
    os.symlink(path.parent / "gone", path)


def outside_link(path):
    target = path.parent.parent / "outside"
    target.mkdir()
    (target / "data.json").write_text("keep me")
    os.symlink(target, path)


@pytest.mark.parametrize("make, keep_history, problem", [
    (lambda p: p.write_text("x"), False, "is not a folder; remove it"),
    (lambda p: p.write_text("x"), True, "is not a folder; remove it"),
    (fifo, False, "is not a folder; remove it"),
    (dangling, True, "is a link, and --keep-history does not write through links"),
    (outside_link, True, "is a link, and --keep-history does not write through links"),
], ids=["file", "file-kept", "fifo", "dangling-link-kept", "outside-link-kept"])
def test_history_that_is_not_a_folder_stops_the_run_before_it_starts(plugin, housekeeping, tmp_path, make,
                                                                      keep_history, problem):
    history = tmp_path / "results" / "history"
    history.parent.mkdir()
    make(history)
    with pytest.raises(pytest.UsageError) as raised:
        housekeeping(**{"--alluredir": "results", "--keep-history": keep_history})
    assert str(raised.value) == "korvane: the results' history folder {!r} {}".format(
        str(history), problem) + ("; make it a folder or remove it" if "link" in problem else "")
    assert os.path.lexists(history) and housekeeping.fake.commands == []
    assert not (tmp_path / "open_results.sh").exists()
    if os.path.isdir(tmp_path / "outside"):
        assert os.listdir(tmp_path / "outside") == ["data.json"]


def test_dangling_history_link_is_removed_without_keep_history(housekeeping, tmp_path):
    history = tmp_path / "results" / "history"
    history.parent.mkdir()
    dangling(history)
    assert housekeeping(**{"--alluredir": "results"}) == [generate("results")]
    assert not os.path.lexists(history)


def test_carried_history_replaces_links_inside_the_results_history(housekeeping, history, tmp_path):
    kept, previous = history
    outside = tmp_path / "outside.json"
    outside.write_text("precious")
    os.symlink(outside, kept / "history-trend.json")
    housekeeping(**{"--alluredir": "results", "--keep-history": True})
    assert outside.read_text() == "precious"
    assert not (kept / "history-trend.json").is_symlink()
    assert (kept / "history-trend.json").read_text() == "[1]"


def test_history_removed_by_another_session_at_the_same_time(plugin, housekeeping, history, monkeypatch):
    kept, previous = history
    (kept / "retry-trend.json").write_text("[]")

    def rmtree_after_the_other_session(path, **kwargs):
        shutil.rmtree(path)
        shutil.rmtree(path, **kwargs)

    monkeypatch.setattr(plugin, "shutil", types.SimpleNamespace(rmtree=rmtree_after_the_other_session,
                                                                which=shutil.which))
    assert housekeeping(**{"--alluredir": "results"}) == [generate("results")]
    assert not kept.exists() and housekeeping.notes() == []
