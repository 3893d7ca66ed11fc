"""Report figures: drawn by worker processes while the tests go on, attached where they belong.

The pytest runs use a small HIL suite whose tests also draw every figure in
their own process (the reference), and a recording `korvane-allure` first on
PATH that checks, at the moment the report would be generated, that every
attachment the results name is written.
"""

import json
import os
import subprocess
import sys
import textwrap
import threading
import warnings

import allure_commons

import matplotlib
import matplotlib.image
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pluggy
import pytest

import korvane.api.hil as hil
import korvane.pytest_korvane.decorators as decorators
import korvane.test.capture as capture
import korvane.test.signals.impl as impl
import korvane.test.sources as sources
from korvane.allure_realtime.listener import AllurePytestLoggerListener

VENV_BIN = os.path.dirname(sys.executable)

SUITE = {
    "conftest.py": """
        import matplotlib
        import pytest

        # A user's own setting: the worker processes must draw with it too.
        matplotlib.rcParams["figure.figsize"] = (5.0, 3.5)


        @pytest.fixture
        def reference(request):
            '''Draws figures in the test's process, as files numbered in attachment order.'''
            import os
            from korvane.pytest_korvane import decorators
            folder = os.path.join(os.environ["REFERENCE_DIR"], request.node.name)
            os.makedirs(folder)
            drawn = []

            def draw(kind, subject):
                for buffer in decorators._draw(kind, subject):
                    path = os.path.join(folder, "{}.png".format(len(drawn)))
                    with open(path, "wb") as out:
                        out.write(buffer.getvalue())
                    drawn.append(path)
            return draw
        """,
    "test_figures.py": """
        import numpy as np
        import pandas as pd
        import korvane.api.hil as hil
        import korvane.test.capture as capture
        import korvane.test.harmonic as harmonic
        import korvane.test.signals as signals
        import korvane.test.sources as sources
        from korvane.pytest_korvane import decorators


        def rc_step():
            hil.load_model(seed=1)
            hil.start_simulation()
            capture.start_capture(0.1, 10000, ["Vin", "Vout"])
            hil.wait_sec(0.02)
            hil.set_source_constant_value("Vin", 5.0)
            return capture.get_capture_results()


        def test_capture_and_verdict(reference):
            frame = rc_step()
            result = signals.is_step(frame["Vout"], (-0.1, 0.1), (4.8, 5.2), (0.02, 0.08))
            for position in range(2):
                reference("capture", frame.iloc[:, [position]])
            reference("analysis", result)


        def test_grid_change_spectrum_and_step_response(reference):
            hil.load_model()
            hil.start_simulation()
            change = sources.change_grid(rms=120.0, frequency=60.0)
            reference("grid change", change.preview())  # the preview reads the device as it is now
            capture.start_capture(0.1, 20000, ["Va"])
            frame = capture.get_capture_results()
            content = harmonic.frequency_content(frame["Va"], fundamental=60.0)
            response = rc_step()
            info = signals.stepinfo(response["Vout"], 2, None, (0.1, 0.9), None, None, None, 0.02)
            reference("capture", frame)
            reference("frequency content", content)
            for position in range(2):
                reference("capture", response.iloc[:, [position]])
            reference("stepinfo", info)


        def test_figure_that_cannot_be_drawn():
            signal = pd.Series(np.ones(100), index=pd.to_timedelta(np.arange(100), unit="ms"), name="V")
            result = signals.impl.is_constant(signal, (0.9, 1.1))
            result.spans = {"broken box": (0.0,)}
            result.title = "broken figure"
            decorators.allure_plot_and_attach_analysis_decorator(lambda: result)()
        """,
    "test_worker_crash.py": """
        import os
        import time

        import numpy as np
        import pandas as pd
        from korvane.pytest_korvane import decorators
        import korvane.test.signals as signals


        class EndsTheWorker(object):
            title = "ends its worker"

            def __reduce__(self):
                return os._exit, (3,)


        def test_worker_ends_then_figures_go_on(reference):
            decorators.allure_plot_and_attach_analysis_decorator(lambda: EndsTheWorker())()
            job = decorators._FigurePool._current._jobs[-1]
            job.outcome.exception(timeout=120)  # that worker is gone
            signal = pd.Series(np.ones(50), index=pd.to_timedelta(np.arange(50), unit="ms"), name="V")
            result = signals.is_constant(signal, (0.9, 1.1))
            reference("analysis", result)
        """,
}

