"""`korvane-allure` as a supervisor of the report generator: the signals that end the command end
the generator too, nothing of it is left behind, and a `generate --clean` that is interrupted or
fails leaves the previous report as it was, for report folders as users have them (any spelling,
a link, a read-only parent, two generations at once) and whatever its results folders hold; each
line it writes says what the report folder holds.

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
import select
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
# test case per result, or misbehaves as STANDIN_MODE says. It notes its pid,
# arguments and blocked signals in "standin.json" (in STANDIN_NOTES, else its
# working directory) once it has started and, where it is to be interrupted,
# touches "standin.busy" there when it is under way; "wait-go" then waits for
# "standin.go" before it ends its report.
STANDIN = """#!{python}
import json, os, shutil, signal, sys, time
mode = os.environ.get("STANDIN_MODE", "")
notes = os.environ.get("STANDIN_NOTES", ".")
args = sys.argv[1:]
def note(name):
    open(os.path.join(notes, name), "w").close()
# Ctrl+C ends it by the signal, without a traceback.
signal.signal(signal.SIGINT, signal.SIG_IGN if "ignore-int" in mode else signal.SIG_DFL)
with open("/proc/self/status") as status:
    blocked = [int(line.split()[1], 16) for line in status if line.startswith("SigBlk:")][0]
with open(os.path.join(notes, "standin.json"), "w") as out:
    json.dump({{"pid": os.getpid(), "args": args, "blocked": blocked}}, out)
# Java's answer to Ctrl+\\: a thread dump, and on it goes.
signal.signal(signal.SIGQUIT, lambda *_: print("Full thread dump", flush=True))
if "stubborn" in mode:
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
if "term-note" in mode:
    # Java's shutdown hooks, which SIGTERM runs and SIGKILL does not.
    signal.signal(signal.SIGTERM, lambda *_: (note("standin.terminated"), os._exit(0)))
if "shutdown-line" in mode:
    # The report server's last words on Ctrl+C.
    signal.signal(signal.SIGINT, lambda *_: (print("Shutting down...", flush=True), os._exit(130)))
if "partial-line" in mode:
    sys.stdout.write("Generating report...")
    sys.stdout.flush()
if args[0] == "serve" or "hang-first" in mode:
    note("standin.busy")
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
    note("standin.busy")
    while True:
        time.sleep(0.05)
if "wait-go" in mode:
    note("standin.busy")
    while not os.path.exists(os.path.join(notes, "standin.go")):
        time.sleep(0.02)
if "fail" in mode:
    sys.exit(3)
mark = os.environ.get("STANDIN_MARK")
with open(os.path.join(out, "widgets", "summary.json"), "w") as summary:
    summary.write('{{"new": %s}}' % (json.dumps(mark) if mark else "true"))
print("Report successfully generated to " + out, flush=True)
if "reported-hold" in mode:
    note("standin.busy")
    while True:
        time.sleep(0.05)
if "signal-parent" in mode:
    # Ctrl+C just as the generator ends, with nothing left to interrupt.
    os.kill(os.getppid(), signal.SIGINT)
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


def start(args, cwd, env, prefix=(), **streams):
    streams.setdefault("stdout", subprocess.PIPE)
    streams.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen(list(prefix) + KORVANE_ALLURE + list(args), cwd=str(cwd), env=env,
                            start_new_session=True, **streams)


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


def interrupt_generation(run, workdir, number=signal.SIGINT, send=os.kill):
    """Send `number` once the stand-in generates; return the exit status and stderr, with nothing left running."""
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to generate")
        send(run.pid, number)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        return status, run.stderr.read().decode()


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


FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)

# Runs the rest of its command line in its own place with the forwarded
# signals blocked, as the test run's plugin starts korvane-allure, once it
# has touched the file that LAUNCHED names.
BLOCKED_LAUNCHER = [sys.executable, "-c", (
    "import os, signal, sys\n"
    "signal.pthread_sigmask(signal.SIG_BLOCK, {%s})\n"
    "open(os.environ['LAUNCHED'], 'w').close()\n"
    "os.execv(sys.executable, [sys.executable] + sys.argv[1:])\n" % ", ".join(str(int(n)) for n in FORWARDED))]

# Runs the rest of its command line in its own place as the foreground job of
# the terminal on its stdin, in a session of its own.
TERMINAL_LAUNCHER = [sys.executable, "-c", (
    "import fcntl, os, sys, termios\n"
    "os.setsid()\n"
    "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execv(sys.executable, [sys.executable] + sys.argv[1:])\n")]


