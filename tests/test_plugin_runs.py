"""The pytest plugin at work: pytest subprocesses that load it through its entry point (and
one interpreter that applies the instrumentation at each plotting level).

The end-to-end runs use a tiny HIL suite over the simulated HIL and the real
Allure report generator (`korvane-allure`); the runs that check which
commands are started put a recording `korvane-allure` first on PATH.
"""

import contextlib
import glob
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.request

import pytest

from test_korvane_allure import snapshot

VENV_BIN = os.path.dirname(sys.executable)


def pytest_env(path_first=None, extra_env=None):
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_XDIST_")}
    env.pop("MPLBACKEND", None)
    env.pop("PYTEST_ADDOPTS", None)
    env["PATH"] = os.pathsep.join(([str(path_first)] if path_first else []) + [VENV_BIN, env.get("PATH", "")])
    env.update(extra_env or {})
    return env


def run_pytest(directory, *args, path_first=None, timeout=300, extra_env=None):
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args],
                          cwd=str(directory), env=pytest_env(path_first, extra_env), capture_output=True, text=True,
                          timeout=timeout)


def write(directory, files):
    for name, text in files.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


@pytest.fixture
def recording_generator(tmp_path):
    """A `korvane-allure` that records its arguments, one JSON list per line, and exits."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log = tmp_path / "commands.log"
    script = bin_dir / "korvane-allure"
    script.write_text("#!/bin/sh\nexec {} -c 'import json, sys; open(sys.argv[1], \"a\").write("
                      "json.dumps(sys.argv[2:]) + \"\\n\")' {} \"$@\"\n".format(sys.executable, log))
    script.chmod(0o755)

    def commands():
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    return bin_dir, commands


# ---------------------------------------------------------------------------
# Options, configuration, fixture and collection

# The names of the decorators wrapped around a function, outermost first.
WRAPPERS = """
def wrappers(function):
    found = []
    while hasattr(function, "__wrapped__"):
        found.append(function.__code__.co_qualname.split(".")[0])
        function = function.__wrapped__
    return found
"""

# The companion functions the instrumentation may wrap, by short name; shared
# by the pytest run that probes the plugin and the script that applies each
# plotting level.
TARGETS = """
import korvane.api.hil as hil
import korvane.api.schematic_editor as schematic_editor
import korvane.test.capture as capture
import korvane.test.harmonic as harmonic
import korvane.test.rms as rms
import korvane.test.signals as signals
import korvane.test.sources as sources


""" + WRAPPERS + """

def instrumented():
    targets = {
        "capture.get_capture_results": capture.get_capture_results,
        "capture.start_capture": capture.start_capture,
        "capture.capture_running": capture.capture_running,
        "harmonic.frequency_content": harmonic.frequency_content,
        "harmonic.thd": harmonic.thd,
        "harmonic.FrequencyContent": harmonic.FrequencyContent,
        "sources.change_grid": sources.change_grid,
        "sources.GridChange": sources.GridChange,
        "rms.rms": rms.rms,
        "hil.wait_sec": hil.wait_sec,
        "hil.HilError": hil.HilError,
        "schematic.compile": schematic_editor.SchematicAPI.compile,
        "schematic.raise_exceptions": schematic_editor.SchematicAPI.raise_exceptions,
        "schematic.clstub": schematic_editor.SchematicAPI.clstub,
        "signals.stepinfo": signals.stepinfo,
        "signals.find": signals.find,
    }
    for name in ("is_step", "is_constant", "is_ramp", "follows_reference", "is_first_order"):
        targets["signals." + name] = getattr(signals, name)
    for name in ("clstub", "raise_exceptions", "set_debug_level", "timeout_occurred", "capture_in_progress",
                 "get_sim_time", "get_analog_signals", "get_digital_signals", "read_digital_signal",
                 "read_analog_signal", "get_hw_info", "get_sim_step", "get_device_features"):
        targets["hil." + name] = getattr(hil, name)
    return {
        "settings": [hil.exceptions_raised(), schematic_editor.model.exceptions_raised(),
                     hil._state["text_mode"] == hil.RM_SYSTEM],
        "impl_is_module": type(signals.impl).__name__ == "module",
        "wrappers": {name: wrappers(value) for name, value in targets.items()},
    }
"""

PROBE = TARGETS + """
import json, os
import matplotlib
import pytest
from korvane.pytest_korvane.deskfeed import KorvaneTestPlugin
from korvane.pytest_korvane.plugin import PytestKorvane


def test_probe(request, test_info):
    config = request.config
    data = {
        "options": {name: config.getoption(name) for name in
                    ("--open-allure", "--msg_proxy_path", "--no-compilation", "--keep-history", "--report-plots")},
        "korvane": type(config._korvane) is PytestKorvane and config.pluginmanager.is_registered(config._korvane),
        "deskfeed": type(config._deskfeed) is KorvaneTestPlugin and config.pluginmanager.is_registered(config._deskfeed),
        "backend": matplotlib.get_backend(),
        "test_info": test_info,
        **instrumented(),
    }
    with open(os.environ["PROBE_OUT"], "w") as out:
        json.dump(data, out)
"""


def probe(tmp_path, *args):
    write(tmp_path, {"test_probe.py": PROBE})
    out = tmp_path / "probe.json"
    result = run_pytest(tmp_path, *args, extra_env={"PROBE_OUT": str(out)})
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(out.read_text())


def test_options_default_and_configuration(tmp_path):
    data = probe(tmp_path)
    assert data["options"] == {"--open-allure": False, "--msg_proxy_path": None, "--no-compilation": False,
                               "--keep-history": False, "--report-plots": "all"}
    assert data["korvane"] and data["deskfeed"]
    assert data["backend"] == "agg"
    assert data["settings"] == [True, True, True]
    assert data["wrappers"] == expected_wrappers(True, True) and data["impl_is_module"]
    assert data["test_info"] == {"test_id": "test_probe", "test_name": "test_probe", "alluredir": None}


STEP = "step_with_alias_decorator"
PLOTS = {
    "capture.get_capture_results": "allure_plot_and_attach_capture_decorator",
    "harmonic.frequency_content": "allure_plot_and_attach_fft_decorator",
    "sources.change_grid": "plot_and_attach_grid_changes",
    "signals.stepinfo": "plot_and_attach_stepinfo",
    "signals.is_step": "allure_plot_and_attach_analysis_decorator",
    "signals.is_constant": "allure_plot_and_attach_analysis_decorator",
    "signals.is_ramp": "allure_plot_and_attach_analysis_decorator",
    "signals.follows_reference": "allure_plot_and_attach_analysis_decorator",
    "signals.is_first_order": "allure_plot_and_attach_analysis_decorator",
}
STEP_ONLY = ["capture.start_capture", "harmonic.thd", "rms.rms", "hil.wait_sec", "schematic.compile", "signals.find"]
UNWRAPPED = ["capture.capture_running", "harmonic.FrequencyContent", "sources.GridChange", "hil.HilError",
             "schematic.raise_exceptions", "schematic.clstub", "hil.clstub", "hil.raise_exceptions",
             "hil.set_debug_level", "hil.timeout_occurred", "hil.capture_in_progress", "hil.get_sim_time",
             "hil.get_analog_signals", "hil.get_digital_signals", "hil.read_digital_signal",
             "hil.read_analog_signal", "hil.get_hw_info", "hil.get_sim_step", "hil.get_device_features"]


def expected_wrappers(capture_plot, other_plots):
    """The wrappers of each target, outermost first."""
    expected = {}
    for name, plot in PLOTS.items():
        plotted = capture_plot if name == "capture.get_capture_results" else other_plots
        expected[name] = [STEP, plot] if plotted else [STEP]
    expected.update({name: [STEP] for name in STEP_ONLY})
    expected.update({name: [] for name in UNWRAPPED})
    return expected


# The instrumentation changes the companion modules for the whole process: one
# interpreter loads them, and each level is applied in a child forked from it,
# so the table costs one interpreter start. The config stands in for pytest's,
# whose parsing of the option is tested in test_plugin.py.
LEVELS = TARGETS + """
import json, os, sys, types
from korvane.pytest_korvane.plugin import PytestKorvane