# Where each test's figures are attached: (step holding it or None for the
# test itself, attachment name), in order.
EXPECTED = {
    "test_capture_and_verdict": [
        ("get_capture_results()", "Vin"), ("get_capture_results()", "Vout"),
        ("is_step", None),
    ],
    "test_grid_change_spectrum_and_step_response": [
        ("change_grid(rms=120.0, frequency=60.0)", "Grid change"),
        ("get_capture_results()", "Va"),
        ("frequency_content", "Frequency Content"),
        ("get_capture_results()", "Vin"), ("get_capture_results()", "Vout"),
        ("stepinfo", "signal_stepinfo"),
    ],
    "test_figure_that_cannot_be_drawn": [],
}

CHECKING_GENERATOR = """#!{python}
import glob, json, os, sys
results = sys.argv[sys.argv.index("generate") + 1]
missing, named = [], []
def walk(node):
    for attachment in node.get("attachments", []):
        named.append(attachment["source"])
        path = os.path.join(results, attachment["source"])
        if not os.path.isfile(path) or (attachment["type"] == "image/png"
                                        and open(path, "rb").read(8) != b"\\x89PNG\\r\\n\\x1a\\n"):
            missing.append(attachment["source"])
    for step in node.get("steps", []):
        walk(step)
for path in glob.glob(os.path.join(results, "*-result.json")):
    walk(json.load(open(path)))
with open(os.environ["GENERATOR_LOG"], "a") as log:
    log.write(json.dumps({{"missing": missing, "named": len(named)}}) + "\\n")
"""


def attached_pngs(results):
    """{test name: [(holding step, attachment name, file)]} of the PNGs the results name."""
    found = {}
    for entry in os.scandir(results):
        if not entry.name.endswith("-result.json"):
            continue
        with open(entry.path) as handle:
            result = json.load(handle)
        pngs = []

        def walk(node, step):
            for attachment in node.get("attachments", []):
                if attachment["type"] == "image/png":
                    pngs.append((step, attachment["name"], attachment["source"]))
            for child in node.get("steps", []):
                walk(child, child["name"])

        walk(result, None)
        found[result["name"]] = pngs
    return found


def differing_share(first, second):
    a, b = matplotlib.image.imread(first), matplotlib.image.imread(second)
    if a.shape != b.shape:
        return 1.0
    return float(np.any(a != b, axis=-1).mean())


@pytest.fixture(scope="module")
def suite(tmp_path_factory):
    directory = tmp_path_factory.mktemp("figures")
    for name, text in SUITE.items():
        (directory / name).write_text(textwrap.dedent(text))
    bin_dir = directory / "bin"
    bin_dir.mkdir()
    generator = bin_dir / "korvane-allure"
    generator.write_text(CHECKING_GENERATOR.format(python=sys.executable))
    generator.chmod(0o755)
    return directory


def run_suite(suite, name, *args, tests="test_figures.py"):
    results, reference, log = (suite / (name + suffix) for suffix in (" results", " reference", ".log"))
    env = dict(os.environ, REFERENCE_DIR=str(reference), GENERATOR_LOG=str(log),
               PATH=os.pathsep.join([str(suite / "bin"), VENV_BIN, os.environ["PATH"]]))
    for variable in ("MPLBACKEND", "PYTEST_ADDOPTS", "PYTEST_XDIST_WORKER", "PYTEST_XDIST_WORKER_COUNT"):
        env.pop(variable, None)
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rw", tests,
                          "--alluredir", str(results), *args],
                         cwd=str(suite), env=env, capture_output=True, text=True, timeout=600)
    return run, results, reference, log