def unprivileged():
    """What korvane-allure is run under to be held to file permissions: root passes over them
    unless it gives up that power."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("root cannot be held to file permissions without setpriv")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"]


def blocked_in_standin(notes):
    """The forwarded signals that the stand-in generator started with blocked."""
    mask = json.loads(notes.read_text())["blocked"]
    return [number.name for number in FORWARDED if mask & (1 << (number - 1))]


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


@pytest.mark.parametrize("command, terminated", [(["serve", "results"], True), (GENERATE, False)],
                         ids=["serve", "generate"])
def test_killed_command_takes_its_generator_along(workdir, command, terminated):
    """A report server of a killed command is ended by SIGTERM, which lets Java remove its temporary
    report; a generation is killed outright, so that it writes nothing once the report folder is free for
    the next one."""
    run = start(command, workdir, environment(workdir, "hang term-note"))
    with session_cleanup(run):
        wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to start")
        os.kill(run.pid, signal.SIGKILL)
        run.wait(timeout=30)
        assert_nothing_left(run.pid)
    assert (workdir / "standin.terminated").exists() == terminated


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


def test_wait_for_a_generator_slow_to_end_is_said_once(workdir):
    """A generator that ignores the signal passed on to it is waited for, and the wait is said as it begins;
    one that ends at once (every other case here) adds no line."""
    before = snapshot(workdir / "allure-html")
    status, stderr = interrupt_generation(start(GENERATE, workdir, environment(workdir, "stubborn hang")), workdir,
                                          signal.SIGTERM)
    assert status == -signal.SIGTERM
    waiting, *rest = stderr.splitlines()
    # About 2 s of the 3 are left; a busy machine may have taken one more.
    assert re.fullmatch(r"korvane-allure: waiting up to [12] s for the report generator to end, before it is "
                        r"killed", waiting), stderr
    assert rest == ["korvane-allure: interrupted by SIGTERM; the previous report in 'allure-html' is left as it was"]
    assert snapshot(workdir / "allure-html") == before


@pytest.mark.parametrize("when", ["while-it-starts", "while-it-generates"])
@pytest.mark.parametrize("number", SIGNALS)
def test_signals_blocked_by_whoever_started_the_command(workdir, number, when):
    """A test run starts korvane-allure with the forwarded signals blocked, so that nothing interrupts the
    interpreter's start: a signal that came meanwhile is taken once the command holds its signals, one that
    comes later as if nothing had been blocked, and the generator starts with them let through."""
    before = snapshot(workdir / "allure-html")
    launched = workdir / "launched"
    run = subprocess.Popen(BLOCKED_LAUNCHER + KORVANE_ALLURE[1:] + GENERATE, cwd=str(workdir),
                           env=environment(workdir, "hang", LAUNCHED=str(launched)), start_new_session=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with session_cleanup(run):
        if when == "while-it-starts":
            deadline = time.monotonic() + 60
            while not launched.exists():
                assert time.monotonic() < deadline, "timed out waiting for the launcher"
                time.sleep(0.002)
        else:
            wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to generate")
        os.kill(run.pid, number)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        stderr = run.stderr.read().decode()
    assert status == expected_end(number)
    assert stderr == ("korvane-allure: interrupted by {}; the previous report in 'allure-html' is left as it "
                      "was\n".format(number.name))
    assert snapshot(workdir / "allure-html") == before
    if when == "while-it-generates":
        assert blocked_in_standin(workdir / "standin.json") == []


# ---------------------------------------------------------------------------
# The previous report survives an interrupted or failed generation


@pytest.mark.parametrize("send", REACHING)
@pytest.mark.parametrize("number", SIGNALS)
def test_interrupted_generation_keeps_the_previous_report(workdir, number, send):
    before = snapshot(workdir / "allure-html")
    status, stderr = interrupt_generation(start(GENERATE, workdir, environment(workdir, "hang")), workdir, number, send)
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


@pytest.mark.parametrize("mode, line, kept", [
    ("reported-hold", "korvane-allure: interrupted by SIGINT; the previous report in 'allure-html' is left as it was",
     True),
    ("ignore-int signal-parent", "korvane-allure: interrupted by SIGINT after the new report was made; it is in "
                                 "'allure-html'", False),
], ids=["as-the-generator-reports", "as-the-generator-ends"])
def test_ctrl_c_at_the_end_of_generation_says_what_the_folder_holds(workdir, mode, line, kept):
    """The generator said "successfully generated": interrupted before it ended, its report is not taken;
    ended on its own, its report is whole and is taken, though Ctrl+C came before it was moved into place."""
    before = snapshot(workdir / "allure-html")
    run = start(GENERATE, workdir, environment(workdir, mode))
    with session_cleanup(run):
        if "hold" in mode:
            wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to report")
            os.killpg(run.pid, signal.SIGINT)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        stdout, stderr = run.stdout.read().decode(), run.stderr.read().decode()
    assert (status, stdout, stderr) == (130, "Report successfully generated to allure-html\n", line + "\n")
    assert snapshot(workdir / "allure-html") == (before if kept else new_report())
    assert leftovers(workdir) == []


def test_interrupted_first_generation_leaves_no_half_report(workdir):
    shutil.rmtree(workdir / "allure-html")
    status, stderr = interrupt_generation(start(GENERATE, workdir, environment(workdir, "hang")), workdir)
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
# Report folders as users have them


def new_report(count=2, mark=None):
    files = {"data/test-cases/{}.json".format(n): '{{"uid": "new {}"}}'.format(n).encode() for n in range(count)}
    files["widgets/summary.json"] = ('{"new": %s}' % (json.dumps(mark) if mark else "true")).encode()
    return files


def leftovers(*folders):
    return [os.path.join(str(folder), name) for folder in folders for name in os.listdir(folder) if "korvane" in name]


# (working directory under the test's folder, how the report folder "rep" is spelt from there)
SPELLINGS = [
    pytest.param("rep", ".", id="dot"),
    pytest.param("rep", "./", id="dot-slash"),
    pytest.param("rep", "../rep/.", id="up-and-back"),
    pytest.param("other", "../rep", id="up"),
    pytest.param(".", "rep//", id="trailing-slashes"),
    pytest.param(".", "{abs}/rep/.", id="absolute-dot"),
]


@pytest.fixture
def spelt(workdir):
    """The previous report in "rep", and a folder "other" beside it."""
    (workdir / "allure-html").rename(workdir / "rep")
    (workdir / "other").mkdir()
    return workdir


def spelt_command(workdir, cwd, spelling):
    results = os.path.relpath(str(workdir / "results"), str(workdir / cwd))
    return ["generate", results, "--clean", "-o", spelling.format(abs=workdir)]


@pytest.mark.parametrize("cwd, spelling", SPELLINGS)
def test_every_spelling_of_a_folder_gets_the_new_report(spelt, cwd, spelling):
    result = subprocess.run(KORVANE_ALLURE + spelt_command(spelt, cwd, spelling), cwd=str(spelt / cwd),
                            env=environment(spelt, STANDIN_NOTES=str(spelt)), capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "Report successfully generated to {}\n".format(spelling.format(abs=spelt))
    assert snapshot(spelt / "rep") == new_report()
    assert leftovers(spelt) == []


@pytest.mark.parametrize("cwd, spelling", SPELLINGS)
def test_every_spelling_of_a_folder_keeps_the_previous_report_through_ctrl_c(spelt, cwd, spelling):
    before = snapshot(spelt / "rep")
    run = start(spelt_command(spelt, cwd, spelling), spelt / cwd, environment(spelt, "hang", STANDIN_NOTES=str(spelt)))
    with session_cleanup(run):
        wait_for(lambda: (spelt / "standin.busy").exists(), 60, "the stand-in to generate")
        os.killpg(run.pid, signal.SIGINT)
        status = run.wait(timeout=30)
        assert_nothing_left(run.pid)
        stderr = run.stderr.read().decode()
    assert status == 130
    assert stderr == ("korvane-allure: interrupted by SIGINT; the previous report in '{}' is left as it "
                      "was\n".format(spelling.format(abs=spelt)))
    assert snapshot(spelt / "rep") == before
    assert leftovers(spelt) == []


@pytest.fixture(params=["www/report", "{abs}/www/report"], ids=["relative", "absolute"])
def linked(workdir, request):
    """"allure-html" a link to the folder that holds the previous report, "www/report"."""
    (workdir / "www").mkdir()
    (workdir / "allure-html").rename(workdir / "www" / "report")
    target = request.param.format(abs=workdir)
    os.symlink(target, str(workdir / "allure-html"))
    return workdir, target


def test_link_to_the_report_folder_stays_a_link_to_the_new_report(linked):
    workdir, target = linked
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "Report successfully generated to allure-html\n"
    assert os.readlink(str(workdir / "allure-html")) == target
    assert snapshot(workdir / "www" / "report") == new_report()
    assert leftovers(workdir, workdir / "www") == []


def test_link_to_the_report_folder_keeps_the_previous_report_through_ctrl_c(linked):
    workdir, target = linked
    before = snapshot(workdir / "www" / "report")
    status, stderr = interrupt_generation(start(GENERATE, workdir, environment(workdir, "hang")), workdir,
                                          send=os.killpg)
    assert status == 130
    assert stderr == "korvane-allure: interrupted by SIGINT; the previous report in 'allure-html' is left as it was\n"
    assert os.readlink(str(workdir / "allure-html")) == target
    assert snapshot(workdir / "www" / "report") == before
    assert leftovers(workdir, workdir / "www") == []


def test_link_to_a_folder_not_made_yet_gets_it_made(workdir):
    shutil.rmtree(workdir / "allure-html")
    (workdir / "www").mkdir()
    os.symlink("www/report", str(workdir / "allure-html"))
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert os.readlink(str(workdir / "allure-html")) == "www/report"
    assert snapshot(workdir / "www" / "report") == new_report()


def read_line(stream, timeout):
    """One line of a child's pipe, waiting at most `timeout` seconds for it."""
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "timed out waiting for a line"
    return stream.readline().decode()