results = []
for level in json.loads(sys.argv[1]):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            asked = []
            PytestKorvane(types.SimpleNamespace(getoption=lambda name: asked.append(name) or level))
            os.write(write_end, json.dumps(dict(instrumented(), asked=asked)).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    assert os.waitpid(pid, 0)[1] == 0, level
    results.append(json.loads(text))
print(json.dumps(results))
"""


# level, whether capture results are plotted, whether the other results are
PLOTTING_LEVELS = [
    ("all", True, True),
    ("ALL", True, True),
    ("none", False, False),
    ("NoNe", False, False),
    ("no-capture", False, True),
    ("anything else", False, True),
    ("", False, True),
]


def test_instrumentation_by_plotting_level():
    # One test for the whole table: a test per level would start the script
    # again on each xdist worker that runs one.
    levels = [level for level, _, _ in PLOTTING_LEVELS]
    run = subprocess.run([sys.executable, "-c", LEVELS, json.dumps(levels)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    for (level, capture_plot, other_plots), data in zip(PLOTTING_LEVELS, json.loads(run.stdout), strict=True):
        assert data["asked"] == ["--report-plots"], level
        assert data["settings"] == [True, True, True], level
        assert data["wrappers"] == expected_wrappers(capture_plot, other_plots), level
        assert data["impl_is_module"], level


def test_test_info_per_test(tmp_path, recording_generator):
    write(tmp_path, {"test_info_case.py": """
        import json, os, pytest

        @pytest.mark.parametrize("n", [1, 2])
        def test_numbered(test_info, n):
            with open(os.environ["PROBE_OUT"], "a") as out:
                out.write(json.dumps(test_info) + "\\n")
        """})
    out = tmp_path / "info.jsonl"
    # The recording generator spares the run the real report generator.
    result = run_pytest(tmp_path, "--alluredir", "my results", extra_env={"PROBE_OUT": str(out)},
                        path_first=recording_generator[0])
    assert result.returncode == 0, result.stdout + result.stderr
    assert [json.loads(line) for line in out.read_text().splitlines()] == [
        {"test_id": "test_numbered[1]", "test_name": "test_numbered", "alluredir": "my results"},
        {"test_id": "test_numbered[2]", "test_name": "test_numbered", "alluredir": "my results"}]


def test_fixtures_listing(tmp_path):
    # The options' help is tested in test_plugin.py on the plugin's parser.
    fixtures = run_pytest(tmp_path, "--fixtures")
    assert re.search(r"^test_info\b", fixtures.stdout, re.M), fixtures.stdout


def test_runner_file_limits_collection(tmp_path):
    write(tmp_path, {
        "suite/test_executor_tests.py": "def test_runner():\n    pass\n",
        "suite/test_other.py": "def test_other():\n    pass\n",
        "suite/sub/test_sub.py": "def test_sub():\n    pass\n",
        "plain/test_plain.py": "def test_plain():\n    pass\n",
    })
    result = run_pytest(tmp_path, "--collect-only", "-q")
    collected = sorted(line for line in result.stdout.splitlines() if "::" in line)
    assert collected == ["plain/test_plain.py::test_plain", "suite/test_executor_tests.py::test_runner"]


def test_run_without_the_ide_option_is_unchanged(tmp_path):
    write(tmp_path, {"test_plain.py": """
        import pytest

        def test_a():
            assert 1 + 1 == 2

        def test_b():
            assert [1] == [2]

        @pytest.mark.skip
        def test_c():
            pass
        """})
    summary = re.compile(r"(\d+ \w+)(?:, |\s+in )")
    with_plugin = run_pytest(tmp_path)
    without = run_pytest(tmp_path, "-p", "no:korvane")
    assert with_plugin.returncode == without.returncode == 1
    assert summary.findall(with_plugin.stdout.splitlines()[-1]) == summary.findall(without.stdout.splitlines()[-1])
    assert "assert [1] == [2]" in with_plugin.stdout


def test_plain_run_loads_nothing_of_the_hil_side(tmp_path):
    write(tmp_path, {"test_a_blocked.py": """
        import sys

        def test_blocked_matplotlib_is_left_alone(monkeypatch):
            # The off-screen switch waits for matplotlib: a korvane module
            # loaded meanwhile must not take the blocked name for matplotlib.
            monkeypatch.setitem(sys.modules, "matplotlib", None)
            import korvane.types.alias
        """, "test_plain.py": """
        import sys

        HIL_SIDE = ["matplotlib", "pandas", "scipy", "zmq", "korvane.allure_commons", "korvane.api.hil",
                    "korvane.test.capture", "korvane.test.signals", "korvane.pytest_korvane.decorators"]

        def test_nothing_of_the_hil_side_is_loaded(request):
            assert request.config._korvane and request.config._deskfeed
            assert [name for name in HIL_SIDE if name in sys.modules] == []

        def test_failed_comparison_with_a_bool_is_explained_as_usual():
            assert 2 == True

        def test_matplotlib_loaded_later_draws_off_screen():
            import matplotlib
            assert matplotlib.get_backend() == "agg"
        """})
    result = run_pytest(tmp_path, "-v", extra_env={"MPLBACKEND": "svg"})
    assert result.returncode == 1, result.stdout + result.stderr
    outcomes = re.findall(r"::(\w+) (PASSED|FAILED)", result.stdout)
    assert outcomes == [("test_blocked_matplotlib_is_left_alone", "PASSED"),
                        ("test_nothing_of_the_hil_side_is_loaded", "PASSED"),
                        ("test_failed_comparison_with_a_bool_is_explained_as_usual", "FAILED"),
                        ("test_matplotlib_loaded_later_draws_off_screen", "PASSED")], result.stdout
    assert "assert 2 == True" in result.stdout and "INTERNALERROR" not in result.stdout


FIRST_IMPORT = """
{first}
import korvane.api.hil as hil


""" + WRAPPERS + """

def test_first_import_finds_the_functions_wrapped():
    assert wrappers(first) == {expected!r}
    assert wrappers(hil.wait_sec) == ["step_with_alias_decorator"]
    assert hil.exceptions_raised()
"""


@pytest.mark.parametrize("where, first, plot", [
    ("test module", "from korvane.test.signals import is_step as first",
     "allure_plot_and_attach_analysis_decorator"),
    # The capture module imports the HIL module while it loads: the
    # instrumentation waits until the capture module is complete.
    ("test module", "from korvane.test.capture import get_capture_results as first",
     "allure_plot_and_attach_capture_decorator"),
    # A conftest loaded before configuration: the instrumentation is applied at once.
    ("conftest", "from korvane.test.capture import get_capture_results as first",
     "allure_plot_and_attach_capture_decorator"),
], ids=["from-signals", "from-capture", "conftest"])
def test_companion_functions_are_wrapped_before_the_first_import_binds_them(tmp_path, where, first, plot):
    # The test module's first line loads the companion modules and binds one
    # of their functions at once.
    files = {"test_first.py": FIRST_IMPORT.format(first=first, expected=["step_with_alias_decorator", plot])}
    if where == "conftest":
        files["conftest.py"] = "import korvane.test.capture\nimport korvane.test.signals\n"
    write(tmp_path, files)
    result = run_pytest(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------------------
# Commands and files of the report housekeeping


TRIVIAL = {"test_trivial.py": "def test_ok():\n    assert True\n"}


def test_without_alluredir_nothing_is_written_or_run(tmp_path, recording_generator):
    bin_dir, commands = recording_generator
    write(tmp_path, TRIVIAL)
    before = sorted(os.listdir(tmp_path))
    result = run_pytest(tmp_path, "--open-allure", "--keep-history", path_first=bin_dir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert commands() == []
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("alluredir, argument", [
    ("res; touch PWNED", "res; touch PWNED"),
    ("$(touch PWNED) `touch PWNED`'", "$(touch PWNED) `touch PWNED`'"),
    ("--version", "./--version"),
], ids=["semicolon", "substitutions-and-quote", "option-like"])
def test_results_directory_is_one_argument_everywhere(tmp_path, recording_generator, alluredir, argument):
    bin_dir, commands = recording_generator
    write(tmp_path, TRIVIAL)
    result = run_pytest(tmp_path, "--alluredir=" + alluredir, "--open-allure", path_first=bin_dir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert commands() == [["serve", argument], ["generate", argument, "--clean", "-o", "allure-html"]]
    assert not glob.glob(str(tmp_path / "**" / "PWNED"), recursive=True)
    assert not (tmp_path / "PWNED").exists()
    assert glob.glob(str(tmp_path / glob.escape(alluredir) / "*-result.json"))


@pytest.mark.parametrize("alluredir", ["allure-html", "allure-html/res", "./allure-html/../allure-html/res",
                                       "dangling-link"])
@pytest.mark.parametrize("args", [(), ("-n", "2")], ids=["serial", "xdist"])
def test_results_inside_the_report_folder_are_refused_before_the_tests(tmp_path, recording_generator, alluredir,
                                                                      args):
    bin_dir, commands = recording_generator
    write(tmp_path, {"test_writes.py": "def test_writes():\n    open('ran', 'w').close()\n"})
    old_report(tmp_path)
    if alluredir == "dangling-link":
        # A link to a folder of the report that is not there (yet).
        os.symlink("allure-html/r", str(tmp_path / alluredir))
    before = snapshot(tmp_path / "allure-html")
    result = run_pytest(tmp_path, "--alluredir", alluredir, *args, path_first=bin_dir)
    assert result.returncode == 4, result.stdout + result.stderr
    assert ("ERROR: korvane: the results folder '{}' (--alluredir) lies inside the report folder 'allure-html', "
            "which each report replaces; give --alluredir a folder outside it\n".format(alluredir)) in result.stderr
    assert "Traceback" not in result.stdout + result.stderr
    assert not (tmp_path / "ran").exists()
    assert commands() == []
    assert snapshot(tmp_path / "allure-html") == before


def test_report_that_cannot_be_replaced_is_said_and_kept(tmp_path):
    """The run's user may not change the previous report's data folder: the real korvane-allure says so in
    one line (in the summary too), nothing moves and nothing is left beside the report."""
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        pytest.skip("root cannot be held to file permissions without setpriv")
    write(tmp_path, TRIVIAL)
    old_report(tmp_path)
    # korvane-allure as pip installs it, also where this interpreter's environment has no such script.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text("#!{}\nimport sys\nfrom korvane.tools import korvane_allure\n"
                                            "sys.argv = ['korvane-allure'] + sys.argv[1:]\n"
                                            "sys.exit(korvane_allure())\n".format(sys.executable))
    (bin_dir / "korvane-allure").chmod(0o755)
    # A generator that is not to run: the report folder is refused before.
    generator = bin_dir / "generator"
    generator.write_text("#!/bin/sh\necho generator ran >&2\nexit 3\n")
    generator.chmod(0o755)
    (tmp_path / "allure-html" / "data").chmod(0o555)
    before = snapshot(tmp_path / "allure-html")
    prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"] if os.geteuid() == 0 else []
    try:
        result = subprocess.run(prefix + [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--alluredir",
                                          "results"], cwd=str(tmp_path), capture_output=True, text=True, timeout=300,
                                env=pytest_env(bin_dir, {"KORVANE_ALLURE_GENERATOR": str(generator)}))
        assert snapshot(tmp_path / "allure-html") == before
    finally:
        (tmp_path / "allure-html" / "data").chmod(0o755)
    line = ("korvane-allure: the report cannot be replaced, because this user may not change 'allure-html/data'; "
            "the previous report in 'allure-html' is left as it was")
    assert result.returncode == 0, result.stdout + result.stderr
    assert line + "\n" in result.stderr
    summary = result.stdout[result.stdout.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == line.replace("korvane-allure: ", "korvane: ")
    assert sorted(os.listdir(tmp_path)) == ["allure-html", "bin", "open_results.sh", "results", "test_trivial.py"]


def test_collect_only_generates_without_opening(tmp_path, recording_generator):
    bin_dir, commands = recording_generator
    write(tmp_path, TRIVIAL)
    result = run_pytest(tmp_path, "--alluredir", "results", "--open-allure", "--collect-only", path_first=bin_dir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert commands() == [["generate", "results", "--clean", "-o", "allure-html"]]
    assert (tmp_path / "open_results.sh").exists()


# A `generate` that writes a whole report of one test.
WRITES_REPORT = """mkdir -p allure-html/widgets allure-html/data/test-cases
echo '{"uid": "1"}' > allure-html/data/test-cases/1.json
echo '{}' > allure-html/widgets/summary.json"""


# Last run's report, whole: two test cases and the summary written after them.
def old_report(directory):
    cases = directory / "allure-html" / "data" / "test-cases"
    cases.mkdir(parents=True)
    for n in range(2):
        (cases / "{}.json".format(n)).write_text(json.dumps({"uid": str(n)}))
    (directory / "allure-html" / "widgets").mkdir()
    (directory / "allure-html" / "widgets" / "summary.json").write_text("{}")


PREVIOUS_KEPT = "no new report was made, and the previous one in 'allure-html' is left as it was"


# A generator that fails without saying why is said with what the report
# folder holds after it: each line says what is really there.
@pytest.mark.parametrize("generator, note", [
    ("echo generator broke >&2\nexit 7\n",
     "korvane: the report generator ended with exit status 7; " + PREVIOUS_KEPT),
    ("rm -r allure-html\nmkdir -p allure-html/data/test-cases allure-html/widgets\n"
     "echo {} > allure-html/widgets/summary.json\necho Report successfully generated\n",
     "korvane: the report in 'allure-html' holds 0 of the 2 test results in 'results'"),
    ("echo Report successfully generated\n",
     "korvane: the report generator succeeded but wrote no report into 'allure-html'"),
    ("kill -9 $$\n",
     "korvane: the report generator was ended by signal 9 (SIGKILL); " + PREVIOUS_KEPT),
    ("rm -r allure-html\n" + WRITES_REPORT + "\nkill -9 $$\n",
     "korvane: the report generator was ended by signal 9 (SIGKILL); the new report in 'allure-html' was "
     "already in place"),
    ("rm -r allure-html/widgets\nkill -9 $$\n",
     "korvane: the report generator was ended by signal 9 (SIGKILL); the report in 'allure-html' is missing "
     "or incomplete"),
], ids=["exit-status", "tests-lost", "old-report-left", "killed", "killed-after-the-new-report", "killed-half-way"])
def test_failed_report_is_said_and_does_not_change_the_outcome(tmp_path, generator, note):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text("#!/bin/sh\n" + generator)
    (bin_dir / "korvane-allure").chmod(0o755)
    write(tmp_path, {"test_two.py": "def test_ok():\n    pass\n\ndef test_bad():\n    assert False\n"})
    old_report(tmp_path)
    result = run_pytest(tmp_path, "--alluredir", "results", path_first=bin_dir)
    assert result.returncode == 1
    assert note + "\n" in result.stderr
    summary = result.stdout[result.stdout.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == note
    assert re.search(r"1 failed, 1 passed", summary[-1]), result.stdout


# A failing korvane-allure says why in a line of its own; that reason is the run's note, also when the
# command's last line has no line break.
@pytest.mark.parametrize("ending", ["\\n", ""], ids=["ended", "unended"])
def test_reason_of_a_failing_command_is_the_note(tmp_path, ending):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text(
        "#!/bin/sh\necho Generating >&2\nprintf 'korvane-allure: results is not a folder{}' >&2\nexit 1\n"
        .format(ending))
    (bin_dir / "korvane-allure").chmod(0o755)
    write(tmp_path, TRIVIAL)
    result = run_pytest(tmp_path, "--alluredir", "results", path_first=bin_dir)
    assert "Generating\nkorvane-allure: results is not a folder\n" in result.stderr, result.stderr
    summary = result.stdout[result.stdout.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == "korvane: results is not a folder", result.stdout


def test_generator_output_is_below_the_progress_line(tmp_path):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text("#!/bin/sh\necho Report successfully generated to allure-html\n")
    (bin_dir / "korvane-allure").chmod(0o755)
    write(tmp_path, {"test_two.py": "def test_ok():\n    pass\n\ndef test_bad():\n    assert False\n"})
    result = run_pytest(tmp_path, "--alluredir", "results", path_first=bin_dir)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    at = lines.index("Report successfully generated to allure-html")
    assert re.fullmatch(r"test_two\.py \.F +\[100%\]", lines[at - 1]), result.stdout


# A `korvane-allure` whose `serve` runs until Ctrl+C, as the report server
# does, and whose every command is recorded.
SERVING_GENERATOR = """#!{python}
import json, sys, time
with open({log!r}, "a") as out:
    out.write(json.dumps(sys.argv[1:]) + "\\n")
if sys.argv[1] == "serve":
    try:
        print("Server started. Press <Ctrl+C> to exit", flush=True)
        open({serving!r}, "w").close()
        while True:
            time.sleep(0.05)
    except KeyboardInterrupt:
        sys.exit(130)
"""

CTRL_C_SUITE = {"test_served.py": """
    import korvane.api.hil as hil
    import korvane.test.capture as capture
    import korvane.test.signals as signals


    def test_draws_a_figure():
        hil.load_model(seed=1)
        hil.start_simulation()
        capture.start_capture(0.1, 10000, ["Vin", "Vout"])
        hil.wait_sec(0.02)
        hil.set_source_constant_value("Vin", 5.0)
        frame = capture.get_capture_results()
        hil.stop_simulation()
        assert signals.is_step(frame["Vout"], (-0.1, 0.1), (4.8, 5.2), (0.02, 0.08))


    def test_fails():
        assert False
    """}


def test_ctrl_c_while_the_report_is_served_stops_the_server_only(tmp_path):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log, serving = tmp_path / "commands.log", tmp_path / "serving"
    (bin_dir / "korvane-allure").write_text(SERVING_GENERATOR.format(python=sys.executable, log=str(log),
                                                                     serving=str(serving)))
    (bin_dir / "korvane-allure").chmod(0o755)
    write(tmp_path, CTRL_C_SUITE)
    with open(tmp_path / "out.txt", "w+") as out:
        # A process group of its own, as a terminal's foreground job.
        run = subprocess.Popen([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--alluredir", "results",
                                "--open-allure"], cwd=str(tmp_path), env=pytest_env(bin_dir), stdout=out,
                               stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 240
            while not serving.exists() and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            assert serving.exists(), "the opener never served"
            os.killpg(run.pid, signal.SIGINT)            # Ctrl+C at the terminal
            status = run.wait(timeout=120)
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        out.seek(0)
        output = out.read()
    assert status == 1, output
    assert [json.loads(line) for line in log.read_text().splitlines()] == [
        ["serve", "results"], ["generate", "results", "--clean", "-o", "allure-html"]]
    for word in ("Traceback", "KeyboardInterrupt", "PluggyTeardownRaisedWarning"):
        assert word not in output, output
    assert re.search(r"1 failed, 1 passed", output.splitlines()[-1]), output


# ---------------------------------------------------------------------------
# End to end with the real report generator


HIL_SUITE = {
    "pytest.ini": """
        [pytest]
        enable_assertion_pass_hook = true
        """,
    "test_hil.py": """
        import pytest
        import korvane.api.hil as hil
        import korvane.test.capture as capture
        import korvane.test.harmonic as harmonic
        import korvane.test.signals as signals
        import korvane.test.sources as sources


        def rc_step_capture():
            hil.load_model(seed=1)
            hil.start_simulation()
            capture.start_capture(0.1, 10000, ["Vin", "Vout"])
            hil.wait_sec(0.02)
            hil.set_source_constant_value("Vin", 5.0)
            frame = capture.get_capture_results()
            hil.stop_simulation()
            return frame


        def test_rc_output_steps():
            frame = rc_step_capture()
            result = signals.is_step(frame["Vout"], (-0.1, 0.1), (4.8, 5.2), (0.02, 0.08))
            assert result == True, result.msg


        def test_rc_output_steps_too_slowly():
            frame = rc_step_capture()
            result = signals.is_step(frame["Vout"], (-0.1, 0.1), (4.8, 5.2), (0.02, 0.022))
            assert result == True


        def test_grid_change_spectrum():
            hil.load_model()
            hil.start_simulation()
            sources.change_grid(rms=120.0, frequency=60.0)
            capture.start_capture(0.1, 20000, ["Va"])
            frame = capture.get_capture_results()
            content = harmonic.frequency_content(frame["Va"], fundamental=60.0)
            assert harmonic.thd(frame["Va"], fundamental=60.0) < 0.01
            hil.stop_simulation()


        def test_needs_hardware():
            pytest.skip("no hardware on this bench")
        """,
}


def results_by_name(directory):
    results = {}
    for path in glob.glob(os.path.join(str(directory), "*-result.json")):
        with open(path) as handle:
            result = json.load(handle)
        results[result["name"]] = result
    return results


def all_steps(steps):
    for step in steps:
        yield step
        yield from all_steps(step.get("steps", []))


@pytest.fixture(scope="module")
def hil_run(tmp_path_factory):
    """Two runs of the HIL suite with --alluredir holding a blank: the first serial, the second
    distributed over two xdist workers and with --keep-history. `korvane-allure` on PATH is the
    real one behind a wrapper that counts its runs."""
    directory = tmp_path_factory.mktemp("hil run")
    write(directory, HIL_SUITE)
    bin_dir = tmp_path_factory.mktemp("counting bin")
    counted = bin_dir / "runs.log"
    (bin_dir / "korvane-allure").write_text('#!/bin/sh\necho "$*" >> "{}"\nexec "{}" "$@"\n'.format(
        counted, os.path.join(VENV_BIN, "korvane-allure")))
    (bin_dir / "korvane-allure").chmod(0o755)
    first = run_pytest(directory, "--alluredir", "allure results", path_first=bin_dir)
    with open(directory / "allure-html" / "widgets" / "summary.json") as handle:
        first_summary = json.load(handle)
    first_results = results_by_name(directory / "allure results")
    opener = (directory / "open_allure results.sh").read_bytes()
    first_runs = counted.read_text().splitlines()
    second = run_pytest(directory, "--alluredir", "allure results", "--keep-history", "-n", "2",
                        path_first=bin_dir)
    return types_namespace(directory=directory, first=first, second=second, summary=first_summary,
                           results=first_results, opener=opener, first_runs=first_runs,
                           second_runs=counted.read_text().splitlines()[len(first_runs):])


def types_namespace(**kwargs):
    import types
    return types.SimpleNamespace(**kwargs)


@pytest.mark.report_generator
def test_hil_suite_statuses_and_report_summary(hil_run):
    assert hil_run.first.returncode == 1, hil_run.first.stdout + hil_run.first.stderr
    assert "2 passed, 1 failed, 1 skipped" in hil_run.first.stdout.splitlines()[-1] or \
        "1 failed, 2 passed, 1 skipped" in hil_run.first.stdout.splitlines()[-1]
    statuses = {name: result["status"] for name, result in hil_run.results.items()}
    assert statuses == {"test_rc_output_steps": "passed", "test_rc_output_steps_too_slowly": "failed",
                        "test_grid_change_spectrum": "passed", "test_needs_hardware": "skipped"}
    assert hil_run.summary["statistic"] == {"failed": 1, "broken": 0, "skipped": 1, "passed": 2,
                                            "unknown": 0, "total": 4}
    assert (hil_run.directory / "allure-html" / "index.html").exists()


@pytest.mark.report_generator
def test_failed_verdict_is_explained_in_the_report(hil_run):
    message = hil_run.results["test_rc_output_steps_too_slowly"]["statusDetails"]["message"]
    lines = [line.strip() for line in message.splitlines()]
    assert lines[0] == "AssertionError: assert Analysis result for"
    assert re.fullmatch(r"'is_step signal=Vout from_value=\(-0\.1, 0\.1\) .*'", lines[1])
    assert lines[2] == "is False, expected True."


@pytest.mark.report_generator
def test_passing_assertions_and_hil_calls_are_steps(hil_run):
    steps = hil_run.results["test_rc_output_steps"]["steps"]
    titles = [step["name"] for step in steps]
    assert titles[:6] == ["load_model(seed=1)", "start_simulation()",
                          "start_capture(duration=0.1, rate=10000, signals=['Vin', 'Vout'])",
                          "wait_sec(seconds=0.02)", "set_source_constant_value(name='Vin', value=5.0)",
                          "get_capture_results()"]
    passed = [step for step in steps if step["name"].startswith("[Assertion Passed] ")]
    assert [step["name"] for step in passed] == ["[Assertion Passed] result == True"]
    inner = passed[0]["steps"]
    assert len(inner) == 1 and inner[0]["name"].startswith("[Assertion Details] ")
    spectrum = hil_run.results["test_grid_change_spectrum"]["steps"]
    assert [s["name"] for s in spectrum if s["name"].startswith("[Assertion Passed]")] == [
        "[Assertion Passed] harmonic.thd(frame[\"Va\"], fundamental=60.0) < 0.01"]
    change = [s for s in spectrum if s["name"].startswith("change_grid(")][0]
    assert change["name"] == "change_grid(rms=120.0, frequency=60.0)"
    assert [s["name"].split("(")[0] for s in change["steps"]] == [
        "get_source_settings", "set_source_sine_waveform", "get_source_settings"]


@pytest.mark.report_generator
def test_figures_are_png_attachments(hil_run):
    def attachments(result):
        return [a for step in all_steps(result["steps"]) for a in step.get("attachments", [])] + \
            result.get("attachments", [])

    directory = hil_run.directory / "allure results"
    for name, count in [("test_rc_output_steps", 3), ("test_rc_output_steps_too_slowly", 3),
                        ("test_grid_change_spectrum", 3)]:
        found = attachments(hil_run.results[name])
        assert len(found) == count, (name, found)
        for attachment in found:
            assert attachment["type"] == "image/png"
            assert (directory / attachment["source"]).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    capture_step = [s for s in hil_run.results["test_rc_output_steps"]["steps"]
                    if s["name"] == "get_capture_results()"][0]
    assert [a["name"] for a in capture_step["attachments"]] == ["Vin", "Vout"]


@pytest.mark.report_generator
def test_opener_script_bytes_are_the_template(hil_run):
    from korvane.pytest_korvane import plugin
    assert hil_run.opener == plugin.open_report_template_linux.format("'allure results'").encode()


@pytest.mark.report_generator
def test_distributed_run_makes_one_report_with_one_trend_entry(hil_run):
    second = hil_run.second
    assert second.returncode == 1, second.stdout + second.stderr
    assert "2 workers [4 items]" in second.stdout
    assert re.search(r"1 failed, 2 passed, 1 skipped", second.stdout.splitlines()[-1]), second.stdout
    # One generator run per session, by the process that owns it, after the tests.
    generate = "generate allure results --clean -o allure-html"
    assert hil_run.first_runs == [generate] and hil_run.second_runs == [generate]
    assert " korvane: Allure report " not in second.stdout
    report = hil_run.directory / "allure-html"
    with open(report / "widgets" / "summary.json") as handle:
        assert json.load(handle)["statistic"] == hil_run.summary["statistic"]
    # The results of both sessions, each test once per session (the report
    # shows the earlier one as a retry).
    names = []
    for path in glob.glob(str(report / "data" / "test-cases" / "*.json")):
        with open(path) as handle:
            names.append(json.load(handle)["name"])
    assert sorted(names) == sorted(list(hil_run.results) * 2)
    with open(report / "widgets" / "history-trend.json") as handle:
        trend = json.load(handle)
    assert len(trend) == 2                     # this session and the one before
    assert all(entry["data"]["total"] == 4 for entry in trend)


# ---------------------------------------------------------------------------
# The korvane-allure command


@pytest.mark.report_generator
def test_korvane_allure_hands_its_arguments_over(tmp_path):
    log = tmp_path / "args.json"
    fake = tmp_path / "allure"
    fake.write_text("#!/bin/sh\nexec {} -c 'import json, os, sys; json.dump([sys.argv[1:], "
                    "os.environ.get(\"ALLURE_NO_ANALYTICS\")], open(\"{}\", \"w\")); sys.exit(3)' \"$@\"\n"
                    .format(sys.executable, log))
    fake.chmod(0o755)
    env = dict(os.environ, KORVANE_ALLURE_GENERATOR=str(fake))
    env.pop("ALLURE_NO_ANALYTICS", None)
    (tmp_path / "my res; x").mkdir()
    (tmp_path / "my res; x" / "a-result.json").write_text("{}")
    result = subprocess.run([os.path.join(VENV_BIN, "korvane-allure"), "generate", "my res; x", "--clean"],
                            cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 3
    # With --clean the report is written beside its folder (here the default
    # "allure-report") and moved into place only when it is whole.
    assert json.loads(log.read_text()) == [["generate", "my res; x", "--clean", "-o",
                                            os.path.join(os.path.realpath(str(tmp_path)), ".allure-report.korvane-new")],
                                           "true"]
    assert result.stderr == ("korvane-allure: the report generator ended with exit status 3; the report is "
                             "missing or incomplete\n")


# korvane-allure as a pip-installed korvane runs it: nothing of korvane's checkout to be found.
INSTALLED_KORVANE_ALLURE = """
import sys, korvane
korvane.__file__ = '/nonexistent/site-packages/korvane/__init__.py'
from korvane.tools import korvane_allure
sys.argv = ['korvane-allure'] + sys.argv[1:]
sys.exit(korvane_allure())
"""


@pytest.mark.parametrize("generator, message", [
    # The generator's own success message for a report without the tests:
    # one whole test case, one empty file.
    ("mkdir -p out/data/test-cases out/widgets\necho '{\"uid\": \"1\"}' > out/data/test-cases/1.json\n"
     ": > out/data/test-cases/2.json\necho '{}' > out/widgets/summary.json\n",
     "korvane-allure: the report in 'out' holds 1 of the 2 test results in 'my res'\n"),
    # ... and for no report at all, last run's whole report still in place.
    ("", "korvane-allure: the report generator succeeded but wrote no report into 'out'\n"),
], ids=["tests-lost", "old-report-left"])
def test_korvane_allure_does_not_pass_on_a_report_it_did_not_write(tmp_path, generator, message):
    fake = tmp_path / "allure"
    fake.write_text("#!/bin/sh\n" + generator + "echo Report successfully generated to out\n")
    fake.chmod(0o755)
    for name in ("a", "b"):
        (tmp_path / "my res").mkdir(exist_ok=True)
        (tmp_path / "my res" / (name + "-result.json")).write_text("{}")
    for name in ("1", "2"):
        (tmp_path / "out" / "data" / "test-cases").mkdir(parents=True, exist_ok=True)
        (tmp_path / "out" / "data" / "test-cases" / (name + ".json")).write_text('{"uid": "old"}')
    (tmp_path / "out" / "widgets").mkdir()
    (tmp_path / "out" / "widgets" / "summary.json").write_text("{}")
    os.utime(tmp_path / "out" / "widgets" / "summary.json", (1e9, 1e9))
    env = dict(os.environ, KORVANE_ALLURE_GENERATOR=str(fake))
    result = subprocess.run([sys.executable, "-c", INSTALLED_KORVANE_ALLURE, "generate", "my res", "-o", "out"],
                            cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stdout == "Report successfully generated to out\n"
    assert result.stderr == message


def test_generator_ended_by_a_signal_is_said_in_both_places(tmp_path):
    # The real korvane-allure runs a generator that is killed; the run that
    # started korvane-allure hears of the same signal.
    fake = tmp_path / "allure"
    fake.write_text("#!/bin/sh\nkill -9 $$\n")
    fake.chmod(0o755)
    # korvane-allure as pip installs it, also where this interpreter's
    # environment has no such script (the sanitizer's).
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text("#!" + sys.executable + "\n" + INSTALLED_KORVANE_ALLURE)
    (bin_dir / "korvane-allure").chmod(0o755)
    write(tmp_path, TRIVIAL)
    result = run_pytest(tmp_path, "--alluredir", "results", path_first=bin_dir,
                        extra_env={"KORVANE_ALLURE_GENERATOR": str(fake)})
    assert result.returncode == 0, result.stdout + result.stderr
    tail = "was ended by signal 9 (SIGKILL); the report is missing or incomplete\n"
    assert "korvane-allure: the report generator " + tail in result.stderr
    assert "korvane: the report generator " + tail in result.stderr
    assert "exit status" not in result.stderr


@pytest.mark.parametrize("make, what", [
    (lambda path: None, "does not exist"),
    (lambda path: path.write_text("#!/bin/sh\n"), "is not an executable file"),
], ids=["missing", "not-executable"])
def test_generator_variable_naming_no_generator_is_refused(tmp_path, make, what):
    # Another generator is at hand on PATH: it is not used in place of the one named.
    on_path = tmp_path / "bin"
    on_path.mkdir()
    ran = tmp_path / "ran"
    (on_path / "allure").write_text("#!/bin/sh\ntouch {}\n".format(ran))
    (on_path / "allure").chmod(0o755)
    named = tmp_path / "gone" / "allure"
    named.parent.mkdir()
    make(named)
    env = dict(os.environ, KORVANE_ALLURE_GENERATOR=str(named), PATH=str(on_path))
    result = subprocess.run([sys.executable, "-c", INSTALLED_KORVANE_ALLURE, "generate", "res", "-o", "out"],
                            cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == ("korvane-allure: KORVANE_ALLURE_GENERATOR names '{}', which {}; set it to the path "
                             "of the generator's `allure` script, or unset it\n".format(named, what))
    assert not ran.exists()


RESULT = {"uuid": "6f1c1c1e-0000-4000-8000-000000000001", "historyId": "h1", "name": "test_one",
          "fullName": "test_x#test_one", "status": "passed", "stage": "finished", "start": 1, "stop": 2,
          "labels": [{"name": "suite", "value": "test_x"}]}


NETWORK_SETTINGS = {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                    "http_proxy", "https_proxy", "no_proxy"}


@pytest.mark.report_generator
def test_korvane_allure_hint_works_when_followed_in_a_fresh_project(tmp_path):
    project = tmp_path / "my project"
    (project / "tests" / "my results").mkdir(parents=True)
    (project / "tests" / "my results" / "1-result.json").write_text(json.dumps(RESULT))
    path = os.pathsep.join(os.path.dirname(shutil.which(tool)) for tool in ("npm", "java"))
    env = {"PATH": path, "HOME": os.environ.get("HOME", "/"), "ALLURE_NO_ANALYTICS": "true"}
    # The machine's own network settings stay: without its certificates npm
    # retries the registry for a minute before it falls back on its cache.
    env.update({name: value for name, value in os.environ.items() if name in NETWORK_SETTINGS})

    def korvane_allure(*args, cwd, **extra):
        return subprocess.run([sys.executable, "-c", INSTALLED_KORVANE_ALLURE, *args], cwd=str(cwd),
                              env=dict(env, **extra), capture_output=True, text=True, timeout=300)

    missing = korvane_allure("generate", "my results", cwd=project / "tests")
    assert missing.returncode == 1
    [hint] = missing.stderr.splitlines()
    assert "Java" in hint
    command = re.search(r"in the project folder run `([^`]+)`", hint).group(1)
    installed = subprocess.run(command, shell=True, cwd=str(project), env=env, capture_output=True,
                               text=True, timeout=600)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    # Found from a subfolder of the project; and npm's own launcher, which
    # splits arguments at blanks, is not what runs the generator.
    launcher = project / "tools" / "node_modules" / ".bin" / "allure"
    for extra in ({}, {"KORVANE_ALLURE_GENERATOR": str(launcher)}):
        generated = korvane_allure("generate", "my results", "--clean", "-o", "allure-html",
                                   cwd=project / "tests", **extra)
        assert generated.returncode == 0, generated.stdout + generated.stderr
        cases = glob.glob(str(project / "tests" / "allure-html" / "data" / "test-cases" / "*.json"))
        assert len(cases) == 1, generated.stdout + generated.stderr


@pytest.mark.report_generator
def test_korvane_allure_serves_the_report_on_loopback(hil_run):
    env = dict(os.environ, PATH=os.pathsep.join([VENV_BIN, os.environ.get("PATH", "")]))
    server = subprocess.Popen([os.path.join(VENV_BIN, "korvane-allure"), "serve", "allure results"],
                              cwd=str(hil_run.directory), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, start_new_session=True)
    watchdog = threading.Timer(120, os.killpg, (server.pid, signal.SIGTERM))
    watchdog.start()
    try:
        url = None
        for line in server.stdout:
            found = re.search(r"Server started at <(http://127\.0\.0\.1:\d+)/?>", line)
            if found:
                url = found.group(1)
                break
        assert url, "the report server did not start"
        no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with no_proxy.open(url + "/index.html", timeout=30) as response:
            assert response.status == 200
            assert b"<html" in response.read().lower()
    finally:
        watchdog.cancel()
        os.killpg(server.pid, signal.SIGTERM)
        server.wait(timeout=30)


# ---------------------------------------------------------------------------
# However a run ends: what korvane started ends with it, an interruption is
# said, and Ctrl+C after the loop ends the run as an interrupted one.
#
# Each run is a session of its own, as a terminal's job or a CI job is; a
# "Ctrl+C" is SIGINT to its whole process group, as a terminal sends it.

def session_processes(session):
    """The processes of the session `session` but its leader, as (pid, command line)."""
    import psutil
    found = []
    for process in psutil.process_iter(["pid", "cmdline"]):
        try:
            if os.getsid(process.info["pid"]) == session and process.info["pid"] != session:
                found.append((process.info["pid"], " ".join(process.info["cmdline"] or [])))
        except (ProcessLookupError, PermissionError):
            continue
    return found


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


class SessionRun(object):
    """pytest in a session of its own in `directory`, its output (stdout and stderr) in one file."""

    def __init__(self, directory, *args, path_first=None, extra_env=None, executable=None):
        self.out = open(directory / "out.txt", "w+")
        self.process = subprocess.Popen([executable or sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                                         *args], cwd=str(directory), env=pytest_env(path_first, extra_env),
                                        stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)

    def signal_group(self, number):
        os.killpg(self.process.pid, number)

    def signal_pytest(self, number):
        os.kill(self.process.pid, number)

    def wait(self, timeout=120):
        return self.process.wait(timeout=timeout)

    def output(self):
        self.out.seek(0)
        return self.out.read()

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        leftovers = session_processes(self.process.pid)
        for pid, _ in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.out.close()


@pytest.fixture
def session_run(tmp_path):
    runs = []

    def start(*args, **kwargs):
        runs.append(SessionRun(tmp_path, *args, **kwargs))
        return runs[-1]

    yield start
    for run in runs:
        run.close()


# The run starts korvane-allure with its ending signals blocked, and korvane-allure takes them once it holds
# them. The stand-in holds them from its start: its shell body, and what that starts, get them as they come.
STAND_IN_LAUNCHER = """#!{python}
import os, signal, sys
signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP}})
os.execv("/bin/sh", ["/bin/sh", {body!r}] + sys.argv[1:])
"""


def stand_in_generator(directory, serve="exit 0", generate="echo Report successfully generated to allure-html"):
    """A `korvane-allure` in directory/fakebin: `serve` and `generate` are the shell bodies for those commands;
    every command line is recorded in directory/commands.log."""
    bin_dir = directory / "fakebin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    body = bin_dir / "korvane-allure.sh"
    body.write_text('echo "$*" >> "{log}"\ncase "$1" in\nserve)\n{serve}\n;;\ngenerate)\n{generate}\n'
                    ';;\nesac\n'.format(log=directory / "commands.log", serve=serve, generate=generate))
    script = bin_dir / "korvane-allure"
    script.write_text(STAND_IN_LAUNCHER.format(python=sys.executable, body=str(body)))
    script.chmod(0o755)
    return bin_dir


def recorded_commands(directory):
    log = directory / "commands.log"
    return log.read_text().splitlines() if log.exists() else []


# A test that makes the figure pool start (it draws a figure), then one that
# says it has started and waits.
POOL_SUITE = {"test_pool.py": CTRL_C_SUITE["test_served.py"].replace("def test_fails():\n        assert False", """def test_waits():
        import os, time
        open(os.environ["STARTED"], "w").close()
        if os.environ.get("WAIT") == "1":
            time.sleep(120)""")}


def pool_can_start():
    return len(os.sched_getaffinity(0)) >= 2


def pool_files(temporary, pids):
    """The figure pools' files of the processes `pids`: their multiprocessing folders in `temporary` and their
    semaphores in shared memory."""
    return [path for pid in pids for path in glob.glob(str(temporary / "pymp-korvane{}-*".format(pid))) +
            glob.glob("/dev/shm/sem.mp-korvane{}-*".format(pid))]


@pytest.fixture
def temporary():
    """A temporary folder for a run: short, as the path of the fork server's socket in it must be."""
    folder = tempfile.mkdtemp(prefix="kv", dir="/tmp")
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


