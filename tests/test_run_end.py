"""The end of a pytest run, as one table: each row is a phase of the run's end and an event in it (Ctrl+C
once or twice, SIGINT to pytest alone, SIGTERM or SIGHUP to pytest or to the job, a pytest-xdist worker that
crashes), sent to a real pytest in a session of its own by real signals: `killpg` for the job (as a terminal's
key, a CI job's time limit or a closed terminal sends it), `kill` for pytest alone (an IDE's stop button,
`timeout -s INT`).

Each row asserts the run's exit status, the lines said, every test in the results at most once (exactly
once where every test ran), and that nothing is left running or in the run's private temporary folder.
"""

import collections
import glob
import json
import os
import pathlib
import re
import shutil
import signal
import sys
import tempfile
import time

import pytest

from test_plugin_runs import (PREVIOUS_KEPT, WRITES_WHOLE_REPORT, SessionRun, live_session_processes,
                              old_report, recorded_commands, session_processes, stand_in_generator, wait_for, write)

SUITE = {
    "conftest.py": """
    import os, time

    def pytest_configure(config):
        # The figure pool's closing, slowed down where the report is made.
        if os.environ.get("SLOW_POOL_CLOSE") and not hasattr(config, "workerinput"):
            from korvane.pytest_korvane import figure_pool
            close = figure_pool.close_figure_pool

            def slow_close():
                open(os.environ["SLOW_POOL_CLOSE"], "w").close()
                time.sleep(4)
                return close()

            figure_pool.close_figure_pool = slow_close

    def pytest_unconfigure(config):
        # Each worker's session ends slowly after its tests.
        if hasattr(config, "workerinput") and os.environ.get("SLOW_END"):
            open(os.path.join(os.environ["SLOW_END"], config.workerinput["workerid"]), "w").close()
            time.sleep(5)
    """,
    # Six tests, the even ones to one worker, the odd ones to the other (--dist loadgroup). Each says it has
    # started; those in HOLD_IN then sleep HOLD_FOR seconds, with Ctrl+C held back meanwhile under DEAF, or
    # under CLEAN_UP taking a second to clean up after Ctrl+C; those in CRASH_IN end their process (CRASH:
    # exit or segv).
    "test_six.py": """
    import os, signal, time
    import pytest

    @pytest.mark.parametrize("n", [pytest.param(n, marks=pytest.mark.xdist_group(str(n % 2))) for n in range(6)])
    def test_n(n):
        held = str(n) in os.environ.get("HOLD_IN", "").split()
        if held and os.environ.get("DEAF"):
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            with open(os.path.join(os.environ["STARTED"], str(n)), "w") as started:
                started.write(os.environ.get("PYTEST_XDIST_WORKER", ""))
            if str(n) in os.environ.get("CRASH_IN", "").split():
                if os.environ["CRASH"] == "exit":
                    os._exit(3)
                # As a fault ends it: by SIGSEGV, with no handler of a sanitizer or of faulthandler in between.
                signal.signal(signal.SIGSEGV, signal.SIG_DFL)
                os.kill(os.getpid(), signal.SIGSEGV)
            if held:
                time.sleep(float(os.environ["HOLD_FOR"]))
        except KeyboardInterrupt:
            if held and os.environ.get("CLEAN_UP"):
                time.sleep(1)
                open(os.path.join(os.environ["STARTED"], "cleaned-{}".format(n)), "w").close()
            raise
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        time.sleep(float(os.environ.get("EACH", "0")))
    """,
    # A test that draws a report figure, so that the figure pool starts (where a core is spare); under
    # pytest-xdist on the worker of the even tests, before them.
    "test_figure.py": """
    import pytest
    import korvane.api.hil as hil
    import korvane.test.capture as capture
    import korvane.test.signals as signals

    pytestmark = pytest.mark.xdist_group("0")


    def test_draws_a_figure():
        hil.load_model(seed=1)
        hil.start_simulation()
        capture.start_capture(0.1, 10000, ["Vin", "Vout"])
        hil.wait_sec(0.02)
        hil.set_source_constant_value("Vin", 5.0)
        frame = capture.get_capture_results()
        hil.stop_simulation()
        assert signals.is_step(frame["Vout"], (-0.1, 0.1), (4.8, 5.2), (0.02, 0.08))
    """}