@pytest.fixture
def two_runs(workdir):
    """A second results folder, of three results, and a folder of notes for each of two stand-ins."""
    (workdir / "results2").mkdir()
    for name in ("c", "d", "e"):
        (workdir / "results2" / (name + "-result.json")).write_text("{}")
    for notes in ("first", "second"):
        (workdir / notes).mkdir()
    return workdir


@contextlib.contextmanager
def first_and_second(workdir):
    """A first generation that holds on until "first/standin.go" is there, and a second one into the same
    folder, started once the first is under way; both cleared away afterwards."""
    first = start(GENERATE, workdir, environment(workdir, "wait-go", STANDIN_NOTES=str(workdir / "first"),
                                                  STANDIN_MARK="first"))
    with session_cleanup(first):
        wait_for(lambda: (workdir / "first" / "standin.busy").exists(), 60, "the first stand-in to generate")
        second = start(["generate", "results2", "--clean", "-o", "allure-html"], workdir,
                       environment(workdir, STANDIN_NOTES=str(workdir / "second"), STANDIN_MARK="second"))
        with session_cleanup(second):
            yield first, second


WAITING = b"korvane-allure: waiting for another report generation into 'allure-html' to end\n"


def waiting_for_a_new_folder(name):
    return ("korvane-allure: waiting for another report generation into a new folder of '.' to end; '{}' does not "
            "exist yet, and new report folders there are made one at a time\n".format(name))