def pool_run(tmp_path, session_run, temporary, wait="1"):
    """A run of POOL_SUITE in the temporary folder `temporary`, once its second test has begun and its figure
    pool runs."""
    bin_dir = stand_in_generator(tmp_path)
    write(tmp_path, POOL_SUITE)
    started = tmp_path / "started"
    with contextlib.suppress(FileNotFoundError):
        started.unlink()
    run = session_run("--alluredir", "results", path_first=bin_dir,
                      extra_env={"STARTED": str(started), "WAIT": wait, "TMPDIR": str(temporary)})
    wait_for(lambda: started.exists() or run.process.poll() is not None, 240, "the second test")
    if wait == "1":
        wait_for(lambda: len(session_processes(run.process.pid)) >= 3, 60, "the figure pool's processes")
    return run


ENDINGS = {"normal": None, "ctrl-c": (signal.SIGINT, True), "sigterm": (signal.SIGTERM, False),
           "sighup": (signal.SIGHUP, False), "sigkill": (signal.SIGKILL, False),
           "sigterm-to-the-job": (signal.SIGTERM, True), "sighup-to-the-job": (signal.SIGHUP, True)}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_nothing_korvane_started_outlives_the_run(tmp_path, session_run, temporary, ending):
    """However the run ends, nothing of the figure pool runs on; short of SIGKILL, neither its folder nor
    its semaphores are left (a CI job's time limit and a closed terminal signal the whole job)."""
    if not pool_can_start():
        pytest.skip("one core: the figures are drawn without worker processes")
    run = pool_run(tmp_path, session_run, temporary, wait="0" if ending == "normal" else "1")
    pids = [run.process.pid] + [pid for pid, _ in session_processes(run.process.pid)]
    if ENDINGS[ending]:
        number, to_the_job = ENDINGS[ending]
        (run.signal_group if to_the_job else run.signal_pytest)(number)
    status = run.wait()
    assert status == (0 if ending == "normal" else 2 if ending == "ctrl-c" else -ENDINGS[ending][0]), run.output()
    try:
        wait_for(lambda: not session_processes(run.process.pid), 10, "the run's processes to end")
    except AssertionError:
        pytest.fail("left running after the run: {}".format(session_processes(run.process.pid)))
    if ending != "sigkill":
        wait_for(lambda: not pool_files(temporary, pids) and not os.listdir(temporary), 10,
                 "the pool's files to be removed")


