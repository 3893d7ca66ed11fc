"""The Allure report of a HIL run, rendered in a headless browser.

A small part of the example suite runs with the plugin, `--alluredir` and
`--report-plots all`, distributed over two pytest-xdist workers; the generated report is served from 127.0.0.1 and
opened in headless Chromium, which can resolve no other host (so the report
loads nothing from outside). The pages must name the tests with their
statuses and show an attached figure. Screenshots are kept in out/: the
failed test's page (report.png) and its figure (report-figure.png).
"""

import functools
import glob
import html
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITE = os.path.join(REPO, "examples", "hil_suite")
VENV_BIN = os.path.dirname(sys.executable)
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
SCREENSHOT = os.path.join(REPO, "out", "report.png")
FIGURE_SCREENSHOT = os.path.join(REPO, "out", "report-figure.png")

SMALL_SUITE = [
    "test_converter.py::test_soft_start_ramp",
    "test_converter.py::test_load_transient_within_one_percent",
    "runner/test_executor_tests.py",
]
STATUSES = {
    "test_soft_start_ramp": "passed",
    "test_load_transient_within_one_percent": "failed",
    "test_output_voltage_script[5.0]": "passed",
    "test_output_voltage_script[12.0]": "passed",
}

pytestmark = [
    pytest.mark.report_generator,
    pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK), reason="chromium is not installed"),
]


def run_bounded(command, timeout, **kwargs):
    """Run `command` in a session of its own; on timeout the whole session is ended."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, **kwargs)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail("{} did not finish in {} s:\n{}\n{}".format(command[0], timeout, out, err))
    return subprocess.CompletedProcess(command, process.returncode, out, err)


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    """The small suite's run and the directory of its generated report."""
    directory = tmp_path_factory.mktemp("browser run")
    env = dict(os.environ, ALLURE_NO_ANALYTICS="true",
               PATH=os.pathsep.join([VENV_BIN, os.environ.get("PATH", "")]))
    env.pop("PYTEST_ADDOPTS", None)
    env.pop("MPLBACKEND", None)
    for name in [name for name in env if name.startswith("PYTEST_XDIST_")]:
        del env[name]
    run = run_bounded([sys.executable, "-m", "pytest", "-s", "-p", "no:cacheprovider", "-n", "2", "--alluredir",
                       "results", "--report-plots", "all"] + [os.path.join(SUITE, test) for test in SMALL_SUITE],
                      timeout=240, cwd=str(directory), env=env)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "1 failed, 3 passed" in run.stdout.splitlines()[-1], run.stdout
    html = directory / "allure-html"
    assert (html / "index.html").exists(), run.stdout + run.stderr
    # Every test once: one result file each, one test case each in the report.
    assert len(glob.glob(str(directory / "results" / "*-result.json"))) == len(STATUSES)
    assert len(glob.glob(str(html / "data" / "test-cases" / "*.json"))) == len(STATUSES)
    return html


class _Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requested.append(self.path.split("?")[0])
        super().do_GET()


@pytest.fixture(scope="module")
def served(report):
    """The report served from 127.0.0.1 on a free port: (base URL, paths the browser asked for)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_Handler, directory=str(report)))
    server.requested = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:{}".format(server.server_address[1]), server.requested
    server.shutdown()
    server.server_close()


def chromium(url, *args):
    """Chromium's output for `url` after the page settled (virtual time), with a fresh profile."""
    with tempfile.TemporaryDirectory() as profile:
        command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                   "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--user-data-dir=" + profile,
                   "--no-first-run", "--virtual-time-budget=10000", *args, url]
        run = run_bounded(command, timeout=60, env=dict(os.environ, HOME=profile))
    assert run.returncode == 0, run.stderr
    return run.stdout


def case_named(report, name):
    for path in glob.glob(str(report / "data" / "test-cases" / "*.json")):
        with open(path) as handle:
            case = json.load(handle)
        if case["name"] == name:
            return case
    raise AssertionError("no test case named " + name)


def attachments(case):
    found = list(case["testStage"].get("attachments", []))
    stack = list(case["testStage"].get("steps", []))
    while stack:
        step = stack.pop()
        found += step.get("attachments", [])
        stack += step.get("steps", [])
    return found


LEAF = re.compile(r'<a class="node node__leaf".*?text_status_(\w+).*?<div class="node__name">\s*(.*?)\s*</div>', re.S)


def test_suites_page_names_the_tests_with_their_statuses(report, served):
    base, _ = served
    with open(report / "index.html") as handle:
        page = handle.read()
    assert not re.search(r'(?:src|href)\s*=\s*"(?:https?:)?//', page), page   # everything from the report itself
    dom = chromium(base + "/index.html#suites", "--dump-dom")
    assert {html.unescape(name): status for status, name in LEAF.findall(dom)} == STATUSES


def test_failed_test_page_shows_status_and_reason(report, served):
    base, _ = served
    case = case_named(report, "test_load_transient_within_one_percent")
    url = "{}/index.html#testresult/{}".format(base, case["uid"])
    dom = chromium(url, "--dump-dom")
    assert re.search(r'<span class="label label_status_failed">Failed</span>\s*</div>\s*'
                     r'<div class="test-result__name">\s*<span class="long-line">'
                     r'test_load_transient_within_one_percent</span>', dom), dom
    assert "AssertionError: The signal is not within required boundaries." in dom
    assert "assert_is_constant(signal=Vconv" in dom     # the judging step
    os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
    if os.path.exists(SCREENSHOT):
        os.remove(SCREENSHOT)
    chromium(url, "--screenshot=" + SCREENSHOT, "--window-size=1400,1000")
    with open(SCREENSHOT, "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"


def test_attached_figure_is_shown(report, served):
    base, requested = served
    case = case_named(report, "test_load_transient_within_one_percent")
    figures = [a for a in attachments(case) if a["type"] == "image/png"]
    assert [a["name"] for a in figures if a["name"].startswith("is_constant ")], figures
    figure = [a for a in figures if a["name"].startswith("is_constant ")][0]
    url = "{}/index.html#testresult/{}?attachment={}".format(base, case["uid"], figure["uid"])
    dom = chromium(url, "--dump-dom", "--window-size=1400,1000")
    source = "data/attachments/" + figure["source"]
    assert '<img class="attachment__media" src="{}">'.format(source) in dom
    assert "/" + source in requested                   # the browser fetched the figure
    with open(report / source, "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"
    chromium(url, "--screenshot=" + FIGURE_SCREENSHOT, "--window-size=1400,1000")