@pytest.mark.parametrize("first_ends", ["finishing", "killed"])
def test_second_generation_into_a_folder_waits_for_the_first(two_runs, first_ends):
    workdir = two_runs
    with first_and_second(workdir) as (first, second):
        assert read_line(second.stderr, 60) == WAITING.decode()
        time.sleep(0.3)
        assert not (workdir / "second" / "standin.json").exists()
        if first_ends == "finishing":
            (workdir / "first" / "standin.go").touch()
            assert first.wait(timeout=30) == 0
        else:
            os.kill(first.pid, signal.SIGKILL)
            first.wait(timeout=30)
        assert second.wait(timeout=60) == 0
        assert second.stderr.read() == b""
    assert snapshot(workdir / "allure-html") == new_report(3, "second")
    assert leftovers(workdir) == []


def test_generation_waiting_for_another_can_be_interrupted(two_runs):
    workdir = two_runs
    with first_and_second(workdir) as (first, second):
        assert read_line(second.stderr, 60) == WAITING.decode()
        os.killpg(second.pid, signal.SIGINT)
        assert second.wait(timeout=30) == 130
        assert second.stderr.read() == (b"korvane-allure: interrupted by SIGINT; the previous report in "
                                        b"'allure-html' is left as it was\n")
        (workdir / "first" / "standin.go").touch()
        assert first.wait(timeout=30) == 0
    assert not (workdir / "second" / "standin.json").exists()
    assert snapshot(workdir / "allure-html") == new_report(2, "first")


def test_generations_into_two_new_folders_of_one_parent_say_what_they_wait_for(two_runs):
    workdir = two_runs
    first = start(["generate", "results", "--clean", "-o", "rep1"], workdir,
                  environment(workdir, "wait-go", STANDIN_NOTES=str(workdir / "first")))
    with session_cleanup(first):
        wait_for(lambda: (workdir / "first" / "standin.busy").exists(), 60, "the first stand-in to generate")
        second = start(["generate", "results2", "--clean", "-o", "rep2"], workdir,
                       environment(workdir, STANDIN_NOTES=str(workdir / "second")))
        with session_cleanup(second):
            assert read_line(second.stderr, 60) == waiting_for_a_new_folder("rep2")
            (workdir / "first" / "standin.go").touch()
            assert (first.wait(timeout=30), second.wait(timeout=60)) == (0, 0)
    assert snapshot(workdir / "rep2") == new_report(3)


@pytest.fixture
def read_only_parent(workdir):
    """"ro" is not writable: it holds the previous report "ro/rep", which is."""
    write_previous_report(workdir / "ro" / "rep")
    (workdir / "ro").chmod(0o555)
    yield workdir
    (workdir / "ro").chmod(0o755)


IN_PLACE = ("korvane-allure: the new report cannot be made beside 'ro/rep', whose parent folder is not writable, "
            "so it is generated in place; an interruption would not keep the previous report\n")