def test_what_a_killed_run_left_of_its_pool_is_removed_by_the_next(tmp_path, session_run, temporary):
    if not pool_can_start():
        pytest.skip("one core: the figures are drawn without worker processes")
    first = pool_run(tmp_path, session_run, temporary)
    pids = [first.process.pid] + [pid for pid, _ in session_processes(first.process.pid)]
    first.signal_group(signal.SIGKILL)
    first.wait()
    assert pool_files(temporary, pids)
    second = pool_run(tmp_path, session_run, temporary)
    assert not pool_files(temporary, pids)
    second.signal_pytest(signal.SIGTERM)
    second.wait()


def test_killed_run_takes_the_served_report_along(tmp_path, session_run):
    """SIGKILL of pytest while the real `korvane-allure serve` runs under the opener's shell: nothing
    passes the end on, and yet the command and its server end within seconds."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    command = bin_dir / "korvane-allure"
    command.write_text("#!/bin/sh\nexec {} -c 'import sys\nfrom korvane.tools import korvane_allure\n"
                       "sys.argv[0] = \"korvane-allure\"\nsys.exit(korvane_allure())' \"$@\"\n"
                       .format(sys.executable))
    serving = tmp_path / "serving"
    server = tmp_path / "server"
    server.write_text('#!/bin/sh\ntouch "{}"\nexec sleep 120\n'.format(serving))
    for script in (command, server):
        script.chmod(0o755)
    write(tmp_path, TRIVIAL)
    run = session_run("--alluredir", "results", "--open-allure", path_first=bin_dir,
                      extra_env={"KORVANE_ALLURE_GENERATOR": str(server)})
    wait_for(lambda: serving.exists() or run.process.poll() is not None, 120, "the report to be served")
    run.signal_pytest(signal.SIGKILL)
    assert run.wait() == -signal.SIGKILL, run.output()
    try:
        wait_for(lambda: not session_processes(run.process.pid), 10, "the opener's processes to end")
    except AssertionError:
        pytest.fail("left running after the run: {}".format(session_processes(run.process.pid)))


# A `korvane-allure generate` that runs until it is signalled, with a child of
# its own as the Java generator is; it says when both run.
SLOW_GENERATE = """trap 'kill $!; echo "korvane-allure: the report generator was interrupted" >&2; exit 130' INT
trap 'kill $!; exit 143' TERM
sleep 120 &
echo $! > "{child}"
touch "{generating}"
wait
"""


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["sigterm", "sighup"])
def test_signal_while_generating_ends_the_generator_and_then_the_run(tmp_path, session_run, number):
    generating, child = tmp_path / "generating", tmp_path / "child.pid"
    bin_dir = stand_in_generator(tmp_path, generate=SLOW_GENERATE.format(child=child, generating=generating))
    write(tmp_path, TRIVIAL)
    run = session_run("--alluredir", "results", path_first=bin_dir)
    wait_for(lambda: generating.exists() or run.process.poll() is not None, 120, "the generator")
    run.signal_pytest(number)                     # kill <pid>: pytest alone
    assert run.wait() == -number, run.output()
    try:
        wait_for(lambda: not session_processes(run.process.pid), 10, "the generator's processes to end")
    except AssertionError:
        pytest.fail("left running after the run: {}".format(session_processes(run.process.pid)))


def test_wait_for_a_generation_slow_to_end_is_said_once(tmp_path, session_run):
    """A generation that ignores the run's SIGTERM for a few seconds is waited for, and the wait is said as it
    begins, once; one that ends at once (the test above) adds no line."""
    generating = tmp_path / "generating"
    bin_dir = stand_in_generator(tmp_path, generate="trap '' TERM\ntouch '{}'\nsleep 4".format(generating))
    write(tmp_path, TRIVIAL)
    run = session_run("--alluredir", "results", path_first=bin_dir)
    wait_for(lambda: generating.exists() or run.process.poll() is not None, 120, "the generator")
    run.signal_pytest(signal.SIGTERM)
    assert run.wait() == -signal.SIGTERM, run.output()
    # About 9 s of the 10 are left; a busy machine may have taken one more.
    said = re.findall(r"^korvane: waiting up to (\d+) s for korvane-allure to end, before it is killed$",
                      run.output(), re.MULTILINE)
    assert said in (["9"], ["8"]), run.output()


def interrupted_statuses(results):
    return sorted((result["name"], result["status"], (result.get("statusDetails") or {}).get("message"))
                  for result in results_by_name(results).values())


INTERRUPTED_MESSAGE = "The test run was interrupted (KeyboardInterrupt) while this test ran; it did not finish"

# Eight tests; those listed in WAIT_IN say they have started and wait. Under xdist's load scheduling two
# waiting tests may queue on one worker, the second starting only once the first has slept its time out:
# with --dist loadgroup each half goes to a worker of its own.
EIGHT = {"test_eight.py": """
    import os, time
    import pytest

    @pytest.mark.parametrize("n", [pytest.param(n, marks=pytest.mark.xdist_group(str(n // 4))) for n in range(8)])
    def test_n(n):
        if str(n) in os.environ["WAIT_IN"].split():
            open(os.path.join(os.environ["STARTED"], str(n)), "w").close()
            time.sleep(120)
    """}


@pytest.mark.parametrize("args, waiting", [((), "3"), (("-n", "2", "--dist", "loadgroup"), "3 7")],
                         ids=["serial", "xdist"])
def test_ctrl_c_during_the_tests_is_said_and_the_report_is_not_opened(tmp_path, session_run, args, waiting):
    bin_dir = stand_in_generator(tmp_path, serve="sleep 120")
    write(tmp_path, EIGHT)
    started = tmp_path / "started"
    started.mkdir()
    run = session_run("--alluredir", "results", "--open-allure", "-p", "no:randomly", *args, path_first=bin_dir,
                      extra_env={"STARTED": str(started), "WAIT_IN": waiting})
    wait_for(lambda: sorted(os.listdir(started)) == waiting.split() or run.process.poll() is not None, 240,
             "the waiting tests")
    run.signal_group(signal.SIGINT)
    status = run.wait()
    output = run.output()
    assert status == 2, output
    assert recorded_commands(tmp_path) == ["generate results --clean -o allure-html"]
    summary = output[output.index(" korvane: Allure report "):].splitlines()
    assert summary[1:3] == [
        "korvane: the test run was interrupted; the report holds only the tests that ran, and a test that was "
        "interrupted is shown as broken",
        "korvane: the report was not opened, since the test run was interrupted"], output
    statuses = interrupted_statuses(tmp_path / "results")
    broken = [("test_n[{}]".format(n), "broken", INTERRUPTED_MESSAGE) for n in waiting.split()]
    assert [entry for entry in statuses if entry[1] != "passed"] == broken, output
    passed = len([entry for entry in statuses if entry[1] == "passed"])
    assert re.search(r"\b{} passed".format(passed), output.splitlines()[-1]), output
    for word in ("Traceback", "PluggyTeardownRaisedWarning"):
        assert word not in output, output


# A report server that, as korvane-allure's does, ends on Ctrl+C or Ctrl+\; it says it serves only once it
# takes them, so that each key meets what it is meant for however slow the machine is.
SERVES_UNTIL_A_KEY = """trap 'exit 130' INT
trap 'exit 131' QUIT
touch "{serving}"
while :; do sleep 0.05; done"""


@pytest.mark.parametrize("key", [signal.SIGINT, signal.SIGQUIT], ids=["ctrl-c", "ctrl-backslash"])
def test_key_that_stops_the_server_and_ctrl_c_while_generating_end_as_an_interrupted_run(tmp_path, session_run,
                                                                                       key):
    if not pool_can_start():
        pytest.skip("one core: the figures are drawn without worker processes")
    serving, generating, child = tmp_path / "serving", tmp_path / "generating", tmp_path / "child.pid"
    bin_dir = stand_in_generator(tmp_path, serve=SERVES_UNTIL_A_KEY.format(serving=serving),
                                 generate=SLOW_GENERATE.format(child=child, generating=generating))
    write(tmp_path, POOL_SUITE)
    old_report(tmp_path)
    before = snapshot(tmp_path / "allure-html")
    run = session_run("--alluredir", "results", "--open-allure", path_first=bin_dir,
                      extra_env={"STARTED": str(tmp_path / "started")})
    wait_for(lambda: serving.exists() or run.process.poll() is not None, 240, "the report server")
    assert serving.exists(), run.output()
    run.signal_group(key)                         # stops the server only
    wait_for(lambda: generating.exists() or run.process.poll() is not None, 60, "the generator")
    assert generating.exists(), run.output()
    run.signal_group(signal.SIGINT)               # stops the generation, and ends the run
    status = run.wait()
    output = run.output()
    assert status == 2, output
    for word in ("Traceback", "PluggyTeardownRaisedWarning", "relaunching", "KeyError"):
        assert word not in output, output
    assert "!!! KeyboardInterrupt !!!" in output.replace("!!!!", "!!!")
    summary = output[output.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == "korvane: the report generation was interrupted; " + PREVIOUS_KEPT
    assert re.search(r"\b2 passed\b", output.splitlines()[-1]), output
    assert snapshot(tmp_path / "allure-html") == before
    wait_for(lambda: not session_processes(run.process.pid), 10, "the run's processes to end")


def live_session_processes(session):
    """session_processes without the zombies, which have ended and only wait to be reaped."""
    import psutil
    live = []
    for pid, command in session_processes(session):
        try:
            if psutil.Process(pid).status() != psutil.STATUS_ZOMBIE:
                live.append((pid, command))
        except psutil.NoSuchProcess:
            continue
    return live


# Collecting the test module says so, then takes its time.
SLOW_COLLECTION = {"test_slow_collection.py": """
    import os, time
    open(os.path.join(os.environ["COLLECTING"], str(os.getpid())), "w").close()
    time.sleep(120)

    def test_never_runs():
        pass
    """}


@pytest.mark.parametrize("args, collectors", [((), 1), (("-n", "2"), 2)], ids=["serial", "xdist"])
def test_run_interrupted_before_any_test_keeps_the_previous_report(tmp_path, session_run, args, collectors):
    """Ctrl+C while the tests are collected: no report is made from what earlier runs left in the results,
    and the previous report stays as it was."""
    bin_dir = stand_in_generator(tmp_path, generate="rm -r allure-html\n" + WRITES_REPORT)
    write(tmp_path, SLOW_COLLECTION)
    old_report(tmp_path)
    before = snapshot(tmp_path / "allure-html")
    (tmp_path / "results").mkdir()
    (tmp_path / "results" / "0-result.json").write_text(json.dumps({"name": "test_of_an_earlier_run"}))
    collecting = tmp_path / "collecting"
    collecting.mkdir()
    run = session_run("--alluredir", "results", *args, path_first=bin_dir, extra_env={"COLLECTING": str(collecting)})
    wait_for(lambda: len(os.listdir(collecting)) == collectors or run.process.poll() is not None, 240,
             "the collection")
    run.signal_group(signal.SIGINT)
    status = run.wait()
    output = run.output()
    assert status == 2, output
    assert recorded_commands(tmp_path) == []
    assert snapshot(tmp_path / "allure-html") == before
    summary = output[output.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == "korvane: the test run was interrupted before any test ran; " + PREVIOUS_KEPT, output
    assert not summary[2].startswith("korvane"), output
    assert "Traceback" not in output, output


# A `generate` that writes the new report (WRITES), says it has done so and waits to be interrupted, as
# korvane-allure does just as it has moved the new report into place.
GENERATED_THEN_WAITS = """trap 'exit 130' INT
{writes}
touch "{ready}"
while :; do sleep 0.05; done"""


@pytest.mark.parametrize("previous, writes, line", [
    (True, True, "the new report in 'allure-html' was already in place"),
    (True, False, PREVIOUS_KEPT),
    (False, False, "no report was made in 'allure-html'"),
], ids=["new-report-in-place", "previous-report-kept", "no-report"])
def test_ctrl_c_during_generation_says_what_the_report_folder_holds(tmp_path, session_run, previous, writes, line):
    ready = tmp_path / "ready"
    written = "rm -rf allure-html\n" + WRITES_REPORT if writes else ""
    bin_dir = stand_in_generator(tmp_path, generate=GENERATED_THEN_WAITS.format(writes=written, ready=ready))
    write(tmp_path, TRIVIAL)
    if previous:
        old_report(tmp_path)
    run = session_run("--alluredir", "results", path_first=bin_dir)
    wait_for(lambda: ready.exists() or run.process.poll() is not None, 120, "the generator")
    run.signal_group(signal.SIGINT)
    status = run.wait()
    output = run.output()
    assert status == 2, output
    summary = output[output.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == "korvane: the report generation was interrupted; " + line, output


# A `korvane-allure` as the run starts it: it notes the signals it was started with blocked ("blocked"), takes a
# moment to start (as an interpreter's start-up, which no signal must cut short), then holds its signals and
# takes those that came meanwhile, as korvane-allure does: the one line of an interrupted generation, and the
# end by the signal (Ctrl+C: status 130). MODE "at-once" writes a report and ends at once instead.
STARTING_COMMAND = """#!{python}
import os, signal, sys, time
with open("blocked", "w") as out:
    out.write(next(line for line in open("/proc/self/status") if line.startswith("SigBlk:")).split()[1])
if sys.argv[1] == "generate" and os.environ.get("MODE") == "at-once":
    sys.exit(0)
time.sleep(0.5)


def interrupted(number, frame):
    name = signal.Signals(number).name
    sys.stderr.write("korvane-allure: interrupted by " + name + "; the previous report in 'allure-html' is left "
                     "as it was\\n")
    sys.stderr.flush()
    if number == signal.SIGINT:
        os._exit(130)
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


ENDING = {{signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP}}
for number in ENDING:
    signal.signal(number, interrupted)
open("holds-its-signals", "w").close()
signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)
while True:
    time.sleep(0.05)
"""


def starting_command(directory):
    bin_dir = directory / "startbin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text(STARTING_COMMAND.format(python=sys.executable))
    (bin_dir / "korvane-allure").chmod(0o755)
    return bin_dir


def blocked_signals(directory):
    mask = int((directory / "blocked").read_text(), 16)
    return {number for number in signal.Signals if mask & (1 << (number - 1))}


def test_report_command_starts_with_its_ending_signals_blocked(tmp_path):
    write(tmp_path, TRIVIAL)
    result = run_pytest(tmp_path, "--alluredir", "results", path_first=starting_command(tmp_path),
                        extra_env={"MODE": "at-once"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert {signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP} <= blocked_signals(tmp_path)


@pytest.mark.parametrize("number, send, status, ends", [
    (signal.SIGINT, "group", 2, "korvane: the report generation was interrupted; " + PREVIOUS_KEPT),
    (signal.SIGTERM, "pytest", -signal.SIGTERM, None),
    (signal.SIGHUP, "pytest", -signal.SIGHUP, None),
], ids=["ctrl-c", "sigterm", "sighup"])
def test_signal_while_the_report_command_starts_waits_until_it_can_take_it(tmp_path, session_run, number, send,
                                                                          status, ends):
    """The command is signalled while it starts: the signal waits until it holds its signals, and then ends it
    as at any other moment, with its one line and without a traceback; the run ends as README says."""
    write(tmp_path, TRIVIAL)
    old_report(tmp_path)
    before = snapshot(tmp_path / "allure-html")
    run = session_run("--alluredir", "results", path_first=starting_command(tmp_path))
    wait_for(lambda: (tmp_path / "blocked").exists() or run.process.poll() is not None, 120, "the command to start")
    assert not (tmp_path / "holds-its-signals").exists(), "the command started too slowly to be signalled in time"
    if send == "group":
        run.signal_group(number)                  # Ctrl+C at the terminal: the command hears it too
    else:
        run.signal_pytest(number)                 # kill <pid>: passed on to the command
    assert run.wait() == status, run.output()
    output = run.output()
    lines = output.splitlines()
    assert lines.count("korvane-allure: interrupted by {}; the previous report in 'allure-html' is left as it "
                       "was".format(number.name)) == 1, output
    for word in ("Traceback", "Fatal Python error"):
        assert word not in output, output
    if ends:
        summary = output[output.index(" korvane: Allure report "):].splitlines()
        assert summary[1] == ends, output
    assert snapshot(tmp_path / "allure-html") == before
    assert live_session_processes(run.process.pid) == []


# korvane-allure's report server as the opener's shell runs it: SIGTERM or SIGHUP is passed on to its
# generator (Java, in a process group of its own), which takes a moment to end (or, STUBBORN, does not end
# at all); the server ends after it.
SLOW_TO_END_SERVER = """#!{python}
import os, signal, subprocess, sys, time
if sys.argv[1] != "serve":
    sys.exit(0)
JAVA = '''
import os, signal, time
def end(number, frame):
    time.sleep(1)
    os._exit(128 + number)
for number in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, signal.SIG_IGN if os.environ.get("STUBBORN") else end)
open("java-ready", "w").close()
while True:
    time.sleep(0.05)
'''
java = subprocess.Popen([sys.executable, "-c", JAVA], process_group=0)


def end(number, frame):
    java.send_signal(signal.SIGTERM)
    java.wait()
    os._exit(128 + number)


for number in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, end)
while not os.path.exists("java-ready"):
    time.sleep(0.02)
open("serving", "w").close()
while True:
    time.sleep(0.05)
"""


@pytest.mark.parametrize("number, stubborn, within", [
    (signal.SIGTERM, False, (0, 10)),
    (signal.SIGHUP, False, (0, 10)),
    # What has not ended 10 s later is killed.
    (signal.SIGTERM, True, (10, 60)),
], ids=["sigterm", "sighup", "generator-that-does-not-end"])
def test_signal_while_serving_ends_the_run_once_the_server_has_ended(tmp_path, session_run, number, stubborn,
                                                                    within):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "korvane-allure").write_text(SLOW_TO_END_SERVER.format(python=sys.executable))
    (bin_dir / "korvane-allure").chmod(0o755)
    write(tmp_path, TRIVIAL)
    run = session_run("--alluredir", "results", "--open-allure", path_first=bin_dir,
                      extra_env={"STUBBORN": "1" if stubborn else ""})
    wait_for(lambda: (tmp_path / "serving").exists() or run.process.poll() is not None, 120, "the report server")
    began = time.monotonic()
    run.signal_pytest(number)                     # kill <pid>: pytest alone
    assert run.wait() == -number, run.output()
    took = time.monotonic() - began
    # The opener's shell ends at once; the server and its generator a moment later, and the run after them.
    assert live_session_processes(run.process.pid) == []
    assert within[0] <= took < within[1]
    if stubborn:
        said = re.findall(r"^korvane: waiting up to \d s for the report opener script '\./[^']+' to end, before it "
                          r"is killed$", run.output(), re.MULTILINE)
        assert len(said) == 1, run.output()


# Makes the terminal it is given (fd 0) the controlling terminal of its session and runs what follows.
TAKES_THE_TERMINAL = ("import fcntl, os, sys, termios\nfcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
                      "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")


class TerminalRun(object):
    """pytest in a session of its own whose controlling terminal is a pseudo-terminal: keys typed into it reach
    the terminal's foreground process group, and the screen holds what the terminal shows, its echo included."""

    def __init__(self, directory, *args, path_first=None):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen([sys.executable, "-c", TAKES_THE_TERMINAL, "-m", "pytest", "-p",
                                         "no:cacheprovider", *args], cwd=str(directory),
                                        env=dict(pytest_env(path_first), TERM="dumb"), stdin=slave, stdout=slave,
                                        stderr=slave, start_new_session=True)
        os.close(slave)
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:                       # the terminal's last user has gone
                break
            if not data:
                break
            self.chunks.append(data)

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self, timeout=120):
        status = self.process.wait(timeout=timeout)
        self.reader.join(30)
        return status

    def screen(self):
        return b"".join(self.chunks).decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        for pid, _ in session_processes(self.process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.close(self.master)


@pytest.fixture
def terminal_run(tmp_path):
    runs = []

    def start(*args, **kwargs):
        runs.append(TerminalRun(tmp_path, *args, **kwargs))
        return runs[-1]

    yield start
    for run in runs:
        run.close()


# A `generate` that takes Ctrl+C from the moment it says so: it says why it ended (SAYS), or nothing.
INTERRUPTIBLE_GENERATE = """trap '{says}exit 130' INT
touch "{ready}"
while :; do sleep 0.05; done"""

INTERRUPTED_LINE = "korvane-allure: interrupted by SIGINT; the previous report in 'allure-html' is left as it was"


@pytest.mark.parametrize("says, after_the_echo", [
    (True, INTERRUPTED_LINE),
    (False, "korvane: the report generation was interrupted; " + PREVIOUS_KEPT),
], ids=["command-says-why", "command-silent"])
def test_line_after_the_echo_of_ctrl_c_starts_a_line_of_its_own(tmp_path, terminal_run, says, after_the_echo):
    ready, why = tmp_path / "ready", tmp_path / "why"
    why.write_text(INTERRUPTED_LINE + "\n")
    bin_dir = stand_in_generator(tmp_path, generate=INTERRUPTIBLE_GENERATE.format(
        says='cat "{}" >&2; '.format(why) if says else "", ready=ready))
    write(tmp_path, TRIVIAL)
    old_report(tmp_path)
    run = terminal_run("--alluredir", "results", path_first=bin_dir)
    wait_for(lambda: ready.exists() or run.process.poll() is not None, 120, "the generator")
    run.type(b"\x03")                             # Ctrl+C
    assert run.wait() == 2, run.screen()
    screen = run.screen()
    assert "^C\r\n" + after_the_echo + "\r\n" in screen, screen
    # pytest's own lines follow on lines of their own.
    assert "\r\nkorvane: the report generation was interrupted; " + PREVIOUS_KEPT + "\r\n" in screen, screen
    assert re.search(r"\r\n!+ KeyboardInterrupt !+\r\n", screen), screen


@pytest.mark.parametrize("line", [
    "korvane-allure: the report generator succeeded but wrote no report into 'allure-html'",
    "korvane-allure: the report in 'allure-html' holds 0 of the 2 test results in 'results'",
], ids=["no-report", "tests-lost"])
def test_summary_gives_the_reason_korvane_allure_gave(tmp_path, line):
    bin_dir = stand_in_generator(tmp_path, generate="cat >&2 <<'END'\n{}\nEND\nexit 1".format(line))
    write(tmp_path, {"test_two.py": "def test_ok():\n    pass\n\ndef test_bad():\n    assert False\n"})
    result = run_pytest(tmp_path, "--alluredir", "results", path_first=bin_dir)
    assert result.returncode == 1
    reason = "korvane" + line[len("korvane-allure"):]
    assert result.stderr.splitlines() == [line, reason]
    summary = result.stdout[result.stdout.index(" korvane: Allure report "):].splitlines()
    assert summary[1] == reason and summary[2].startswith("=====")


# The interpreter of an environment that was not activated: its `bin` (here
# fakebin, where conftest.py says the interpreter is) is not on PATH.
UNACTIVATED = """
import sys
sys.executable = {python!r}
"""


@pytest.mark.parametrize("serve, note", [
    ("exit 0", None),
    ("echo cannot serve >&2\nexit 3",
     "korvane: the report opener script './open_results.sh' ended with exit status 3; the report was not served"),
], ids=["served", "opener-fails"])
def test_opener_finds_the_command_as_generation_does(tmp_path, serve, note):
    bin_dir = stand_in_generator(tmp_path / "my env", serve=serve, generate=WRITES_REPORT)
    write(tmp_path, dict(TRIVIAL, **{"conftest.py": UNACTIVATED.format(python=str(bin_dir / "python"))}))
    env = {"PATH": "/usr/bin:/bin"}
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--alluredir", "results",
                             "--open-allure"], cwd=str(tmp_path), env=dict(pytest_env(), **env),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert recorded_commands(tmp_path / "my env") == ["serve results", "generate results --clean -o allure-html"]
    assert "'{}' serve results\n".format(bin_dir / "korvane-allure") in (tmp_path / "open_results.sh").read_text()
    notes = result.stdout[result.stdout.index(" korvane: Allure report "):].splitlines()[1:-1] \
        if " korvane: Allure report " in result.stdout else []
    assert notes == ([note] if note else []), result.stdout + result.stderr


@pytest.mark.parametrize("args", [(), ("-q",), ("-v",), ("-n", "2")], ids=["serial", "quiet", "verbose", "xdist"])
def test_report_commands_write_on_lines_of_their_own(tmp_path, args):
    bin_dir = stand_in_generator(tmp_path, generate="printf 'Report successfully generated to allure-html\\n'\n"
                                                    "printf 'korvane-allure: a line of its own\\n' >&2")
    write(tmp_path, {"test_two.py": "def test_ok():\n    pass\n\ndef test_bad():\n    assert False\n"})
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--alluredir", "results",
                             *args], cwd=str(tmp_path), env=pytest_env(bin_dir), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=300)
    lines = result.stdout.splitlines()
    assert "Report successfully generated to allure-html" in lines, result.stdout
    assert "korvane-allure: a line of its own" in lines, result.stdout