@pytest.mark.parametrize("args", [pytest.param((), id="serial"), pytest.param(("-n", "2"), id="xdist")])
def test_figures_are_written_and_attached_before_the_report(suite, args):
    run, results, reference, log = run_suite(suite, "-".join(args) or "serial", *args)
    output = run.stdout + run.stderr
    assert run.returncode == 0, output
    # Every attachment named was written by the time the report was generated.
    generated = [json.loads(line) for line in log.read_text().splitlines()]
    assert generated[-1] == {"missing": [], "named": 9}, generated
    found = attached_pngs(results)
    assert set(found) == set(EXPECTED)
    for test, expected in EXPECTED.items():
        pngs = found[test]
        assert len(pngs) == len(expected), (test, pngs)
        for (step, name, source), (want_step, want_name) in zip(pngs, expected):
            assert step is not None and step.startswith(want_step), (test, step, want_step)
            if want_name is not None:
                assert name == want_name
        # The same PNGs as drawn in the test's own process.
        for number, (_, name, source) in enumerate(pngs):
            share = differing_share(results / source, reference / test / "{}.png".format(number))
            assert share <= 0.005, (test, name, share)
    # The figure that failed: reported, and neither file nor attachment left behind.
    assert "The report figure 'broken figure' could not be drawn (IndexError" in output, output
    written = {entry.name for entry in os.scandir(results) if entry.name.endswith(".png")}
    assert written == {source for pngs in found.values() for _, _, source in pngs}
    assert not [name for name in os.listdir(results) if name.endswith((".drawing", ".withdrawing", ".pending"))]


def test_a_worker_that_ends_is_reported_and_replaced(suite):
    run, results, reference, _ = run_suite(suite, "crash", tests="test_worker_crash.py")
    output = run.stdout + run.stderr
    assert run.returncode == 0, output
    assert "The report figure 'ends its worker' could not be drawn (BrokenProcessPool" in output, output
    (pngs,) = attached_pngs(results).values()
    assert len(pngs) == 1 and pngs[0][0].startswith("is_constant("), pngs
    assert differing_share(results / pngs[0][2], reference / "test_worker_ends_then_figures_go_on" / "0.png") == 0


# ---------------------------------------------------------------------------
# Without Allure results: figures drawn only for a plugin that keeps them

ECHO_SUITE = {
    "conftest.py": """
        import logging
        import os

        import allure_commons

        from korvane.allure_realtime.listener import AllurePytestLoggerListener
        from korvane.pytest_korvane import decorators


        class Keeper(object):
            '''A user's own Allure plugin that keeps what is attached.'''

            @allure_commons.hookimpl
            def attach_data(self, body, name, attachment_type, extension):
                with open(os.environ["KEPT_LOG"], "a") as log:
                    log.write("{} {}\\n".format(body[:8] == b"\\x89PNG\\r\\n\\x1a\\n", name))


        def pytest_configure(config):
            listener = AllurePytestLoggerListener()
            allure_commons.plugin_manager.register(listener)
            config.pluginmanager.register(listener, "step-echo")
            echo = logging.getLogger("alluretestlogger")
            echo.addHandler(logging.FileHandler(os.environ["ECHO_LOG"]))
            echo.setLevel(logging.INFO)
            if os.environ.get("KEEP") == "1":
                allure_commons.plugin_manager.register(Keeper())

            drawing = decorators._draw

            def counted(kind, subject):
                with open(os.environ["DRAW_LOG"], "a") as log:
                    log.write(kind + "\\n")
                return drawing(kind, subject)
            decorators._draw = counted
        """,
    "test_echoed.py": """
        import korvane.api.hil as hil
        import korvane.test.capture as capture
        import korvane.test.harmonic as harmonic
        import korvane.test.signals as signals
        import korvane.test.sources as sources


        def test_figures():
            hil.load_model(seed=1)
            hil.start_simulation()
            sources.change_grid(rms=120.0, frequency=60.0)
            capture.start_capture(0.1, 10000, ["Va"])
            harmonic.frequency_content(capture.get_capture_results()["Va"], fundamental=60.0)
            capture.start_capture(0.1, 10000, ["Vin", "Vout"])
            hil.wait_sec(0.02)
            hil.set_source_constant_value("Vin", 5.0)
            frame = capture.get_capture_results()
            signals.is_step(frame["Vout"], (-0.1, 0.1), (4.8, 5.2), (0.02, 0.08))
            signals.stepinfo(frame["Vout"], 2, None, (0.1, 0.9), None, None, None, 0.02)
        """,
}

# The figures of test_figures, in the order the echo lists them (the verdict's
# figure, named by its long title, between Vout and signal_stepinfo).
ECHOED_FIGURES = ["Grid change", "Va", "Frequency Content", "Vin", "Vout", "signal_stepinfo"]