def test_folder_in_a_read_only_parent_gets_its_report_in_place(read_only_parent):
    workdir = read_only_parent
    result = subprocess.run(unprivileged() + KORVANE_ALLURE + ["generate", "results", "--clean", "-o", "ro/rep"],
                            cwd=str(workdir), env=environment(workdir), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr, result.stdout) == (0, IN_PLACE, "Report successfully generated to ro/rep\n")
    assert snapshot(workdir / "ro" / "rep") == new_report()
    assert os.listdir(workdir / "ro") == ["rep"]


@pytest.mark.parametrize("mode, held", [
    ("hang", "the report in 'ro/rep' is missing or incomplete"),
    ("hang-first", "the previous report in 'ro/rep' is left as it was"),
], ids=["after-emptying", "before-emptying"])
def test_interrupted_generation_in_place_says_what_the_folder_holds(read_only_parent, mode, held):
    workdir = read_only_parent
    before = snapshot(workdir / "ro" / "rep")
    run = start(["generate", "results", "--clean", "-o", "ro/rep"], workdir, environment(workdir, mode),
                prefix=unprivileged())
    assert interrupt_generation(run, workdir, send=os.killpg) == (
        130, IN_PLACE + "korvane-allure: interrupted by SIGINT; " + held + "\n")
    assert (snapshot(workdir / "ro" / "rep") == before) == (mode == "hang-first")


def test_folder_that_cannot_be_made_is_one_line(read_only_parent):
    workdir = read_only_parent
    result = subprocess.run(unprivileged() + KORVANE_ALLURE + ["generate", "results", "--clean", "-o", "ro/new"],
                            cwd=str(workdir), env=environment(workdir), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, "korvane-allure: the report folder 'ro/new' cannot be made: its parent folder is not writable\n")
    assert not (workdir / "standin.json").exists()


@pytest.fixture(params=[".", "data", "data/test-cases"], ids=["folder", "data", "deeper"])
def read_only_report_part(workdir, request):
    """A part of the previous report in "allure-html" that its user may not change, as a root
    container or another user leaves it; returns it as the lines name it."""
    part = workdir / "allure-html" / request.param
    part.chmod(0o555)
    yield os.path.normpath(os.path.join("allure-html", request.param))
    part.chmod(0o755)


def test_report_that_cannot_be_replaced_is_said_before_anything_moves(workdir, read_only_report_part):
    before = snapshot(workdir / "allure-html")
    for _ in range(2):  # and the next run finds nothing left in its way
        result = subprocess.run(unprivileged() + KORVANE_ALLURE + GENERATE, cwd=str(workdir),
                                env=environment(workdir), capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr, result.stdout) == (
            1, "korvane-allure: the report cannot be replaced, because this user may not change '{}'; the previous "
               "report in 'allure-html' is left as it was\n".format(read_only_report_part), "")
        assert snapshot(workdir / "allure-html") == before
        assert leftovers(workdir) == []
        assert not (workdir / "standin.json").exists()