# ---------------------------------------------------------------------------
# The last seconds of a pytest-xdist run: the report is made once every worker has ended or been
# stopped, each longer wait is said as it begins, and Ctrl+C at any moment ends the run as pytest ends
# an interrupted one.

# Four tests, two to each worker. Those in HOLD_IN say they have started and sleep HOLD_FOR seconds,
# with Ctrl+C held back when DEAF is set (as a test in a C call that blocks it), and take it afterwards.
# SLOW_START (a file) holds up the start of the workers, SLOW_END (a folder) the end of each worker's
# session after its tests.
XDIST_END = {
    "conftest.py": """
    import os, time

    def pytest_xdist_setupnodes(config, specs):
        if os.environ.get("SLOW_START"):
            open(os.environ["SLOW_START"], "w").close()
            time.sleep(30)

    def pytest_unconfigure(config):
        if hasattr(config, "workerinput") and os.environ.get("SLOW_END"):
            open(os.path.join(os.environ["SLOW_END"], config.workerinput["workerid"]), "w").close()
            time.sleep(5)
    """,
    "test_four.py": """
    import os, signal, time
    import pytest

    @pytest.mark.parametrize("n", [pytest.param(n, marks=pytest.mark.xdist_group(str(n // 2))) for n in range(4)])
    def test_n(n):
        if str(n) in os.environ.get("HOLD_IN", "").split():
            if os.environ.get("DEAF"):
                signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            with open(os.path.join(os.environ["STARTED"], str(n)), "w") as started:
                started.write(os.environ["PYTEST_XDIST_WORKER"])
            time.sleep(float(os.environ["HOLD_FOR"]))
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    """}