@pytest.mark.parametrize("keep", [False, True], ids=["nobody-keeps-them", "a-plugin-keeps-them"])
def test_without_alluredir_figures_are_drawn_only_for_a_plugin_that_keeps_them(tmp_path, keep):
    for name, text in ECHO_SUITE.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    logs = {name: tmp_path / (name + ".log") for name in ("echo", "draw", "kept")}
    env = dict(os.environ, ECHO_LOG=str(logs["echo"]), DRAW_LOG=str(logs["draw"]), KEPT_LOG=str(logs["kept"]),
               KEEP="1" if keep else "0")
    for variable in ("MPLBACKEND", "PYTEST_ADDOPTS", "PYTEST_XDIST_WORKER", "PYTEST_XDIST_WORKER_COUNT"):
        env.pop(variable, None)
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-W", "error::RuntimeWarning",
                          "--report-plots", "all", "test_echoed.py"],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # The echo lists every figure either way, in the order of the test.
    echoed = [line.strip()[len("[Attachment] "):] for line in logs["echo"].read_text().splitlines()
              if line.strip().startswith("[Attachment] ")]
    assert [name for name in echoed if name in ECHOED_FIGURES] == ECHOED_FIGURES, echoed
    verdicts = [name for name in echoed if name.startswith("is_step signal=Vout ")]
    assert len(verdicts) == 1 and echoed.index(verdicts[0]) == echoed.index("Vout") + 1, echoed
    drawn = logs["draw"].read_text().splitlines() if logs["draw"].exists() else []
    if keep:
        assert sorted(drawn) == sorted(["grid change", "capture", "frequency content", "capture", "capture",
                                        "analysis", "stepinfo"])
        kept = logs["kept"].read_text().splitlines()
        assert [line for line in kept if line.split(" ", 1)[1] in ECHOED_FIGURES + verdicts] == \
            ["True " + name for name in ECHOED_FIGURES[:5] + verdicts + ECHOED_FIGURES[5:]], kept
    else:
        assert drawn == []


class _Keeper(object):
    """An Allure plugin of a user's own that keeps each attachment's name and bytes."""

    def __init__(self):
        self.kept = []

    @allure_commons.hookimpl
    def attach_data(self, body, name, attachment_type, extension):
        self.kept.append((name, body))


class _OwnEcho(AllurePytestLoggerListener):
    """A step echo that implements the attachment hook anew (and may keep the bytes)."""

    @allure_commons.hookimpl
    def attach_data(self, body, name, attachment_type, extension):
        pass


class _PlainEcho(AllurePytestLoggerListener):
    pass


@pytest.fixture
def keeper():
    plugin = _Keeper()
    allure_commons.plugin_manager.register(plugin)
    yield plugin
    if allure_commons.plugin_manager.is_registered(plugin):
        allure_commons.plugin_manager.unregister(plugin)


@pytest.mark.parametrize("plugins, received", [
    ((), False),
    ((AllurePytestLoggerListener,), False),
    ((AllurePytestLoggerListener, _PlainEcho), False),
    ((_Keeper,), True),
    ((AllurePytestLoggerListener, _Keeper), True),
    ((_OwnEcho,), True),
], ids=["no-plugin", "echo", "echo-subclass", "user-plugin", "echo-and-user-plugin", "echo-that-keeps"])
def test_who_receives_the_bytes(monkeypatch, plugins, received):
    from allure_commons._hooks import AllureDeveloperHooks, AllureUserHooks
    manager = pluggy.PluginManager("allure")
    manager.add_hookspecs(AllureUserHooks)
    manager.add_hookspecs(AllureDeveloperHooks)
    monkeypatch.setattr(allure_commons, "plugin_manager", manager)
    for plugin in plugins:
        manager.register(plugin())
    assert decorators._bytes_received() is received
    # Plugins named as taken care of do not count.
    assert decorators._bytes_received(besides=manager.get_plugins()) is False


class _ResultsListener(object):
    """Stands for allure-pytest's listener with a test open: what the pool asks of it."""

    def __init__(self):
        self.test = types_namespace(attachments=[])
        self.allure_logger = types_namespace(get_last_item=lambda kind: self.test)


def types_namespace(**kwargs):
    import types
    return types.SimpleNamespace(**kwargs)


