"""IDE reporting: message texts and the cost of publishing during a run.

1. Encoding: the texts of real pytest reports and collected items, built by
   the plugin's hooks (publishing to the do-nothing publisher) against
   `json.dumps` with plain-Python `json.JSONEncoder` subclasses that do the
   same (tests/deskfeed_reference.py), in the same run. Target: <= 0.5.
2. Run overhead: a trivial suite of 2,000 tests run by pytest in a subprocess
   with the IDE plugin publishing to a live ZeroMQ subscriber on 127.0.0.1,
   against the same suite without the plugin. Target: <= 1.10, and every
   message received.
3. A subscriber that falls behind: 20,000 messages of 10 KB captured output
   each, published while the subscriber reads nothing and taken in only
   afterwards. The publisher (queue bounded in bytes, losses counted) against
   the same socket bounded only by a count of 20,000 messages, dropping
   silently; resident memory of the publishing process once all are published, and whether the
   loss is told. Target: memory ratio <= 0.5, every loss counted.

Run: .venv/bin/python bench/bench_deskfeed.py [--quick]
"""
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import textwrap
import time
import timeit

import pytest
import zmq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from deskfeed_reference import ReferenceCollectionEncoder, ReferenceReportEncoder  # noqa: E402
from ide_subscriber import IdeSubscriber, Subscriber  # noqa: E402

from korvane.pytest_korvane import deskfeed  # noqa: E402

QUICK = "--quick" in sys.argv

CONFTEST = textwrap.dedent('''
    def pytest_addoption(parser):
        parser.addoption("--msg_proxy_path", action="store", default=None)
''')

MIXED_MODULE = textwrap.dedent('''
    import logging
    import sys
    import time

    import pytest


    class TestGroup{n}:
        def test_method(self):
            pass


    @pytest.mark.parametrize("value", [1, 2, "three"])
    def test_param(value):
        pass


    def test_fails():
        print("some output")
        sys.stderr.write("some error output\\n")
        logging.getLogger("bench").warning("a log line")
        assert 1 == 2


    def test_skipped():
        pytest.skip("not now")
''')


def write_suite(root, modules):
    root.mkdir(parents=True, exist_ok=True)
    (root / "conftest.py").write_text(CONFTEST)
    for name, source in modules.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source)


def best_per_call(function, values, repeat):
    def run():
        for value in values:
            function(value)
    return min(timeit.repeat(run, number=1, repeat=repeat)) / len(values)


def bench_encoding(workdir):
    modules = {"pkg/__init__.py": ""}
    for n in range(10 if QUICK else 40):
        modules["pkg/sub%d/test_mixed_%d.py" % (n % 4, n)] = MIXED_MODULE.format(n=n)
    root = workdir / "encoding"
    write_suite(root, modules)
    repeat = 3 if QUICK else 7
    results = {}

    class Measure:
        def __init__(self):
            self.reports = []

        def pytest_runtest_logreport(self, report):
            self.reports.append(report)

        def pytest_sessionfinish(self, session):
            # Inside the run, where pytest's nodes still have their file paths.
            plugin = deskfeed.KorvaneTestPlugin.__new__(deskfeed.KorvaneTestPlugin)
            plugin.publisher = deskfeed.DummyPublisher()
            for report in self.reports:
                assert plugin_report_text(report) == json.dumps(report, cls=ReferenceReportEncoder)
            results["reports"] = (
                len(self.reports),
                best_per_call(plugin.pytest_runtest_logreport, self.reports, repeat),
                best_per_call(lambda r: json.dumps(r, cls=deskfeed.JsonPyTestReport), self.reports, repeat),
                best_per_call(lambda r: json.dumps(r, cls=ReferenceReportEncoder), self.reports, repeat))
            sessions = [session]
            results["items"] = (
                len(session.items),
                best_per_call(plugin.pytest_collection_finish, sessions, repeat),
                best_per_call(lambda s: json.dumps(s.items, cls=deskfeed.JsonPyTestCollection),
                              sessions, repeat),
                best_per_call(lambda s: json.dumps(s.items, cls=ReferenceCollectionEncoder),
                              sessions, repeat))

    pytest.main([str(root), "-qq", "-p", "no:cacheprovider", "-p", "no:korvane", "--rootdir", str(root)], plugins=[Measure()])
    print("Encoding (per call; the hook publishes to the do-nothing publisher)")
    for what, (count, hook, native_default, python) in results.items():
        print("  %-8s %5d  hook %9.2f us   json.dumps(cls=native) %9.2f us   plain Python %9.2f us"
              "   hook/Python %.2f" % (what, count, hook * 1e6, native_default * 1e6, python * 1e6,
                                       hook / python))
    return {what: hook / python for what, (_, hook, _, python) in results.items()}


class Recorder:
    def __init__(self):
        self.texts = []

    def publish_msg(self, msg_type, msg):
        self.texts.append(msg)


def plugin_report_text(report):
    plugin = deskfeed.KorvaneTestPlugin.__new__(deskfeed.KorvaneTestPlugin)
    plugin.publisher = Recorder()
    plugin.pytest_runtest_logreport(report)
    return plugin.publisher.texts[0]