# A `generate` that writes a whole report: one test case for each result.
WRITES_WHOLE_REPORT = """rm -r allure-html
mkdir -p allure-html/widgets allure-html/data/test-cases
for result in results/*-result.json; do n=$((n + 1)); echo "{\\"uid\\": \\"$n\\"}" > allure-html/data/test-cases/$n.json; done
echo '{}' > allure-html/widgets/summary.json
echo Report successfully generated to allure-html"""

XDIST_ARGS = ("--alluredir", "results", "-p", "no:randomly", "-n", "2", "--dist", "loadgroup")
WAITING_FOR_WORKERS = re.compile(r"^korvane: waiting up to (\d+) s for the pytest-xdist workers? (gw\d(, gw\d)*) to "
                                 r"end, before the report is made$", re.M)


def xdist_end_run(tmp_path, session_run, real=False, **env):
    """A run of XDIST_END under -n 2 beside a previous report (with the real generator, or a stand-in that
    records its command lines); returns the run and its folder of started tests."""
    bin_dir = None if real else stand_in_generator(tmp_path, generate=WRITES_WHOLE_REPORT)
    write(tmp_path, XDIST_END)
    old_report(tmp_path)
    started = tmp_path / "started"
    started.mkdir()
    run = session_run(*XDIST_ARGS, path_first=bin_dir, extra_env=dict(env, STARTED=str(started)))
    return run, started