def test_pool_leaves_a_figure_a_user_plugin_keeps_to_the_tests_process(tmp_path, monkeypatch, keeper):
    # Queued, the figure would reach that plugin as an announcement without bytes.
    queued = []

    def start(pool):  # no workers: the queue is all this test looks at
        pool._feed, pool._feeder = types_namespace(put=queued.append), "started"
    monkeypatch.setattr(decorators._FigurePool, "_start", start)
    pool = decorators._FigurePool(listener=_ResultsListener(), results=str(tmp_path), workers=1)
    assert pool.submit("analysis", _constant_verdict(0), ["figure"]) is False
    assert queued == [] and pool.listener.test.attachments == [] and keeper.kept == []
    # Without that plugin the same figure is queued (the pool itself works here).
    allure_commons.plugin_manager.unregister(keeper)
    assert pool.submit("analysis", _constant_verdict(0), ["figure"]) is True
    assert len(queued) == 1 and [a.name for a in pool.listener.test.attachments] == ["figure"]


def _constant_verdict(number):
    signal = pd.Series(np.full(50, 1.0 + number / 10), index=pd.to_timedelta(np.arange(50), unit="ms"),
                       name="V{}".format(number))
    result = impl.is_constant(signal, (0.9, 1.1 + number / 10))
    result.title = "figure {}".format(number)
    return result


def test_figures_requested_by_several_threads_at_once(monkeypatch, keeper):
    # Through the path that leaves a figure that fails out with a warning, as
    # with a full pool. Each figure differs, so that one drawn onto another's
    # axes shows.
    monkeypatch.setattr(decorators._FigurePool, "for_current_results", classmethod(lambda cls: _FullPool()))
    verdicts = [_constant_verdict(number) for number in range(8)]
    for verdict in verdicts:
        decorators.allure_plot_and_attach_analysis_decorator(lambda verdict=verdict: verdict)()
    alone = dict(keeper.kept)
    assert len(alone) == len(verdicts)
    del keeper.kept[:]
    errors = []
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        for _ in range(2):
            start = threading.Barrier(len(verdicts))

            def request(verdict):
                start.wait()
                try:
                    decorators.allure_plot_and_attach_analysis_decorator(lambda: verdict)()
                except Exception as error:  # reported below, not lost with the thread
                    errors.append(error)
            threads = [threading.Thread(target=request, args=(verdict,)) for verdict in verdicts]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
    assert errors == [] and [str(w.message) for w in warned] == []
    assert len(keeper.kept) == 2 * len(verdicts)
    assert [name for name, body in keeper.kept if body != alone[name]] == []


# ---------------------------------------------------------------------------
# In the test's own process


@pytest.fixture
def sim():
    hil.load_model()
    hil.start_simulation()
    yield hil
    hil.stop_simulation()


def test_figures_leave_the_callers_figure_alone(sim, keeper):
    mine = plt.figure(figsize=(3.0, 2.0))
    plt.plot([0, 1], [1, 0])
    open_before = plt.get_fignums()
    try:
        decorators.plot_and_attach_grid_changes(sources.change_grid)(rms=110.0)
        capture.start_capture(0.02, 1000, ["Va", "Vb"])
        decorators.allure_plot_and_attach_capture_decorator(capture.get_capture_results)()
        assert plt.gcf() is mine and len(mine.axes[0].lines) == 1
        assert tuple(mine.get_size_inches()) == (3.0, 2.0)
        assert plt.get_fignums() == open_before
        assert [name for name, _ in keeper.kept] == ["Grid change", "Va", "Vb"]
    finally:
        plt.close(mine)


def test_figures_do_not_depend_on_what_was_drawn_before(sim):
    capture.start_capture(0.02, 1000, ["Va"])
    frame = capture.get_capture_results()
    first = decorators._draw("capture", frame)[0].getvalue()
    decorators._draw("grid change", sources.change_grid(rms=110.0).preview())
    assert decorators._draw("capture", frame)[0].getvalue() == first


class _FullPool(object):
    def submit(self, kind, subject, names):
        return False