def bench_run_overhead(workdir):
    tests = 2000
    root = workdir / "run"
    write_suite(root, {"test_trivial.py": "".join("def test_%d():\n    pass\n\n" % i for i in range(tests))})
    proxy_dir = workdir / "ide proxy"
    proxy_dir.mkdir()
    subscriber = Subscriber()
    proxy = proxy_dir / "msg proxy.json"
    proxy.write_text(json.dumps({"endpoint": subscriber.endpoint}))
    base = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:korvane", str(root)]
    with_plugin = base + ["-p", "korvane.pytest_korvane.deskfeed", "--msg_proxy_path=" + str(proxy).replace(" ", "?")]
    expected = 1 + 4 * tests
    wall = {"plain": [], "plugin": []}
    cpu = {"plain": [], "plugin": []}
    received = []
    for _ in range(3 if QUICK else 7):
        for command, kind in ((base, "plain"), (with_plugin, "plugin")):
            before = subscriber.count
            usage = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.perf_counter()
            result = subprocess.run(command, cwd=root, capture_output=True, text=True, timeout=600)
            wall[kind].append(time.perf_counter() - started)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[kind].append(after.ru_utime + after.ru_stime - usage.ru_utime - usage.ru_stime)
            assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
            if kind == "plugin":
                received.append(subscriber.settle(quiet_s=0.5) - before)
    subscriber.close()
    print("Run overhead (%d trivial tests in a subprocess, best of %d runs each)" % (tests, len(wall["plain"])))
    for label, times in (("wall time", wall), ("CPU time (user+system)", cpu)):
        plain, plugin = min(times["plain"]), min(times["plugin"])
        print("  %-23s without plugin %.3f s   with plugin publishing %.3f s   ratio %.3f"
              % (label, plain, plugin, plugin / plain))
    print("  messages received per run: %s (expected %d)" % (received, expected))
    assert all(count == expected for count in received), "messages were lost"
    return min(wall["plugin"]) / min(wall["plain"]), min(cpu["plugin"]) / min(cpu["plain"])


SLOW_PUBLISHER = textwrap.dedent("""
    import json
    import sys
    import time

    import zmq

    from korvane.messaging import CommonMsgPublisher, _TOPICS
    from korvane.messaging.wirekinds import MsgType


    class CountLimitedPublisher(CommonMsgPublisher):
        # The queue bounded by a count of messages only, dropping without a word.
        SEND_HWM = 20000

        def __init__(self, proxy_info):
            super().__init__(proxy_info)
            self._socket.setsockopt(zmq.XPUB_NODROP, 0)

        def publish_msg(self, msg_type, msg, **kwargs):
            self.published += 1
            self._socket.send(_TOPICS[msg_type], zmq.SNDMORE)
            self._socket.send(msg.encode())


    def resident_kib():
        # What the process holds now: the queue is full when publishing ends.
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


    kind, endpoint, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    publisher = (CountLimitedPublisher if kind == "count" else CommonMsgPublisher)({"endpoint": endpoint})
    time.sleep(0.5)  # until the subscription has come in
    before = resident_kib()
    report = {"nodeid": "t.py::test", "capstdout": "x" * 10000, "when": "call"}
    for n in range(count):
        report["nodeid"] = "t.py::test_%d" % n
        publisher.publish_msg(MsgType.MSG_TEST_IDE_RUN_REPORT, json.dumps(report))
    print(json.dumps({"before_kib": before, "after_kib": resident_kib(), "unsent": publisher.unsent,
                      "published": publisher.published}), flush=True)
    sys.stdin.readline()  # the subscriber has taken everything in
    publisher.close()
""")


class LateSubscriber(IdeSubscriber):
    """Takes its connection and subscription but reads nothing until told."""

    def read_all(self, quiet_ms=1000):
        self._stop_attending()
        received = 0
        while self._socket.poll(quiet_ms):
            self._socket.recv_multipart()
            received += 1
        self.close()
        return received


def bench_slow_subscriber(workdir):
    count = 20000
    script = workdir / "slow_publisher.py"
    script.write_text(SLOW_PUBLISHER)
    results = {}
    for kind in ("count", "bytes"):
        subscriber = LateSubscriber()
        child = subprocess.Popen([sys.executable, str(script), kind, subscriber.endpoint, str(count)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        figures = json.loads(child.stdout.readline())
        figures["received"] = subscriber.read_all()
        child.communicate("\n", timeout=60)
        results[kind] = figures
    print("A subscriber that falls behind (%d messages of 10 KB, read only after all were published)" % count)
    for kind, label in (("count", "bounded by message count"), ("bytes", "bounded in bytes")):
        f = results[kind]
        lost = f["published"] - f["received"]
        print("  %-25s memory held +%6.1f MiB   received %5d   lost %5d   counted as unsent %5d"
              % (label, (f["after_kib"] - f["before_kib"]) / 1024, f["received"], lost, f["unsent"]))
    grown = {kind: max(1, f["after_kib"] - f["before_kib"]) for kind, f in results.items()}
    bounded = results["bytes"]
    assert bounded["published"] - bounded["received"] == bounded["unsent"], "a loss was not counted"
    return grown["bytes"] / grown["count"]


def main():
    with tempfile.TemporaryDirectory() as directory:
        workdir = pathlib.Path(directory)
        ratios = bench_encoding(workdir)
        overhead = bench_run_overhead(workdir)
        memory = bench_slow_subscriber(workdir)
    print()
    print("encoding reports native/Python  %.2f (target <= 0.5)" % ratios["reports"])
    print("encoding items   native/Python  %.2f (target <= 0.5)" % ratios["items"])
    print("run overhead     with/without   %.3f wall time, %.3f CPU time (target <= 1.10)" % overhead)
    print("slow subscriber  memory held, bytes/count bound  %.2f (target <= 0.5)" % memory)


if __name__ == "__main__":
    os.environ.setdefault("ALLURE_NO_ANALYTICS", "true")
    main()