def ctrl_c_once_the_wait_is_said(run):
    wait_for(lambda: WAITING_FOR_WORKERS.search(run.output()) or run.process.poll() is not None, 120,
             "the wait for the workers to be said")
    run.signal_group(signal.SIGINT)


def ended_as_interrupted(run):
    """The run's output, once it has ended as pytest ends an interrupted run, with nothing left running."""
    status = run.wait(timeout=90)
    output = run.output()
    assert status == 2, output
    for word in ("Traceback", "INTERNALERROR", "PluggyTeardownRaisedWarning"):
        assert word not in output, output
    assert "!!! KeyboardInterrupt !!!" in output and output.splitlines()[-1].startswith("==="), output
    wait_for(lambda: not live_session_processes(run.process.pid), 15, "the run's processes to end")
    return output


@pytest.mark.parametrize("real", [False, pytest.param(True, marks=pytest.mark.report_generator)],
                         ids=["stand-in", "real-generator"])
def test_ctrl_c_while_the_workers_end_after_the_tests_is_an_interrupted_run_with_its_report(tmp_path, session_run,
                                                                                            real):
    ending = tmp_path / "ending"
    ending.mkdir()
    run, _ = xdist_end_run(tmp_path, session_run, real=real, SLOW_END=str(ending))
    ctrl_c_once_the_wait_is_said(run)
    output = ended_as_interrupted(run)
    assert int(WAITING_FOR_WORKERS.search(output).group(1)) in (29, 30), output
    # Every test ended: the report is made of all four, after the wait.
    assert output.index("waiting up to") < output.index("Report successfully generated"), output
    assert len(glob.glob(str(tmp_path / "results" / "*-result.json"))) == 4
    if real:
        with open(tmp_path / "allure-html" / "widgets" / "summary.json") as summary:
            assert json.load(summary)["statistic"]["total"] == 4
    else:
        assert recorded_commands(tmp_path) == ["generate results --clean -o allure-html"]
        assert len(os.listdir(tmp_path / "allure-html" / "data" / "test-cases")) == 4