def test_empty_read_only_folder_in_the_report_does_not_keep_it(workdir):
    """An empty folder is removed through its parent: its own permissions do not matter."""
    (workdir / "allure-html" / "extra").mkdir()
    (workdir / "allure-html" / "extra").chmod(0o555)
    result = subprocess.run(unprivileged() + KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert snapshot(workdir / "allure-html") == new_report()
    assert leftovers(workdir) == []


def test_read_only_report_of_a_killed_run_left_beside_does_not_block_the_next(workdir):
    # An earlier run swapped out a report whose folders are read-only.
    write_previous_report(workdir / ".allure-html.korvane-new")
    for folder in ("data/test-cases", "data", "."):
        (workdir / ".allure-html.korvane-new" / folder).chmod(0o555)
    result = subprocess.run(unprivileged() + KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert snapshot(workdir / "allure-html") == new_report()
    assert leftovers(workdir) == []


def no_folder(kind):
    """What stands where the report folder "allure-html" is given: a user's file, or links that
    lead to none."""
    def make(workdir):
        shutil.rmtree(workdir / "allure-html")
        if kind == "file":
            (workdir / "allure-html").write_text("my notes")
        elif kind == "link-to-file":
            (workdir / "notes.txt").write_text("my notes")
            os.symlink("notes.txt", str(workdir / "allure-html"))
        else:
            os.symlink("loop", str(workdir / "allure-html"))
            os.symlink("allure-html", str(workdir / "loop"))
    return make


@pytest.mark.parametrize("make, problem", [
    (no_folder("file"), "is not a folder"),
    (no_folder("link-to-file"), "is not a folder"),
    (no_folder("loop"), "cannot be reached (Too many levels of symbolic links)"),
], ids=["file", "link-to-file", "link-loop"])
def test_report_folder_that_is_none_is_refused_and_kept(workdir, make, problem):
    make(workdir)
    before = {name: os.readlink(workdir / name) if os.path.islink(workdir / name) else (workdir / name).read_bytes()
              for name in os.listdir(workdir) if name in ("allure-html", "loop", "notes.txt")}
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, "korvane-allure: the report folder 'allure-html' {}; it is left as it was, and no report was "
           "made\n".format(problem))
    assert before == {name: os.readlink(workdir / name) if os.path.islink(workdir / name)
                      else (workdir / name).read_bytes() for name in before}
    assert leftovers(workdir) == []
    assert not (workdir / "standin.json").exists()


@pytest.mark.parametrize("results", ["allure-html", "allure-html/res", "./allure-html/../allure-html/res"])
def test_results_inside_the_report_folder_are_refused(workdir, results):
    shutil.copytree(workdir / "results", workdir / "allure-html" / "res")
    before = snapshot(workdir / "allure-html")
    result = subprocess.run(KORVANE_ALLURE + ["generate", results, "--clean", "-o", "allure-html"], cwd=str(workdir),
                            env=environment(workdir), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, "korvane-allure: the results folder '{}' lies inside the report folder, which the new report replaces; "
           "the previous report in 'allure-html' is left as it was\n".format(results))
    assert snapshot(workdir / "allure-html") == before
    assert not (workdir / "standin.json").exists()


def ended_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


def mark_undrawn_figures(results, owners):
    """A test result in `results` naming one figure per process id of `owners`, none of them drawn yet:
    the figure pool's marker of each holds its process's id. Returns the figures' file names."""
    files = ["{}-{}-attachment.png".format(n, owner) for n, owner in enumerate(owners)]
    for file_name, owner in zip(files, owners):
        (results / (file_name + ".pending")).write_text(str(owner))
    result = json.loads((results / "a-result.json").read_text() or "{}")
    result["attachments"] = [{"source": f, "name": "Vin {}".format(n), "type": "image/png"} for n, f in enumerate(files)]
    (results / "a-result.json").write_text(json.dumps(result))
    return files


def test_figures_a_killed_run_left_undrawn_are_withdrawn(workdir):
    ended, running = mark_undrawn_figures(workdir / "results", [ended_pid(), os.getpid()])
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(workdir), env=environment(workdir),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        0, "korvane-allure: the report figure 'Vin 0' could not be drawn (the process drawing it ended before it "
           "was drawn); it is left out of the report\n")
    assert [a["source"] for a in json.loads((workdir / "results" / "a-result.json").read_text())["attachments"]] == [
        running]
    assert sorted(name for name in os.listdir(workdir / "results") if name.endswith(".pending")) == [
        running + ".pending"]


def make_results(kind):
    """A results folder of the kind named, in the working directory; returns its name."""
    def make(workdir):
        if kind == "file":
            (workdir / "results.txt").write_text("")
            return "results.txt"
        folder = workdir / kind
        folder.mkdir()
        if kind == "by-products":
            (folder / "history").mkdir()
            (folder / "history" / "history.json").write_text("{}")
            (folder / "x-container.json").write_text("{}")
            (folder / "y-attachment.png").write_bytes(b"")
        if kind == "unreadable":
            folder.chmod(0)
        return kind
    return make


KEPT = "; the previous report in 'allure-html' is left as it was\n"


@pytest.mark.parametrize("made, given, line", [
    ([], ["resutls"], "the results folder 'resutls' does not exist"),
    ([], [], "the results folder 'allure-results' does not exist"),
    (["file"], ["results.txt"], "the results folder 'results.txt' is not a folder"),
    (["unreadable"], ["unreadable"], "the results folder 'unreadable' cannot be read (Permission denied)"),
    (["empty"], ["empty"], "the results folder 'empty' holds no test results"),
    (["by-products"], ["by-products"], "the results folder 'by-products' holds no test results"),
    ([], ["results", "missing"], "the results folder 'missing' does not exist"),
    (["empty", "by-products"], ["empty", "by-products"], "the results folders 'empty', 'by-products' hold no test results"),
], ids=["missing", "default-missing", "not-a-folder", "unreadable", "empty", "no-test-results", "one-of-two-missing",
        "two-empty"])
def test_nothing_to_report_from_keeps_the_previous_report(workdir, made, given, line):
    for kind in made:
        make_results(kind)(workdir)
    prefix = unprivileged() if "unreadable" in made else []
    before = snapshot(workdir / "allure-html")
    try:
        result = subprocess.run(prefix + KORVANE_ALLURE + ["generate"] + given
                                + ["--clean", "-o", "allure-html"], cwd=str(workdir), env=environment(workdir),
                                capture_output=True, text=True, timeout=60)
    finally:
        if "unreadable" in made:
            (workdir / "unreadable").chmod(0o755)
    assert (result.returncode, result.stderr) == (1, "korvane-allure: " + line + KEPT)
    assert snapshot(workdir / "allure-html") == before
    assert not (workdir / "standin.json").exists()
    assert leftovers(workdir) == []