TESTS = ["test_n[{}]".format(n) for n in range(6)] + ["test_draws_a_figure"]
XDIST = ("-p", "no:randomly", "-n", "2", "--dist", "loadgroup")
# pytest-xdist runs a crashed test of a group again on the worker that replaces the crashed one.
XDIST_LOAD = ("-p", "no:randomly", "-n", "2")

INTERRUPTED = ("korvane: the test run was interrupted; the report holds only the tests that ran, and a test "
               "that was interrupted is shown as broken")
NO_REPORT = "korvane: the test run was interrupted before its report was made; " + PREVIOUS_KEPT
GENERATED = "Report successfully generated to allure-html"

# korvane-allure stand-ins: `generate` writes a whole report (one test case per result), after saying that it
# runs and waiting a while where GENERATE_WAIT is set; `serve` says it serves and waits to be ended.
GENERATE = 'touch "$STATE/generating"\nsleep "${GENERATE_WAIT:-0}"\n' + WRITES_WHOLE_REPORT
SERVE = 'touch "$STATE/serving"\nsleep 120 &\nwait\n'


class Row(object):
    def __init__(self, xdist=(), env=None, open_allure=False, when=None, send=(), status=2, said=(),
                 unsaid=(), report=True, every_test=True, within=None, said_while_running=None, real=False,
                 generator=None, nothing_outlives=False):
        self.xdist, self.env, self.open_allure = xdist, env or {}, open_allure
        self.real = real              # the real korvane-allure and report generator (Java)
        self.generator = generator    # the real korvane-allure, running this generator (a shell script)
        self.nothing_outlives = nothing_outlives  # nothing of the run runs on once pytest has ended
        self.when = when              # what the run waits for before the signals are sent
        self.send = send              # (signal, to the job?) in order, a moment apart
        self.status, self.said, self.unsaid = status, said, unsaid
        self.report = report          # whether a report is generated
        self.every_test = every_test  # whether every test ran (else: each that started; None: killed mid-test)
        self.within = within          # seconds from the first signal (or the start) to the end, at most
        self.said_while_running = said_while_running  # a line said before the run ends


def pool_closing(state, started):
    return (state / "closing").exists()


def workers_in_their_end(state, started):
    return len(os.listdir(state / "ending")) == 2


def held_tests_started(state, started):
    return {"0", "1"} <= set(os.listdir(started))


def figure_drawn_and_held_tests_started(state, started):
    """The figure pool has drawn (its workers run) and the held tests have started."""
    return held_tests_started(state, started) and glob.glob(str(state.parent / "results" / "*-attachment.png"))


def some_test_started(state, started):
    return bool(os.listdir(started))


def server_started(run):
    return "Server started at" in run.output()


def generating(state, started):
    return (state / "generating").exists()


def serving(state, started):
    return (state / "serving").exists()


# A report server that makes a temporary report in java.io.tmpdir, as Java's does, and takes a second to
# remove it when it is told to end.
SLOW_TO_CLEAN_UP = """#!/bin/sh
report="$JAVA_TMP/1234/allure-report"
mkdir -p "$report"
trap 'sleep 1; rm -rf "$JAVA_TMP/1234"; exit 0' TERM HUP
touch "$STATE/serving"
while :; do sleep 0.05; done
"""

REAL_KORVANE_ALLURE = """#!{python}
import sys
from korvane.tools import korvane_allure
sys.argv[0] = "korvane-allure"
sys.exit(korvane_allure())
"""

SIGINT_JOB, SIGINT_PYTEST = (signal.SIGINT, True), (signal.SIGINT, False)
COMMAND_FIRST = "korvane-allure first"  # the job's signal reaching korvane-allure a moment before pytest