def test_second_ctrl_c_while_a_worker_ends_makes_no_report_and_keeps_the_previous_one(tmp_path, session_run):
    run, started = xdist_end_run(tmp_path, session_run, HOLD_IN="0 2", HOLD_FOR="5", DEAF="1")
    before = snapshot(tmp_path / "allure-html")
    wait_for(lambda: sorted(os.listdir(started)) == ["0", "2"] or run.process.poll() is not None, 120,
             "the held tests")
    run.signal_group(signal.SIGINT)
    ctrl_c_once_the_wait_is_said(run)
    output = ended_as_interrupted(run)
    assert recorded_commands(tmp_path) == []
    assert len(WAITING_FOR_WORKERS.findall(output)) == 1, output
    assert ("korvane: the test run was interrupted before its report was made; " + PREVIOUS_KEPT) in output.splitlines()
    assert "the report generation was interrupted" not in output
    assert snapshot(tmp_path / "allure-html") == before
    # The held tests still wrote their results, as broken.
    assert sorted(status for _, status, _ in interrupted_statuses(tmp_path / "results")) == ["broken", "broken"]


def test_worker_that_does_not_end_is_stopped_before_the_report_and_said(tmp_path, session_run):
    run, started = xdist_end_run(tmp_path, session_run, HOLD_IN="2", HOLD_FOR="120", DEAF="1")
    wait_for(lambda: os.listdir(started) == ["2"] or run.process.poll() is not None, 120, "the held test")
    pressed = time.monotonic()
    run.signal_group(signal.SIGINT)
    output = ended_as_interrupted(run)
    assert time.monotonic() - pressed < 60
    # Which worker runs the held test's group is up to pytest-xdist.
    worker = (started / "2").read_text()
    said = WAITING_FOR_WORKERS.search(output)
    assert said and said.group(2) == worker, output
    stopped = ("korvane: the pytest-xdist worker {} has not ended within 30 s and was stopped; its test "
               "test_four.py::test_n[2] is in the report as broken".format(worker))
    assert stopped in output.splitlines(), output
    assert output.index(stopped) < output.index("Report successfully generated"), output
    assert recorded_commands(tmp_path) == ["generate results --clean -o allure-html"]
    assert [entry for entry in interrupted_statuses(tmp_path / "results") if entry[0] in ("test_n[2]", "test_n[3]")] == [
        ("test_n[2]", "broken", "The test run's pytest-xdist worker {} had not ended within 30 s after the run was "
                                "interrupted and was stopped while this test ran; it did not finish".format(worker))]
    result = results_by_name(tmp_path / "results")["test_n[2]"]
    assert result["fullName"] == "test_four#test_n"
    assert {"name": "suite", "value": "test_four"} in result["labels"]


def test_ctrl_c_while_the_workers_start_says_the_previous_report_is_kept(tmp_path, session_run):
    starting = tmp_path / "starting"
    run, _ = xdist_end_run(tmp_path, session_run, SLOW_START=str(starting))
    before = snapshot(tmp_path / "allure-html")
    wait_for(lambda: starting.exists() or run.process.poll() is not None, 120, "the workers to start")
    run.signal_group(signal.SIGINT)
    assert run.wait() == 2
    output = run.output()
    assert ("korvane: the test run was interrupted before any test ran; " + PREVIOUS_KEPT) in output.splitlines(), output
    assert recorded_commands(tmp_path) == []
    assert snapshot(tmp_path / "allure-html") == before
    wait_for(lambda: not live_session_processes(run.process.pid), 15, "the run's processes to end")