def test_nothing_to_report_from_makes_no_empty_first_report(workdir):
    shutil.rmtree(workdir / "allure-html")
    (workdir / "empty").mkdir()
    result = subprocess.run(KORVANE_ALLURE + ["generate", "empty", "--clean", "-o", "allure-html"], cwd=str(workdir),
                            env=environment(workdir), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (
        1, "korvane-allure: the results folder 'empty' holds no test results; no report was written to 'allure-html'\n")
    assert not (workdir / "allure-html").exists()


def test_an_empty_results_folder_beside_one_with_results_is_no_error(workdir):
    (workdir / "empty").mkdir()
    result = subprocess.run(KORVANE_ALLURE + ["generate", "results", "empty", "--clean", "-o", "allure-html"],
                            cwd=str(workdir), env=environment(workdir), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")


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


def read_terminal(master, until, timeout=60):
    """What the terminal shows, read until `until` is in it or the terminal is closed."""
    shown = b""
    deadline = time.monotonic() + timeout
    while until not in shown:
        assert time.monotonic() < deadline, "timed out waiting for {!r} in {!r}".format(until, shown)
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:         # EIO: nothing has the terminal open any more
                break
            if not chunk:
                break
            shown += chunk
    return shown


@pytest.mark.parametrize("command, mode, shown", [
    (GENERATE, "hang", "^C\r\nkorvane-allure: interrupted by SIGINT; the previous report in 'allure-html' is left "
                       "as it was\r\n"),
    (GENERATE, "ignore-int wait-go", "^C\r\nReport successfully generated to allure-html\r\nkorvane-allure: "
                                     "interrupted by SIGINT after the new report was made; it is in 'allure-html'\r\n"),
    (["serve", "results"], "shutdown-line", "^C\r\nShutting down...\r\n"),
], ids=["own-line", "generator-line", "server-line"])
def test_lines_after_ctrl_c_at_a_terminal_start_lines_of_their_own(workdir, command, mode, shown):
    """Ctrl+C at a terminal echoes "^C", which leaves its line open: a line written after it, the
    command's own or the generator's (the report server's too), starts a line of its own."""
    master, slave = os.openpty()
    try:
        run = subprocess.Popen(TERMINAL_LAUNCHER + KORVANE_ALLURE[1:] + command, cwd=str(workdir),
                               env=environment(workdir, mode), stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        with session_cleanup(run):
            wait_for(lambda: (workdir / "standin.busy").exists(), 60, "the stand-in to start")
            os.write(master, b"\x03")
            seen = read_terminal(master, b"^C")
            # The generator writes its line only once the key is echoed.
            (workdir / "standin.go").touch()
            status = run.wait(timeout=30)
            seen += read_terminal(master, b"\0")
            assert_nothing_left(run.pid)
    finally:
        os.close(master)
    assert status == 130
    assert seen.decode() == shown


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
@pytest.mark.parametrize("linked", [False, True], ids=["folder", "link"])
def test_ctrl_c_during_real_generation_keeps_the_previous_report(tmp_path, linked):
    # Enough results that the generation is well under way when Ctrl+C comes.
    write_results(tmp_path / "results", 1500)
    report = tmp_path / "allure-html"
    if linked:
        (tmp_path / "www").mkdir()
        os.symlink("www/report", str(report))
        report = tmp_path / "www" / "report"
    first = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(tmp_path), env=real_environment(),
                           capture_output=True, text=True, timeout=300)
    assert first.returncode == 0, first.stdout + first.stderr
    before = snapshot(report)
    assert "history/history.json" in before
    run = start(GENERATE, tmp_path, real_environment())
    with session_cleanup(run):
        staging = report.parent / ".{}.korvane-new".format(report.name)
        wait_for(lambda: (staging / "data").exists(), 120, "the generator to write")
        os.killpg(run.pid, signal.SIGINT)
        status = run.wait(timeout=60)
        assert_nothing_left(run.pid)
        stderr = run.stderr.read().decode()
    assert status == 130, stderr
    assert stderr.splitlines()[-1] == ("korvane-allure: interrupted by SIGINT; the previous report in 'allure-html' "
                                       "is left as it was")
    assert "Traceback" not in stderr
    assert snapshot(report) == before
    if linked:
        assert os.readlink(str(tmp_path / "allure-html")) == "www/report"
        assert os.listdir(tmp_path / "www") == ["report"]
    assert sorted(os.listdir(tmp_path)) == ["allure-html", "results"] + (["www"] if linked else [])


@pytest.mark.report_generator
def test_two_real_generations_into_one_folder_make_one_whole_report(tmp_path):
    write_results(tmp_path / "results24", 24)
    write_results(tmp_path / "results12", 12)
    first = start(["generate", "results24", "--clean", "-o", "allure-html"], tmp_path, real_environment())
    with session_cleanup(first):
        # The folder beside the report is made once the first holds the report folder.
        wait_for(lambda: (tmp_path / ".allure-html.korvane-new").exists(), 120, "the first generation to start")
        second = start(["generate", "results12", "--clean", "-o", "allure-html"], tmp_path, real_environment())
        with session_cleanup(second):
            assert read_line(second.stderr, 120) == waiting_for_a_new_folder("allure-html")
            assert first.wait(timeout=300) == 0
            assert second.wait(timeout=300) == 0
            assert second.stderr.read() == b""
    summary = json.loads((tmp_path / "allure-html" / "widgets" / "summary.json").read_text())
    assert summary["statistic"]["total"] == 12
    assert len(os.listdir(tmp_path / "allure-html" / "data" / "test-cases")) == 12
    assert sorted(os.listdir(tmp_path)) == ["allure-html", "results12", "results24"]


def serve_real(tmp_path, java_tmp):
    """`korvane-allure serve` of one result by the real server, its temporary report in `java_tmp`;
    returns the command and the address it serves at, once it serves."""
    write_results(tmp_path / "results", 1)
    java_tmp.mkdir()
    run = start(["serve", "results"], tmp_path, real_environment(JAVA_OPTS="-Djava.io.tmpdir=" + str(java_tmp)),
                stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = run.stdout.readline().decode()
        assert line, "the report server ended before it served"
        found = re.search(r"Server started at <(http://127\.0\.0\.1:\d+)/?>", line)
        if found:
            return run, found.group(1)
    raise AssertionError("the report server did not start")


@pytest.mark.report_generator
@pytest.mark.parametrize("send", REACHING)
def test_ctrl_backslash_ends_the_real_report_server(tmp_path, send):
    # The server's report is made in Java's temporary folder, which its
    # shutdown hooks empty: the server must end through them.
    java_tmp = tmp_path / "java-tmp"
    run, url = serve_real(tmp_path, java_tmp)
    with session_cleanup(run):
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


@pytest.mark.report_generator
def test_killed_command_leaves_no_temporary_report_of_the_real_server(tmp_path):
    java_tmp = tmp_path / "java-tmp"
    run, _ = serve_real(tmp_path, java_tmp)
    with session_cleanup(run):
        assert os.listdir(java_tmp) != []
        os.kill(run.pid, signal.SIGKILL)
        run.wait(timeout=30)
        assert_nothing_left(run.pid)
    assert os.listdir(java_tmp) == []


@pytest.mark.report_generator
def test_real_report_that_cannot_be_replaced_is_kept_whole(tmp_path):
    write_results(tmp_path / "results", 3)
    first = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(tmp_path), env=real_environment(),
                           capture_output=True, text=True, timeout=300)
    assert first.returncode == 0, first.stdout + first.stderr
    (tmp_path / "allure-html" / "data").chmod(0o555)
    try:
        before = snapshot(tmp_path / "allure-html")
        second = subprocess.run(unprivileged() + KORVANE_ALLURE + GENERATE, cwd=str(tmp_path),
                                env=real_environment(), capture_output=True, text=True, timeout=300)
        assert (second.returncode, second.stderr) == (
            1, "korvane-allure: the report cannot be replaced, because this user may not change "
               "'allure-html/data'; the previous report in 'allure-html' is left as it was\n")
        assert snapshot(tmp_path / "allure-html") == before
        assert sorted(os.listdir(tmp_path)) == ["allure-html", "results"]
    finally:
        (tmp_path / "allure-html" / "data").chmod(0o755)


@pytest.mark.report_generator
def test_real_report_leaves_out_the_figures_a_killed_run_left_undrawn(tmp_path):
    write_results(tmp_path / "results", 2)
    (tmp_path / "results" / "0-result.json").rename(tmp_path / "results" / "a-result.json")
    mark_undrawn_figures(tmp_path / "results", [ended_pid()])
    result = subprocess.run(KORVANE_ALLURE + GENERATE, cwd=str(tmp_path), env=real_environment(),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "left out of the report" in result.stderr
    assert not os.path.exists(tmp_path / "allure-html" / "data" / "attachments") or not os.listdir(
        tmp_path / "allure-html" / "data" / "attachments")
    assert [name for name in os.listdir(tmp_path / "results") if not name.endswith("-result.json")] == []