ROWS = {
    # The tests have all run; Ctrl+C while the figure pool closes: an interrupted run with its report.
    "pool-closing/ctrl-c": Row(env={"SLOW_POOL_CLOSE": "closing"}, when=pool_closing, send=[SIGINT_JOB],
                               said=[INTERRUPTED, GENERATED], unsaid=[NO_REPORT]),
    # The same under pytest-xdist, once the workers have ended.
    "pool-closing/ctrl-c/xdist": Row(xdist=XDIST, env={"SLOW_POOL_CLOSE": "closing"}, when=pool_closing,
                                     send=[SIGINT_JOB], said=[INTERRUPTED, GENERATED], unsaid=[NO_REPORT]),
    # Every worker's session ends slowly after its tests; Ctrl+C meanwhile: an interrupted run with its report.
    "workers-ending/ctrl-c": Row(xdist=XDIST, env={"SLOW_END": "ending"}, when=workers_in_their_end,
                                 send=[SIGINT_JOB], said=[INTERRUPTED, GENERATED], unsaid=[NO_REPORT]),
    # SIGINT to the controller alone while the workers run tests that do not block, more tests waiting to be
    # handed out: the workers are told to stop at once, and no test is written twice.
    "tests-running/sigint-to-pytest": Row(xdist=XDIST_LOAD, env={"EACH": "1"}, when=some_test_started,
                                          send=[SIGINT_PYTEST], said=[INTERRUPTED, GENERATED],
                                          unsaid=["was stopped"], every_test=False, within=25),
    # The same while each worker runs a test that sleeps: it is interrupted, and in the report as broken.
    "tests-running/sigint-to-pytest-held": Row(xdist=XDIST, env={"HOLD_IN": "0 1", "HOLD_FOR": "60"},
                                               when=held_tests_started, send=[SIGINT_PYTEST],
                                               said=[INTERRUPTED, GENERATED], unsaid=["was stopped"],
                                               every_test=False, within=25),
    # Ctrl+C at the terminal while the workers run tests: the controller tells its workers as well, and a
    # worker that took the terminal's key takes no second one (its test cleans up undisturbed).
    "tests-running/ctrl-c": Row(xdist=XDIST, env={"HOLD_IN": "0 1", "HOLD_FOR": "60", "CLEAN_UP": "1"},
                                when=held_tests_started, send=[SIGINT_JOB], said=[INTERRUPTED, GENERATED],
                                unsaid=["was stopped"], every_test=False, within=25),
    # Ctrl+C while tests that hold it back run, then again once the wait for them is said: the second is said
    # when it comes, no report is made, and the workers still write their tests' results.
    "workers-ending/ctrl-c-twice": Row(xdist=XDIST, env={"HOLD_IN": "0 1", "HOLD_FOR": "25", "DEAF": "1"},
                                       when=held_tests_started, send=[SIGINT_JOB, SIGINT_JOB], report=False,
                                       said=[NO_REPORT], unsaid=[INTERRUPTED, "in the report as broken"],
                                       every_test=False, said_while_running=NO_REPORT),
    # A worker that crashes is not waited for; its test is in the report as broken, with pytest-xdist's text.
    "tests-running/worker-exits": Row(xdist=XDIST_LOAD, env={"CRASH_IN": "3", "CRASH": "exit"}, status=1,
                                      said=[GENERATED], unsaid=["was stopped"], within=25),
    "tests-running/worker-segfaults": Row(xdist=XDIST_LOAD, env={"CRASH_IN": "2", "CRASH": "segv"}, status=1,
                                          said=[GENERATED], unsaid=["was stopped"], within=25),
    # A worker whose test holds Ctrl+C back is stopped after 30 s, its test in the report as broken, and what its
    # figure pool left is removed.
    "workers-ending/worker-hung": Row(xdist=XDIST, env={"HOLD_IN": "0", "HOLD_FOR": "120", "DEAF": "1"},
                                      when=held_tests_started, send=[SIGINT_JOB],
                                      said=[INTERRUPTED, GENERATED], every_test=False, within=90),
    # SIGTERM or SIGHUP while the workers run tests: the run ends by it once the workers and their figure
    # pools have ended.
    "tests-running/sigterm-to-the-job/xdist": Row(
        xdist=XDIST, env={"HOLD_IN": "0 1", "HOLD_FOR": "60"}, when=figure_drawn_and_held_tests_started,
        send=[(signal.SIGTERM, True)], status=-signal.SIGTERM, report=False, every_test=None, nothing_outlives=True),
    "tests-running/sighup-to-the-job/xdist": Row(
        xdist=XDIST, env={"HOLD_IN": "0 1", "HOLD_FOR": "60"}, when=figure_drawn_and_held_tests_started,
        send=[(signal.SIGHUP, True)], status=-signal.SIGHUP, report=False, every_test=None, nothing_outlives=True),
    "tests-running/sigterm-to-pytest/xdist": Row(
        xdist=XDIST, env={"HOLD_IN": "0 1", "HOLD_FOR": "60"}, when=figure_drawn_and_held_tests_started,
        send=[(signal.SIGTERM, False)], status=-signal.SIGTERM, report=False, every_test=None, nothing_outlives=True),
    # SIGTERM or SIGHUP while the report is generated or served ends the run by that signal, once the command
    # has ended, and leaves nothing in the temporary folder.
    "generating/sigterm-to-the-job": Row(env={"GENERATE_WAIT": "60"}, when=generating,
                                         send=[(signal.SIGTERM, True)], status=-signal.SIGTERM, report=None),
    "generating/sighup-to-pytest": Row(env={"GENERATE_WAIT": "60"}, when=generating,
                                       send=[(signal.SIGHUP, False)], status=-signal.SIGHUP, report=None),
    "serving/sighup-to-the-job": Row(open_allure=True, when=serving, send=[(signal.SIGHUP, True)],
                                     status=-signal.SIGHUP, report=None),
    "serving/sigterm-to-pytest": Row(open_allure=True, when=serving, send=[(signal.SIGTERM, False)],
                                     status=-signal.SIGTERM, report=None),
    # The real report server gets the job's signal and the one the run passes on: it still has its time to
    # remove the report it made in java.io.tmpdir.
    # The job's signal, as it comes under load: korvane-allure takes it and passes it on to its server before
    # pytest passes it on as well, which is no second signal to korvane-allure.
    "serving/sigterm-to-the-job-pytest-late": Row(open_allure=True, generator=SLOW_TO_CLEAN_UP, when=serving,
                                                  send=[(signal.SIGTERM, COMMAND_FIRST)], status=-signal.SIGTERM,
                                                  report=None),
    "serving/sighup-to-the-job-pytest-late": Row(open_allure=True, generator=SLOW_TO_CLEAN_UP, when=serving,
                                                 send=[(signal.SIGHUP, COMMAND_FIRST)], status=-signal.SIGHUP,
                                                 report=None),
    "serving/sigterm-to-the-job/real-generator": Row(open_allure=True, real=True, when=server_started,
                                                     send=[(signal.SIGTERM, True)], status=-signal.SIGTERM,
                                                     report=None),
    "serving/sighup-to-the-job/real-generator": Row(open_allure=True, real=True, when=server_started,
                                                    send=[(signal.SIGHUP, True)], status=-signal.SIGHUP, report=None),
}


