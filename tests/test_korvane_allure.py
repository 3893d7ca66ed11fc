"""`korvane-allure` as a supervisor of the report generator: the signals that end the command end
the generator too, nothing of it is left behind, and a `generate --clean` that is interrupted or
fails leaves the previous report as it was.

Each run starts `korvane-allure` in a session of its own, as a terminal starts a foreground job,
signals it with `os.kill` (as `kill` does) or `os.killpg` (as Ctrl+C and Ctrl+\\ do) and looks for
what is left by session id. A stand-in generator (KORVANE_ALLURE_GENERATOR) models the Java one
where that is too slow or cannot be made to misbehave; the cases marked `report_generator` run
the real one.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import psutil
import pytest

# korvane-allure as pip installs it, also where this interpreter's
# environment has no such script (the sanitizer's).
KORVANE_ALLURE = [sys.executable, "-c", "import sys\nfrom korvane.tools import korvane_allure\n"
                  "sys.argv = ['korvane-allure'] + sys.argv[1:]\nsys.exit(korvane_allure())\n"]

GENERATE = ["generate", "results", "--clean", "-o", "allure-html"]

# The stand-in generator. `serve` runs until it is ended; `generate` empties
# its report folder first, as --clean does, and then writes a report of one
# test case per result, or misbehaves as STANDIN_MODE says. It notes its pid
# and arguments in "standin.json" once it has started and, where it is to be
# interrupted, touches "standin.busy" when it is under way.
STANDIN = """#!{python}
import json, os, shutil, signal, sys, time
mode = os.environ.get("STANDIN_MODE", "")
args = sys.argv[1:]
# Ctrl+C ends it by the signal, without a traceback.
signal.signal(signal.SIGINT, signal.SIG_DFL)
with open("standin.json", "w") as out:
    json.dump({{"pid": os.getpid(), "args": args}}, out)
# Java's answer to Ctrl+\\: a thread dump, and on it goes.
signal.signal(signal.SIGQUIT, lambda *_: print("Full thread dump", flush=True))
if "stubborn" in mode:
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
if "partial-line" in mode:
    sys.stdout.write("Generating report...")
    sys.stdout.flush()
if args[0] == "serve":
    open("standin.busy", "w").close()
    while True:
        time.sleep(0.05)
out = args[args.index("-o") + 1] if "-o" in args else "allure-report"
if "--clean" in args:
    shutil.rmtree(out, ignore_errors=True)
os.makedirs(os.path.join(out, "data", "test-cases"), exist_ok=True)
os.makedirs(os.path.join(out, "widgets"), exist_ok=True)
results = [name for name in os.listdir(args[1]) if name.endswith("-result.json")]
cases = results[:-1] if "lose-one" in mode else results
for n, _ in enumerate(cases):
    with open(os.path.join(out, "data", "test-cases", "%d.json" % n), "w") as case:
        case.write('{{"uid": "new %d"}}' % n)
if "hang" in mode:
    open("standin.busy", "w").close()
    while True:
        time.sleep(0.05)
if "fail" in mode:
    sys.exit(3)
with open(os.path.join(out, "widgets", "summary.json"), "w") as summary:
    summary.write('{{"new": true}}')
