"""The figure pool when a run does not end as planned: Ctrl+C in the first seconds of the first
figure, a pytest-xdist worker that crashes, a pool that is killed, a run that is killed and the
next one into the same results; and no process of the pool left once the test loop has ended.

Each run is pytest in a session of its own (the helpers of test_plugin_runs); a "Ctrl+C" is
SIGINT to the run's process group, as a terminal sends it. A `korvane-allure` stand-in first on
PATH checks, when the report is generated, that every attachment the results name exists, and
fails on a missing one as the Java generator does; while the report would be served, it lists
the pool processes of the run's session.
"""

import glob
import json
import os
import pathlib
import re
import signal
import sys
import warnings

import psutil
import pytest

import korvane.pytest_korvane.decorators as decorators
from test_plugin_runs import results_by_name, session_processes, session_run, wait_for, write  # noqa: F401

FIGURES = 2  # per test

# Four tests that each draw FIGURES verdict figures, no two of the same name.
# With WAIT set, the second test a process runs says so (a file named by its
# pid in STARTED) once its figures are requested, and then sleeps ("sleep") or
# waits for the file GO ("go"); with CRASH set, it ends its process instead.
SUITE = {"test_pool.py": """
    import os, time
    import numpy as np
    import pandas as pd
    import pytest
    import korvane.test.signals as signals

    ran = []


    @pytest.mark.parametrize("n", range(4))
    def test_n(n):
        signal = pd.Series(np.ones(200), index=pd.to_timedelta(np.arange(200), unit="ms"), name="V")
        for k in range({figures}):
            signals.is_constant(signal, (0.9, 1.1 + 0.01 * n + 0.001 * k))
        ran.append(n)
        if len(ran) != 2:
            return
        if os.environ.get("CRASH"):
            os._exit(3)
        if os.environ.get("WAIT"):
            open(os.path.join(os.environ["STARTED"], str(os.getpid())), "w").close()
            if os.environ["WAIT"] == "sleep":
                time.sleep(120)
            while not os.path.exists(os.environ["GO"]):
                time.sleep(0.05)
    """.format(figures=FIGURES)}

# The stand-in `korvane-allure`; each command adds a line of JSON to COMMAND_LOG.
COMMAND = """#!{python}
import signal
signal.signal(signal.SIGINT, signal.SIG_DFL)  # Ctrl+C ends it without a traceback
import glob, json, os, sys
import psutil
args = sys.argv[1:]

def record(entry):
    with open(os.environ["COMMAND_LOG"], "a") as log:
        log.write(json.dumps(entry) + "\\n")

if args[0] == "serve":
    session = os.getsid(0)
    pool = []
    for process in psutil.process_iter(["pid", "cmdline"]):
        try:
            if os.getsid(process.pid) == session and "from multiprocessing." in " ".join(process.info["cmdline"]):
                pool.append(process.info["cmdline"][-1][:60])
        except (psutil.Error, ProcessLookupError):
            pass
    record({{"serve": pool}})
    sys.exit(0)

results, out = args[1], args[args.index("-o") + 1]
named, missing = [], []

def walk(node):
    for attachment in node.get("attachments", []):
        named.append(attachment["source"])
        if not os.path.isfile(os.path.join(results, attachment["source"])):
            missing.append(attachment["source"])
    for key in ("steps", "befores", "afters"):
        for child in node.get(key, []):
            walk(child)

found = sorted(glob.glob(os.path.join(results, "*-result.json")))
for path in found + glob.glob(os.path.join(results, "*-container.json")):
    walk(json.load(open(path)))
record({{"generate": {{"named": named, "missing": missing}}}})
if missing:
    print("java.nio.file.NoSuchFileException: " + os.path.join(results, missing[0]), file=sys.stderr)
    sys.exit(1)
os.makedirs(os.path.join(out, "widgets"), exist_ok=True)
os.makedirs(os.path.join(out, "data", "test-cases"), exist_ok=True)
for n, _ in enumerate(found):
    with open(os.path.join(out, "data", "test-cases", "%d.json" % n), "w") as case:
        case.write('{{"uid": "%d"}}' % n)
with open(os.path.join(out, "widgets", "summary.json"), "w") as summary:
    summary.write('{{"statistic": {{"total": %d}}}}' % len(found))
print("Report successfully generated to " + out)
"""