@pytest.fixture
def temporary():
    """The run's private temporary folder: short, as the path of the fork server's socket in it must be."""
    folder = tempfile.mkdtemp(prefix="kv", dir="/tmp")
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


def left_in(temporary):
    """What is left in the run's temporary folder and in its java.io.tmpdir ("java" in it), but pytest's own
    folders (pytest-of-<user>), which pytest keeps on purpose."""
    return sorted([name for name in os.listdir(temporary) if not name.startswith("pytest-of-") and name != "java"] +
                  [os.path.join("java", name) for name in os.listdir(temporary / "java")])


def results_by_test(results):
    counted = collections.Counter()
    found = {}
    for path in glob.glob(str(results / "*-result.json")):
        with open(path) as handle:
            result = json.load(handle)
        counted[result["name"]] += 1
        found[result["name"]] = result
    return counted, found


@pytest.mark.parametrize("case", [pytest.param(row, id=name, marks=[pytest.mark.report_generator] if row.real else [])
                                  for name, row in ROWS.items()])
def test_run_end(tmp_path, temporary, case):
    write(tmp_path, SUITE)
    old_report(tmp_path)
    state, started = tmp_path / "state", tmp_path / "started"
    (state / "ending").mkdir(parents=True)
    started.mkdir()
    bin_dir = None if case.real else stand_in_generator(tmp_path, serve=SERVE, generate=GENERATE)
    (temporary / "java").mkdir()
    env = {name: str(state / value) if name in ("SLOW_POOL_CLOSE", "SLOW_END") else value
           for name, value in case.env.items()}
    if case.generator:
        generator = tmp_path / "generator"
        generator.write_text(case.generator)
        # korvane-allure itself, also where the environment has no console scripts.
        (bin_dir / "korvane-allure").write_text(REAL_KORVANE_ALLURE.format(python=sys.executable))
        for script in (generator, bin_dir / "korvane-allure"):
            script.chmod(0o755)
        env.update(KORVANE_ALLURE_GENERATOR=str(generator), JAVA_TMP=str(temporary / "java"))
    env.update(STARTED=str(started), STATE=str(state), TMPDIR=str(temporary), ALLURE_NO_ANALYTICS="true",
               JAVA_OPTS="-Djava.io.tmpdir=" + str(temporary / "java"))
    args = ("--alluredir", "results") + case.xdist + (("--open-allure",) if case.open_allure
                                                                        else ())
    run = SessionRun(tmp_path, *args, path_first=bin_dir, extra_env=env)
    try:
        began = time.monotonic()
        if case.when:
            if case.when is server_started:
                wait_for(lambda: server_started(run) or run.process.poll() is not None, 240, "the server")
            else:
                wait_for(lambda: case.when(state, started) or run.process.poll() is not None, 240, "the phase")
            assert run.process.poll() is None, run.output()
            began = time.monotonic()
        if case.send:
            number, to_the_job = case.send[0]
            if to_the_job == COMMAND_FIRST:
                [command] = [pid for pid, line in session_processes(run.process.pid)
                             if "korvane-allure serve" in line]
                os.kill(command, number)
                time.sleep(0.3)
                run.signal_pytest(number)
            else:
                (run.signal_group if to_the_job else run.signal_pytest)(number)
        status = finish(run, case, began)
        if case.nothing_outlives:
            assert live_session_processes(run.process.pid) == [], run.output()
        output = run.output()
        assert status == case.status, output
        lines = output.splitlines()
        for line in case.said:
            assert line in lines, output
        for text in case.unsaid:
            assert text not in output, output
        for word in ("Traceback", "INTERNALERROR", "PluggyTeardownRaisedWarning"):
            assert word not in output, output
        commands = recorded_commands(tmp_path)
        if case.report is not None:
            assert ("generate results --clean -o allure-html" in commands) == case.report, output
        # Every test at most once; every one that started (or every one, where all ran) exactly once.
        counted, found = results_by_test(tmp_path / "results")
        assert max(counted.values(), default=1) == 1, counted
        ran = {"test_n[{}]".format(name) for name in os.listdir(started) if not name.startswith("cleaned-")}
        if "CLEAN_UP" in case.env:
            held = case.env["HOLD_IN"].split()
            assert sorted(name for name in os.listdir(started) if name.startswith("cleaned-")) == \
                ["cleaned-" + n for n in held], output
        expected = set(TESTS) if case.every_test else ran if case.every_test is False else set()
        assert expected <= set(counted), (sorted(expected - set(counted)), output)
        for n in case.env.get("CRASH_IN", "").split():
            crashed = found["test_n[{}]".format(n)]
            assert crashed["status"] == "broken", crashed
            said = re.fullmatch(r"worker '(gw\d+)' crashed while running 'test_six\.py::test_n\[{}\]'".format(n),
                                crashed["statusDetails"]["message"])
            assert said, crashed
            # A worker that is down is not waited for (one that ends slowly may be).
            for waiting in re.findall(r"^korvane: waiting up to \d+ s for the pytest-xdist workers? (.*) to end",
                                      output, re.M):
                assert said.group(1) not in waiting.split(", "), output
        # Nothing left running, nor in the temporary folder.
        wait_for(lambda: not live_session_processes(run.process.pid), 15, "the run's processes to end")
        try:
            wait_for(lambda: not left_in(temporary), 10, "the temporary folder to be emptied")
        except AssertionError:
            pytest.fail("left in the temporary folder: {}".format(left_in(temporary)))
    finally:
        run.close()


def finish(run, case, began):
    """Sends the row's second Ctrl+C (if any) once the wait for the workers is said, and waits for the end."""
    if len(case.send) == 2:
        wait_for(lambda: "korvane: waiting up to" in run.output() or run.process.poll() is not None, 120,
                 "the wait for the workers to be said")
        number, to_the_job = case.send[1]
        (run.signal_group if to_the_job else run.signal_pytest)(number)
    if case.said_while_running:
        pressed = time.monotonic()
        wait_for(lambda: case.said_while_running in run.output() or run.process.poll() is not None, 60,
                 "the line said at once")
        # The held tests hold on for 20 s more.
        assert time.monotonic() - pressed < 8 and run.process.poll() is None, "said late: " + run.output()
    status = run.wait(timeout=180)
    if case.within:
        assert time.monotonic() - began < case.within, run.output()
    return status