print("Report successfully generated to " + out)
"""


@pytest.fixture
def workdir(tmp_path):
    """A working directory with two test results, a previous report in "allure-html" and the
    stand-in generator."""
    (tmp_path / "results").mkdir()
    for name in ("a", "b"):
        (tmp_path / "results" / (name + "-result.json")).write_text("{}")
    write_previous_report(tmp_path / "allure-html")
    standin = tmp_path / "standin"
    standin.write_text(STANDIN.format(python=sys.executable))
    standin.chmod(0o755)
    return tmp_path


def write_previous_report(folder):
    for name, text in {"index.html": "<html>old</html>", "widgets/summary.json": '{"old": true}',
                       "data/test-cases/1.json": '{"uid": "old 1"}', "data/test-cases/2.json": '{"uid": "old 2"}',
                       "history/history.json": '{"h1": {"items": []}}'}.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    os.utime(folder / "widgets" / "summary.json", (1e9, 1e9))


def snapshot(folder):
    """Every file under `folder` with its bytes."""
    return {os.path.relpath(os.path.join(root, name), folder): open(os.path.join(root, name), "rb").read()
            for root, _, names in os.walk(folder) for name in names}


def environment(workdir, mode="", **extra):
    env = dict(os.environ, KORVANE_ALLURE_GENERATOR=str(workdir / "standin"), STANDIN_MODE=mode)
    env.pop("JAVA_OPTS", None)
    env.update(extra)
    return env


def start(args, cwd, env, **streams):
    streams.setdefault("stdout", subprocess.PIPE)
    streams.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen(KORVANE_ALLURE + list(args), cwd=str(cwd), env=env, start_new_session=True, **streams)


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def left_in_session(session):
    """The live processes of the session (zombies, which only wait to be reaped, are gone)."""
    left = []
    for process in psutil.process_iter():
        with contextlib.suppress(psutil.Error, ProcessLookupError):
            if os.getsid(process.pid) == session and process.status() != psutil.STATUS_ZOMBIE:
                left.append(process)
    return left


def assert_nothing_left(session, timeout=15):
    deadline = time.monotonic() + timeout
    while left_in_session(session) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert left_in_session(session) == []


@contextlib.contextmanager
def session_cleanup(process):
    try:
        yield process
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        for leftover in left_in_session(process.pid):
            with contextlib.suppress(psutil.Error):
                leftover.kill()
        process.communicate()


def expected_end(number):
    return 130 if number == signal.SIGINT else -number


SIGNALS = [pytest.param(number, id=number.name) for number in
           (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)]
REACHING = [pytest.param(os.kill, id="kill"), pytest.param(os.killpg, id="terminal")]


# ---------------------------------------------------------------------------
# Signals: the child never outlives the command


@pytest.mark.parametrize("send", REACHING)
@pytest.mark.parametrize("number", SIGNALS)
def test_signal_ends_the_served_report_and_the_command(workdir, number, send):
    # The stand-in answers SIGQUIT with a "thread dump" and serves on, as Java does.
    run = start(["serve", "results"], workdir, environment(workdir))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to serve")
        send(run.pid, number)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        stdout, stderr = run.stdout.read().decode(), run.stderr.read().decode()
    assert status == expected_end(number)
    assert "Traceback" not in stderr
    assert "Full thread dump" not in stdout


def test_killed_command_takes_its_generator_along(workdir):
    run = start(GENERATE, workdir, environment(workdir, "hang"))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to generate")
        os.kill(run.pid, signal.SIGKILL)
        run.wait(timeout=30)
        assert_nothing_left(run.pid)


@pytest.mark.parametrize("command", [["serve", "results"], GENERATE], ids=["serve", "generate"])
def test_end_of_the_run_that_started_it_ends_the_generator(workdir, command):
    """A test run that is killed passes nothing on: the command watches the run's process
    (KORVANE_RUN_PID) instead, and ends as if the run had sent it SIGTERM."""
    before = snapshot(workdir / "allure-html")
    test_run = subprocess.Popen(["sleep", "120"])
    try:
        run = start(command, workdir, environment(workdir, "hang", KORVANE_RUN_PID=str(test_run.pid)))
        with session_cleanup(run):
            wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to start")
            assert run.poll() is None
            test_run.kill()
            test_run.wait()
            status = run.wait(timeout=30)
            assert_nothing_left(run.pid)
    finally:
        test_run.kill()
        test_run.wait()
    assert status == -signal.SIGTERM
    assert snapshot(workdir / "allure-html") == before


@pytest.mark.parametrize("value", ["", "0", "-1", "12ab", "99999999999"])
def test_no_run_process_to_watch_leaves_the_command_running(workdir, value):
    run = start(["serve", "results"], workdir, environment(workdir, KORVANE_RUN_PID=value))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to serve")
        time.sleep(0.5)
        assert run.poll() is None
        os.kill(run.pid, signal.SIGTERM)
        assert run.wait(timeout=30) == -signal.SIGTERM


@pytest.mark.parametrize("second, within", [(False, (2.5, 20)), (True, (0, 2.5))],
                         ids=["after-the-grace-time", "at-a-second-signal"])
def test_generator_that_does_not_end_is_killed(workdir, second, within):
    run = start(["serve", "results"], workdir, environment(workdir, "stubborn"))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to serve")
        began = time.monotonic()
        os.kill(run.pid, signal.SIGTERM)
        if second:
            time.sleep(0.3)
            os.kill(run.pid, signal.SIGTERM)
        status = run.wait(timeout=30)
        took = time.monotonic() - began
        assert_nothing_left(run.pid)
    assert status == -signal.SIGTERM
    assert within[0] <= took < within[1]                # the grace time is 3 s


# ---------------------------------------------------------------------------
# The previous report survives an interrupted or failed generation


@pytest.mark.parametrize("send", REACHING)
@pytest.mark.parametrize("number", SIGNALS)
def test_interrupted_generation_keeps_the_previous_report(workdir, number, send):
    before = snapshot(workdir / "allure-html")
    run = start(GENERATE, workdir, environment(workdir, "hang"))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to generate")
        send(run.pid, number)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        stderr = run.stderr.read().decode()
    assert status == expected_end(number)
    assert stderr == ("korvane-allure: interrupted by {}; the previous report in 'allure-html' is left as it "
                      "was\n".format(number.name))
    assert snapshot(workdir / "allure-html") == before
    assert sorted(os.listdir(workdir)) == ["allure-html", "results", "standin", "standin.busy", "standin.json"]


@pytest.mark.parametrize("mode, line, status", [
    ("fail", "korvane-allure: the report generator ended with exit status 3; the previous report in "
             "'allure-html' is left as it was", 3),
    ("lose-one", "korvane-allure: the new report holds 1 of the 2 test results in 'results'; the previous "
                 "report in 'allure-html' is left as it was", 1),
], ids=["exit-status", "tests-lost"])
def test_failed_generation_keeps_the_previous_report(workdir, mode, line, status):
    before = snapshot(workdir / "allure-html")
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir, mode),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (status, line + "\n")
    assert snapshot(workdir / "allure-html") == before
    assert sorted(os.listdir(workdir)) == ["allure-html", "results", "standin", "standin.json"]


def test_interrupted_first_generation_leaves_no_half_report(workdir):
    shutil.rmtree(workdir / "allure-html")
    run = start(GENERATE, workdir, environment(workdir, "hang"))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to generate")
        os.kill(run.pid, signal.SIGINT)
        status = run.wait(timeout=30)
        stderr = run.stderr.read().decode()
    assert status == 130
    assert stderr == "korvane-allure: interrupted by SIGINT; no report was written to 'allure-html'\n"
    assert not (workdir / "allure-html").exists()
    assert not (workdir / ".allure-html.korvane-new").exists()


@pytest.mark.parametrize("given, where", [
    ("allure-html", "allure-html"),
    ("allure-html/", "allure-html"),
    ("out/report", "out/report"),
    ("{abs}/out/report/", "out/report"),
    (None, "allure-report"),
], ids=["relative", "trailing-slash", "nested", "absolute", "default"])
def test_new_report_replaces_the_previous_one_wherever_it_goes(workdir, given, where):
    if where != "allure-html":
        write_previous_report(workdir / where)
    args = ["generate", "results", "--clean"] + (["-o", given.format(abs=workdir)] if given else [])
    result = subprocess.run(KORVANE_ALLURE + args, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    # The generator's own line names the folder the user asked for, not the one beside it.
    assert result.stdout == "Report successfully generated to {}\n".format(
        given.format(abs=workdir) if given else "allure-report")
    assert snapshot(workdir / where) == {"widgets/summary.json": b'{"new": true}',
                                         "data/test-cases/0.json": b'{"uid": "new 0"}',
                                         "data/test-cases/1.json": b'{"uid": "new 1"}'}
    parent = os.path.dirname(os.path.join(str(workdir), where))
    assert [name for name in os.listdir(parent) if "korvane" in name] == []


def test_line_left_open_by_an_ended_generator_is_passed_on(workdir):
    """The generator's output goes through the command a line at a time; what it wrote of a line
    before it was ended still reaches the terminal."""
    run = start(GENERATE, workdir, environment(workdir, "partial-line hang"))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to generate")
        os.kill(run.pid, signal.SIGTERM)
        stdout, _ = run.communicate(timeout=30)
    assert stdout == b"Generating report..."


@pytest.mark.parametrize("leftover", [".allure-html.korvane-new", ".allure-html.korvane-old"])
def test_leftovers_of_a_killed_run_are_cleared(workdir, leftover):
    write_previous_report(workdir / leftover)
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert sorted(os.listdir(workdir / "allure-html" / "data" / "test-cases")) == ["0.json", "1.json"]
    assert not (workdir / leftover).exists()


def test_run_killed_between_its_renames_gets_its_previous_report_back(workdir):
    # The previous report was renamed aside and the new one never came:
    # it goes back into place, and a failing generation leaves it there.
    (workdir / "allure-html").rename(workdir / ".allure-html.korvane-old")
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir, "fail"),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 3
    assert snapshot(workdir / "allure-html")["widgets/summary.json"] == b'{"old": true}'
    assert not (workdir / ".allure-html.korvane-old").exists()


def test_without_clean_the_generator_gets_the_command_line_as_given(workdir):
    # Without --clean the generator refuses a folder in use by itself, so
    # nothing of the previous report is at stake.
    result = subprocess.run(KORVANE_ALLURE + ["generate", "results", "-o", "allure-html"], cwd=str(workdir),
                            env=environment(workdir, "fail"), capture_output=True, text=True, timeout=60)
    assert result.returncode == 3
    noted = json.loads((workdir / "standin.json").read_text())
    assert noted["args"] == ["generate", "results", "-o", "allure-html"]


# ---------------------------------------------------------------------------
# The command's own lines


def test_own_line_starts_on_a_line_of_its_own(workdir):
    shutil.rmtree(workdir / "allure-html")
    with open(workdir / "out.txt", "w") as out:
        status = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir),
                                env=environment(workdir, "partial-line fail"), stdout=out, stderr=subprocess.STDOUT,
                                timeout=60).returncode
    assert status == 3
    assert (workdir / "out.txt").read_text() == (
        "Generating report...\nkorvane-allure: the report generator ended with exit status 3; the report is "
        "missing or incomplete\n")


def test_generator_that_cannot_start_is_one_line(workdir):
    (workdir / "standin").write_text("#!/nonexistent/interpreter\n")
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 127
    assert result.stderr == ("korvane-allure: the report generator '{}' could not be started: No such file or "
                             "directory\n".format(workdir / "standin"))


# ---------------------------------------------------------------------------
# The real generator


def write_results(folder, count):
    folder.mkdir(parents=True, exist_ok=True)
    for n in range(count):
        (folder / ("{}-result.json".format(n))).write_text(json.dumps({
            "uuid": "6f1c1c1e-0000-4000-8000-{:012d}".format(n), "historyId": "h{}".format(n),
            "name": "test_{}".format(n), "fullName": "test_x#test_{}".format(n), "status": "passed",
            "stage": "finished", "start": 1, "stop": 2, "labels": [{"name": "suite", "value": "test_x"}]}))


def real_environment(**extra):
    env = dict(os.environ, ALLURE_NO_ANALYTICS="true", **extra)
    env.pop("KORVANE_ALLURE_GENERATOR", None)
    return env


@pytest.mark.report_generator
def test_ctrl_c_during_real_generation_keeps_the_previous_report(tmp_path):
    # Enough results that the generation takes longer than the 1.5 s after
    # which Ctrl+C comes.
    write_results(tmp_path / "results", 1500)
    first = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(tmp_path), env=real_environment(),
                           capture_output=True, text=True, timeout=300)
    assert first.returncode == 0, first.stdout + first.stderr
    before = snapshot(tmp_path / "allure-html")
    assert "history/history.json" in before
    run = start(GENERATE, tmp_path, real_environment())
    with session_cleanup(run):
        time.sleep(1.5)
        os.killpg(run.pid, signal.SIGINT)
        status = run.wait(timeout=60)
        assert_nothing_left(run.pid)
        stderr = run.stderr.read().decode()
    assert status == 130, stderr
    assert stderr.splitlines()[-1] == ("korvane-allure: interrupted by SIGINT; the previous report in 'allure-html' "
                                       "is left as it was")
    assert "Traceback" not in stderr
    assert snapshot(tmp_path / "allure-html") == before
    assert sorted(os.listdir(tmp_path)) == ["allure-html", "results"]


@pytest.mark.report_generator
@pytest.mark.parametrize("send", REACHING)
def test_ctrl_backslash_ends_the_real_report_server(tmp_path, send):
    write_results(tmp_path / "results", 1)
    # The server's report is made in Java's temporary folder, which its
    # shutdown hooks empty: the server must end through them.
    java_tmp = tmp_path / "java-tmp"
    java_tmp.mkdir()
    run = start(["serve", "results"], tmp_path, real_environment(JAVA_OPTS="-Djava.io.tmpdir=" + str(java_tmp)),
                stderr=subprocess.STDOUT)
    with session_cleanup(run):
        url = None
        deadline = time.monotonic() + 120
        while url is None and time.monotonic() < deadline:
            line = run.stdout.readline().decode()
            assert line, "the report server ended before it served"
            found = re.search(r"Server started at <(http://127\.0\.0\.1:\d+)/?>", line)
            url = found and found.group(1)
        assert url, "the report server did not start"
        send(run.pid, signal.SIGQUIT)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with pytest.raises(urllib.error.URLError):
            no_proxy.open(url + "/index.html", timeout=5)
        output = run.stdout.read().decode()
    assert status == -signal.SIGQUIT
    assert "Full thread dump" not in output
    assert os.listdir(java_tmp) == []