def pool_size(processes):
    """Workers of each test process's pool (as the pool sizes itself) with `processes` test processes."""
    return max(0, min(4, len(os.sched_getaffinity(0)) // processes - 1))


def is_pool_process(cmdline):
    return "from multiprocessing." in cmdline


def fork_servers(session):
    """The pool fork servers of `session`: those not forked from another (a worker is)."""
    servers = [pid for pid, cmdline in session_processes(session) if "multiprocessing.forkserver" in cmdline]
    found = []
    for pid in servers:
        try:
            if psutil.Process(pid).ppid() not in servers:
                found.append(pid)
        except psutil.NoSuchProcess:
            pass
    return found


class Run(object):
    """The suite run in `directory` in a session of its own, with the stand-in command (or, `real`,
    korvane's own `korvane-allure` and the Java generator)."""

    def __init__(self, directory, session_run, *args, real=False, **env):
        self.directory = directory
        self.started = directory / "started"
        self.started.mkdir(exist_ok=True)
        self.go = directory / "go"
        self.log = directory / "commands.log"
        bin_dir = directory / "bin"
        if not real:
            bin_dir.mkdir(exist_ok=True)
            (bin_dir / "korvane-allure").write_text(COMMAND.format(python=sys.executable))
            (bin_dir / "korvane-allure").chmod(0o755)
        write(directory, SUITE)
        env = dict(env, STARTED=str(self.started), GO=str(self.go), COMMAND_LOG=str(self.log))
        self.run = session_run("--alluredir", "results", "-p", "no:randomly", *args,
                               path_first=None if real else bin_dir, extra_env=env)

    def wait(self):
        return self.run.wait(timeout=600)

    def wait_until_waiting(self, processes):
        """Until `processes` test processes wait in their second test, each with its pool's fork
        server started: the pool starts at the process's first figure, so it is importing still."""
        pid = self.run.process.pid
        wait_for(lambda: (len(os.listdir(self.started)) == processes and len(fork_servers(pid)) == processes)
                 or self.run.process.poll() is not None, 240, "the waiting tests and their fork servers")
        assert self.run.process.poll() is None, self.run.output()

    def commands(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def generated(self):
        (entry,) = [command["generate"] for command in self.commands() if "generate" in command]
        return entry

    def pngs(self):
        """{test name: (status, [PNG files the result names])}."""
        found = {}
        for name, result in results_by_name(self.directory / "results").items():
            files = []

            def walk(node):
                files.extend(a["source"] for a in node.get("attachments", []) if a["type"] == "image/png")
                for step in node.get("steps", []):
                    walk(step)

            walk(result)
            found[name] = (result["status"], files)
        return found

    def assert_nothing_left(self):
        try:
            wait_for(lambda: not session_processes(self.run.process.pid), 15, "the run's processes to end")
        except AssertionError:
            pytest.fail("left running after the run: {}".format(session_processes(self.run.process.pid)))


def assert_every_named_png_exists(results):
    for path in glob.glob(os.path.join(str(results), "*-result.json")) + glob.glob(
            os.path.join(str(results), "*-container.json")):
        with open(path) as handle:
            text = handle.read()
        for source in re.findall(r'"source": "([^"]+)"', text):
            assert os.path.isfile(os.path.join(str(results), source)), (path, source)


def withdrawn_figures(output):
    """How many figures the warnings during the tests and the plugin's lines after them in `output` say
    were left out of the report (each line of the plugin is said as it comes and again in the terminal
    summary)."""
    return sum(len(re.findall(r"'is_constant[^']*'", line)) for line in set(output.splitlines())
               if "could not be drawn" in line and ("RuntimeWarning" in line or line.startswith("korvane: ")))


@pytest.mark.parametrize("processes, args, real", [
    pytest.param(1, (), False, id="serial"),
    pytest.param(2, ("-n", "2"), False, id="xdist"),
    pytest.param(2, ("-n", "2"), True, id="xdist-real-generator", marks=pytest.mark.report_generator),
])
def test_ctrl_c_while_the_pool_starts_keeps_every_figure_and_the_report(tmp_path, session_run, processes, args,
                                                                         real):
    """Ctrl+C while the fork server imports: no traceback, every figure of the finished and the
    interrupted tests written and named, and the report generated from them."""
    if not pool_size(processes):
        pytest.skip("no core to spare: the figures are drawn without worker processes")
    run = Run(tmp_path, session_run, *args, real=real, WAIT="sleep")
    run.wait_until_waiting(processes)
    run.run.signal_group(signal.SIGINT)
    status = run.wait()
    output = run.run.output()
    assert status == 2, output
    for text in ("Traceback", "multiprocessing", "could not be drawn", "NoSuchFile", "exit status"):
        assert text not in output, output
    assert ("korvane: the test run was interrupted; the report holds only the tests that ran, and a test that "
            "was interrupted is shown as broken") in output.splitlines()
    # Each process's first test passed, its second was interrupted; both with all their figures.
    pngs = run.pngs()
    assert sorted(status for status, _ in pngs.values()) == ["broken"] * processes + ["passed"] * processes
    assert all(len(files) == FIGURES for _, files in pngs.values()), pngs
    assert_every_named_png_exists(tmp_path / "results")
    if real:
        with open(tmp_path / "allure-html" / "widgets" / "summary.json") as summary:
            assert json.load(summary)["statistic"]["total"] == 2 * processes
        assert len(os.listdir(tmp_path / "allure-html" / "data" / "attachments")) == 2 * processes * FIGURES
    else:
        generated = run.generated()
        assert generated["missing"] == [] and len(generated["named"]) == 2 * processes * FIGURES, generated
    assert not glob.glob(str(tmp_path / "results" / "*.pending"))
    # Said after the tests in lines of the plugin's own, not as a warning of its source line.
    assert "_settle_pending(" not in output
    assert not [line for line in output.splitlines() if "could not be drawn" in line and "%]" in line], output
    run.assert_nothing_left()


def broken_results(results):
    found = 0
    for path in glob.glob(os.path.join(str(results), "*-result.json")):
        try:
            with open(path) as handle:
                found += json.load(handle)["status"] == "broken"
        except ValueError:
            pass  # still being written
    return found


@pytest.mark.parametrize("processes, args", [pytest.param(1, (), id="serial"),
                                             pytest.param(2, ("-n", "2"), id="xdist")])
def test_second_ctrl_c_while_the_figures_are_finished_leaves_the_results_whole(tmp_path, session_run, processes,
                                                                               args):
    """Ctrl+C, and again once the interrupted tests' results are written, while the pool still
    finishes their figures: the run ends as an interrupted one without an error of korvane's, and
    every figure the results name is written."""
    if not pool_size(processes):
        pytest.skip("no core to spare: the figures are drawn without worker processes")
    run = Run(tmp_path, session_run, *args, WAIT="sleep")
    run.wait_until_waiting(processes)
    run.run.signal_group(signal.SIGINT)
    wait_for(lambda: broken_results(tmp_path / "results") == processes or run.run.process.poll() is not None, 120,
             "the interrupted tests' results")
    run.run.signal_group(signal.SIGINT)
    status = run.wait()
    output = run.run.output()
    assert status == 2, output
    for text in ("Traceback", "INTERNALERROR", "ImportError", "multiprocessing", "NoSuchFile"):
        assert text not in output, output
    assert_every_named_png_exists(tmp_path / "results")
    assert not glob.glob(str(tmp_path / "results" / "*.pending"))
    # Said after the tests in lines of the plugin's own, not as a warning of its source line.
    assert "_settle_pending(" not in output
    assert not [line for line in output.splitlines() if "could not be drawn" in line and "%]" in line], output
    run.assert_nothing_left()


@pytest.mark.parametrize("processes, args", [pytest.param(1, (), id="serial"),
                                             pytest.param(2, ("-n", "2"), id="xdist")])
def test_no_pool_process_runs_while_the_report_is_served(tmp_path, session_run, processes, args):
    if not pool_size(processes):
        pytest.skip("no core to spare: the figures are drawn without worker processes")
    run = Run(tmp_path, session_run, "--open-allure", *args, WAIT="go")
    run.wait_until_waiting(processes)  # the pools run
    run.go.touch()
    status = run.wait()
    assert status == 0, run.run.output()
    assert run.commands()[0] == {"serve": []}, run.run.output()
    generated = run.generated()
    assert generated["missing"] == [] and len(generated["named"]) == 4 * FIGURES, generated
    run.assert_nothing_left()


def crash_a_worker(tmp_path, session_run):
    """Under xdist each worker's second test ends its process while the figures of its first, whose
    result is written, wait for the pool that is still starting."""
    run = Run(tmp_path, session_run, "-n", "2", CRASH="1")
    run.wait()
    return run


def kill_the_pool(tmp_path, session_run):
    """The pool's processes killed while the figures of the first two tests wait for them; the tests
    after them draw with a new pool."""
    run = Run(tmp_path, session_run, WAIT="go")
    run.wait_until_waiting(1)
    for pid, cmdline in session_processes(run.run.process.pid):
        if is_pool_process(cmdline):
            os.kill(pid, signal.SIGKILL)
    run.go.touch()
    run.wait()
    return run


def kill_the_run_then_run_again(tmp_path, session_run):
    """pytest killed while the figures of its first tests wait for the pool; then a run into the same
    results, which hold the first run's result naming figures never drawn."""
    first = Run(tmp_path, session_run, WAIT="sleep")
    first.wait_until_waiting(1)
    first.run.signal_pytest(signal.SIGKILL)
    assert first.wait() == -signal.SIGKILL
    first.assert_nothing_left()
    [(_, files)] = first.pngs().values()
    assert not all((tmp_path / "results" / name).exists() for name in files)
    run = Run(tmp_path, session_run)
    run.wait()
    return run


@pytest.mark.parametrize("ending", [crash_a_worker, kill_the_pool, kill_the_run_then_run_again],
                         ids=["xdist-worker-crashes", "pool-killed", "run-killed"])
def test_results_never_name_a_figure_left_undrawn(tmp_path, session_run, ending):
    """Figures that a process which ended (or a pool that was killed) left undrawn are withdrawn from
    the results, with a warning, before the report is generated from them: every figure a result
    recorded is either written or withdrawn, and the report is made."""
    if not pool_size(2 if ending is crash_a_worker else 1):
        pytest.skip("no core to spare: the figures are drawn without worker processes")
    run = ending(tmp_path, session_run)
    output = run.run.output()
    generated = run.generated()
    assert generated["missing"] == [], output
    assert "Report successfully generated" in output
    assert_every_named_png_exists(tmp_path / "results")
    withdrawn = withdrawn_figures(output)
    assert withdrawn >= 1, output
    results = glob.glob(str(tmp_path / "results" / "*-result.json"))
    # A test whose worker crashed is in the results as broken, without figures.
    crashed = [path for path in results if "crashed while running" in
               json.loads(pathlib.Path(path).read_text()).get("statusDetails", {}).get("message", "")]
    assert len(crashed) == (2 if ending is crash_a_worker else 0), output
    assert len(generated["named"]) + withdrawn == FIGURES * (len(results) - len(crashed)), output
    assert not glob.glob(str(tmp_path / "results" / "*.pending"))
    # Said after the tests in lines of the plugin's own, not as a warning of its source line.
    assert "_settle_pending(" not in output
    assert not [line for line in output.splitlines() if "could not be drawn" in line and "%]" in line], output
    run.assert_nothing_left()


# ---------------------------------------------------------------------------
# In one process: the rules by which recorded figures are settled, and a drain
# that is interrupted


@pytest.mark.parametrize("others", [False, True], ids=["own", "own-and-ended"])
def test_markers_are_settled_for_this_and_ended_processes_only(tmp_path, others):
    ended = psutil.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    owners = {"own": os.getpid(), "ended": ended.pid, "running": os.getppid(), "unreadable": "?"}
    steps = []
    for owner, pid in owners.items():
        for state in ("undrawn", "written"):
            file_name = "{}-{}-attachment.png".format(owner, state)
            (tmp_path / (file_name + ".pending")).write_text(str(pid))
            if state == "written":
                (tmp_path / file_name).write_bytes(b"\x89PNG\r\n\x1a\n")
            steps.append({"name": file_name, "attachments": [{"source": file_name, "name": file_name,
                                                              "type": "image/png"}]})
    (tmp_path / "1-result.json").write_text(json.dumps({"name": "t", "steps": steps}))
    removed = decorators._settle_pending(str(tmp_path), others=others)
    settled = {"own", "ended", "unreadable"} if others else {"own"}
    withdrawn = {"{}-undrawn-attachment.png".format(owner) for owner in settled}
    named = {step["name"] for step in json.loads((tmp_path / "1-result.json").read_text())["steps"]
             if step["attachments"]}
    assert named == {step["name"] for step in steps} - withdrawn
    assert sorted(name for name in os.listdir(tmp_path) if name.endswith(".pending")) == sorted(
        "{}-{}-attachment.png.pending".format(owner, state) for owner in owners if owner not in settled
        for state in ("undrawn", "written"))
    assert set(removed) == withdrawn


@pytest.mark.parametrize("interrupted", ["drain", "close"])
def test_interrupted_wait_for_a_figure(tmp_path, monkeypatch, interrupted):
    """Ctrl+C while the pool drains: a drain during the loop keeps the figure for the next one;
    the pool's closing withdraws it, so that no result names a file that may never be written."""
    import concurrent.futures
    import allure_commons.model2 as model
    file_name = "1-attachment.png"
    (tmp_path / (file_name + ".pending")).write_text(str(os.getpid()))
    (tmp_path / "1-result.json").write_text(json.dumps({"name": "t", "attachments": [
        {"source": file_name, "name": "Vin", "type": "image/png"}]}))
    attachment = model.Attachment(source=file_name, name="Vin", type="image/png")
    owner = model.TestStepResult(name="step", attachments=[attachment])
    pool = decorators._FigurePool(listener=None, results=str(tmp_path), workers=1)
    pool._jobs.append(decorators._Job(concurrent.futures.Future(), ["Vin"], [file_name], owner, [attachment]))

    def wait(futures, *args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(concurrent.futures, "wait", wait)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(KeyboardInterrupt):
            getattr(pool, interrupted)()
    written = json.loads((tmp_path / "1-result.json").read_text())["attachments"]
    if interrupted == "close":
        assert (written, owner.attachments, pool._jobs) == ([], [], [])
        assert not (tmp_path / (file_name + ".pending")).exists()
        assert [str(w.message) for w in caught] == [
            "The report figure 'Vin' could not be drawn (the test run was interrupted before it was drawn); "
            "it is left out of the report."]
    else:
        assert [a["source"] for a in written] == [file_name] and owner.attachments == [attachment]
        assert len(pool._jobs) == 1 and not caught