@pytest.mark.parametrize("pool, raised", [(None, IndexError), (_FullPool(), None)], ids=["no-results", "full-pool"])
def test_figure_that_cannot_be_drawn_in_the_tests_process(monkeypatch, keeper, pool, raised):
    monkeypatch.setattr(decorators._FigurePool, "for_current_results", classmethod(lambda cls: pool))
    signal = pd.Series(np.ones(50), index=pd.to_timedelta(np.arange(50), unit="ms"), name="V")
    result = impl.is_constant(signal, (0.9, 1.1))
    result.spans = {"broken box": (0.0,)}
    wrapped = decorators.allure_plot_and_attach_analysis_decorator(lambda: result)
    figures = plt.get_fignums()
    if raised:
        # Without Allure results (a plugin of the user's keeps the figure) the
        # error reaches the caller, as it always did.
        with pytest.raises(raised):
            wrapped()
    else:
        # With them the figure is left out, as when a worker fails to draw it.
        with pytest.warns(RuntimeWarning, match=r"The report figure '.*' could not be drawn \(IndexError"):
            assert wrapped() is result
    assert keeper.kept == []
    assert plt.get_fignums() == figures  # nothing half drawn is left open


@pytest.mark.parametrize("cores, xdist_workers, pool_size", [
    (8, None, 4), (4, None, 3), (2, None, 1), (1, None, 0),
    (8, "2", 3), (8, "4", 1), (4, "4", 0), (2, "2", 0), (8, "bad", 4),
], ids=lambda value: str(value))
def test_pool_size_leaves_each_test_process_a_core(monkeypatch, cores, xdist_workers, pool_size):
    # The cores this process may run on count (taskset, a container's CPU
    # set), not the machine's: pinned xdist runs were slower than serial ones.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cores)))
    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    if xdist_workers is None:
        monkeypatch.delenv("PYTEST_XDIST_WORKER_COUNT", raising=False)
    else:
        monkeypatch.setenv("PYTEST_XDIST_WORKER_COUNT", xdist_workers)
    assert decorators._pool_size() == pool_size


def test_pool_without_workers_queues_nothing(tmp_path):
    # No core to spare: the test's process draws the figure itself.
    pool = decorators._FigurePool(listener=None, results=str(tmp_path), workers=0)
    assert pool.submit("analysis", object(), ["figure"]) is False


def test_full_pool_takes_no_more(tmp_path):
    pool = decorators._FigurePool(listener=None, results=str(tmp_path), workers=1)
    pool.limit, pool.byte_limit = 2, 100
    assert pool._reserve(10) and pool._reserve(10)
    assert not pool._reserve(10)  # two jobs in flight
    pool._release(10)
    assert pool._reserve(10)
    pool._release(10)
    pool._release(10)
    # Bytes count too; a job larger than the whole budget still goes when it is alone.
    assert pool._reserve(60)
    assert not pool._reserve(60)
    pool._release(60)
    assert pool._reserve(1000)
    assert not pool._reserve(1)
    pool._release(1000)


def test_failed_figure_is_withdrawn_from_written_results(tmp_path):
    def png(letter, name):
        return {"source": letter + "-attachment.png", "name": name}

    result = {"name": "t", "attachments": [png("a", "Vin"), {"source": "keep.txt"}],
              "steps": [{"name": "s", "attachments": [png("a", "Vin")],
                         "steps": [{"name": "inner", "attachments": [png("b", "Vout")]}]}]}
    container = {"befores": [{"name": "fixture", "attachments": [png("c", "Va")]}]}
    other = {"name": "u", "attachments": [png("b", "Vout")]}
    for name, data in [("1-result.json", result), ("2-container.json", container), ("3-result.json", other)]:
        (tmp_path / name).write_text(json.dumps(data))
    withdrawn = decorators._withdraw_written(str(tmp_path), ["a-attachment.png", "c-attachment.png"])
    assert sorted(withdrawn) == ["Va", "Vin", "Vin"]
    assert json.loads((tmp_path / "1-result.json").read_text()) == {
        "name": "t", "attachments": [{"source": "keep.txt"}],
        "steps": [{"name": "s", "attachments": [],
                   "steps": [{"name": "inner", "attachments": [png("b", "Vout")]}]}]}
    assert json.loads((tmp_path / "2-container.json").read_text()) == {
        "befores": [{"name": "fixture", "attachments": []}]}
    assert json.loads((tmp_path / "3-result.json").read_text()) == other
    assert sorted(os.listdir(tmp_path)) == ["1-result.json", "2-container.json", "3-result.json"]
