import io
import json
import os
import pathlib
import resource
import subprocess
import sys
import textwrap
import threading
import types

import pytest
from _pytest.config import PytestPluginManager

import korvane.messaging
from korvane.messaging.wirekinds import MsgType
from korvane.pytest_korvane import deskfeed
from korvane.pytest_korvane.deskfeed import (DefaultPublisher, DummyPublisher, JsonPyTestCollection,
                                             JsonPyTestReport, KorvaneTestPlugin, MyPublisher)

from deskfeed_reference import ReferenceCollectionEncoder, ReferenceReportEncoder


# --- publishers -------------------------------------------------------------

class Recorder:
    """A publisher that keeps what it is given."""

    def __init__(self):
        self.calls = []

    def publish_msg(self, *args, **kwargs):
        self.calls.append((args, kwargs))


def plugin_with(publisher):
    plugin = KorvaneTestPlugin.__new__(KorvaneTestPlugin)
    plugin.publisher = publisher
    return plugin


class Config:
    """A pytest config with the proxy file option; `options` adds others (the
    distribution options of pytest-xdist, whose defaults stand for a run
    without it)."""

    def __init__(self, option=None, error=None, **options):
        self.option, self.error, self.options = option, error, options

    def getoption(self, name, default=None):
        if name != "--msg_proxy_path":
            return self.options.get(name, default)
        if self.error is not None:
            raise self.error
        return self.option


@pytest.fixture
def proxy_dir(tmp_path):
    folder = tmp_path / "proxy dir"
    folder.mkdir()
    return folder


@pytest.fixture
def listener():
    """A loopback endpoint that a SUB socket is bound to."""
    import zmq
    context = zmq.Context()
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.LINGER, 0)
    socket.bind("tcp://127.0.0.1:*")
    yield socket.getsockopt_string(zmq.LAST_ENDPOINT)
    socket.close()
    context.term()


def test_proxy_file_path_with_question_marks_for_blanks_gives_the_companion_publisher(proxy_dir, listener):
    path = proxy_dir / "msg proxy.json"
    path.write_text(json.dumps({"endpoint": listener}), encoding="utf-8")
    plugin = KorvaneTestPlugin(Config(str(path).replace(" ", "?")))
    try:
        assert type(plugin.publisher) is MyPublisher
        assert isinstance(plugin.publisher, korvane.messaging.CommonMsgPublisher)
        assert vars(plugin) == {"publisher": plugin.publisher}
    finally:
        plugin.publisher.close()


@pytest.mark.parametrize("content", [
    None,
    b"",
    b"{not json",
    b"\xff\xfe{}",
    b"\xef\xbb\xbf" + json.dumps({"endpoint": "tcp://127.0.0.1:5601"}).encode(),
    json.dumps({"endpoint": "tcp://192.0.2.1:5601"}).encode(),
    json.dumps(["tcp://127.0.0.1:5601"]).encode(),
    b"null",
], ids=["missing-file", "empty-file", "not-json", "not-utf8", "byte-order-mark", "remote-endpoint",
        "not-an-object", "null"])
def test_unusable_proxy_file_gives_the_do_nothing_publisher(proxy_dir, content):
    path = proxy_dir / "proxy.json"
    if content is not None:
        path.write_bytes(content)
    plugin = KorvaneTestPlugin(Config(str(path)))
    assert type(plugin.publisher) is DummyPublisher


@pytest.mark.parametrize("config", [
    Config(None),
    Config(""),
    Config(error=ValueError("no option named 'msg_proxy_path'")),
    Config(5),
], ids=["option-not-given", "empty-path", "option-not-declared", "not-a-path"])
def test_missing_option_gives_the_do_nothing_publisher(config):
    assert type(KorvaneTestPlugin(config).publisher) is DummyPublisher


def test_directory_gives_the_do_nothing_publisher(proxy_dir):
    assert type(KorvaneTestPlugin(Config(str(proxy_dir))).publisher) is DummyPublisher


PROXY_LIMIT = 64 * 1024


class WarningConfig(Config):
    """A config that records its configuration-time warnings, as pytest's does."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.warnings = []

    def issue_config_time_warning(self, warning, stacklevel):
        self.warnings.append(warning)


@pytest.fixture
def fifo(proxy_dir):
    """A FIFO that nobody writes to. Should a reader block on it, a writer
    comes along after a while and closes at once: the reader sees an empty
    file instead of hanging the test."""
    path = proxy_dir / "proxy fifo"
    os.mkfifo(path)
    done = threading.Event()

    def unblock():
        if not done.wait(5):
            os.close(os.open(path, os.O_WRONLY))
    watchdog = threading.Thread(target=unblock, daemon=True)
    watchdog.start()
    yield path
    done.set()
    watchdog.join()


@pytest.fixture
def bounded_address_space():
    """Makes an unbounded read fail with MemoryError instead of taking the
    machine's memory."""
    with open("/proc/self/status") as status:
        used_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, ((used_kib << 10) + (1 << 30), hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@pytest.mark.parametrize("kind", ["fifo", "device", "too-large", "grows-beyond-the-bound"])
def test_proxy_path_that_is_no_small_regular_file_gives_one_warning(request, monkeypatch, proxy_dir, kind):
    if kind == "fifo":
        path = str(request.getfixturevalue("fifo"))
        why = "is a FIFO, not a regular file"
    elif kind == "device":
        request.getfixturevalue("bounded_address_space")
        path = "/dev/zero"
        why = "is a device, not a regular file"
    else:
        path = str(proxy_dir / "proxy.json")
        with open(path, "w") as file:
            file.write("{" + " " * PROXY_LIMIT + "}")
        why = "holds more than 65536 bytes"
        if kind == "grows-beyond-the-bound":
            # The file's size says it fits, but more is there when it is read.
            with open(path, "w") as file:
                file.write("{}")
            monkeypatch.setattr(deskfeed, "io", types.SimpleNamespace(
                open=lambda **kwargs: io.StringIO("{" + " " * PROXY_LIMIT + "}")))
    monkeypatch.setattr(deskfeed, "MyPublisher", lambda proxy_info: pytest.fail("publisher made"))
    config = WarningConfig(path.replace(" ", "?"))
    plugin = KorvaneTestPlugin(config)
    assert type(plugin.publisher) is DummyPublisher
    assert [str(w) for w in config.warnings] == [
        "The message proxy file %r %s: IDE messages are not published." % (path, why)]
    assert type(config.warnings[0]) is UserWarning

    # A config without pytest's way to issue it gets a plain warning.
    with pytest.warns(UserWarning, match="IDE messages are not published") as caught:
        KorvaneTestPlugin(Config(path.replace(" ", "?")))
    assert len(caught) == 1


def test_proxy_file_at_the_size_bound_is_read(monkeypatch, proxy_dir):
    path = proxy_dir / "proxy.json"
    path.write_text('{"endpoint": "x"' + " " * (PROXY_LIMIT - 17) + "}", encoding="utf-8")
    assert path.stat().st_size == PROXY_LIMIT
    monkeypatch.setattr(deskfeed, "MyPublisher", lambda proxy_info: proxy_info)
    config = WarningConfig(str(path))
    assert KorvaneTestPlugin(config).publisher == {"endpoint": "x"}
    assert config.warnings == []


@pytest.mark.parametrize("content", [None, "directory", "{broken"], ids=["missing", "directory", "not-json"])
def test_other_unusable_proxy_paths_give_no_warning(proxy_dir, content):
    path = proxy_dir / "proxy.json"
    if content == "directory":
        path.mkdir()
    elif content is not None:
        path.write_text(content, encoding="utf-8")
    config = WarningConfig(str(path))
    assert type(KorvaneTestPlugin(config).publisher) is DummyPublisher
    assert config.warnings == []


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit], ids=["ctrl-c", "exit"])
def test_interrupt_while_choosing_the_publisher_stops_the_run(monkeypatch, proxy_dir, interrupt):
    with pytest.raises(interrupt):
        KorvaneTestPlugin(Config(error=interrupt()))

    def interrupted(proxy_info):
        raise interrupt()
    path = proxy_dir / "proxy.json"
    path.write_text("{}", encoding="utf-8")
    monkeypatch.setattr(deskfeed, "MyPublisher", interrupted)
    with pytest.raises(interrupt):
        KorvaneTestPlugin(Config(str(path)))


def test_proxy_file_is_read_through_the_module_names_and_closed(monkeypatch, proxy_dir):
    path = proxy_dir / "proxy.json"
    path.write_text('{"endpoint": "anything", "n": [1]}', encoding="utf-8")
    opened, made = [], []

    def recording_open(*args, **kwargs):
        assert args == ()
        opened.append(open(**kwargs))
        return opened[-1]
    monkeypatch.setattr(deskfeed, "io", types.SimpleNamespace(open=recording_open))
    monkeypatch.setattr(deskfeed, "MyPublisher", lambda *args, **kwargs: made.append((args, kwargs)) or "made")
    plugin = KorvaneTestPlugin(Config(str(path)))
    assert plugin.publisher == "made"
    assert made == [(({"endpoint": "anything", "n": [1]},), {})]
    assert opened[0].closed and opened[0].encoding == "utf-8" and opened[0].mode == "r"

    path.write_text("{broken", encoding="utf-8")
    plugin = KorvaneTestPlugin(Config(str(path)))
    assert type(plugin.publisher) is DummyPublisher and opened[1].closed


def test_do_nothing_publishers():
    assert DummyPublisher().publish_msg(MsgType.MSG_TEST_IDE_RUN, "x", extra=1) is None
    assert DefaultPublisher().publish_msg(MsgType.MSG_TEST_IDE_RUN, "x") is None
    assert DummyPublisher.__mro__ == (DummyPublisher, DefaultPublisher, object)
    assert MyPublisher.__bases__ == (korvane.messaging.CommonMsgPublisher,)
    with pytest.raises(TypeError):
        MyPublisher("tcp://127.0.0.1:5601")


def test_my_publisher_hands_the_proxy_information_on_as_keyword(monkeypatch):
    received = []
    monkeypatch.setattr(korvane.messaging.CommonMsgPublisher, "__init__",
                        lambda self, *args, **kwargs: received.append((args, kwargs)))
    MyPublisher({"endpoint": "x"})
    assert received == [((), {"proxy_info": {"endpoint": "x"}})]


# --- hooks ------------------------------------------------------------------

def test_hooks_publish_member_and_text_as_two_positional_arguments():
    recorder = Recorder()
    plugin = plugin_with(recorder)
    assert plugin.pytest_runtest_logstart(nodeid="t.py::t\u00fc[\U0001F600]", location=("t.py", 1, "t")) is None
    assert plugin.pytest_deselected(items=[]) is None
    assert plugin.pytest_deselected([]) is None
    assert recorder.calls == [
        ((MsgType.MSG_TEST_IDE_RUN, '"t.py::t\\u00fc[\\ud83d\\ude00]"'), {}),
        ((MsgType.MSG_TEST_IDE_DESELECTED, "[]"), {}),
        ((MsgType.MSG_TEST_IDE_DESELECTED, "[]"), {}),
    ]
    assert recorder.calls[0][0][0] is MsgType.MSG_TEST_IDE_RUN


def test_encoding_error_reaches_pytest_even_with_the_do_nothing_publisher():
    plugin = plugin_with(DummyPublisher())
    with pytest.raises(AttributeError, match="longreprtext"):
        plugin.pytest_runtest_logreport(types.SimpleNamespace(nodeid="a", fspath="a", duration=0.1,
                                                              failed=False))
    with pytest.raises(TypeError):
        plugin.pytest_runtest_logstart(nodeid=object(), location=None)


def test_publisher_errors_reach_pytest():
    class Broken:
        def publish_msg(self, msg_type, msg):
            raise OSError("gone")
    with pytest.raises(OSError, match="gone"):
        plugin_with(Broken()).pytest_deselected([])


def test_pluggy_sees_the_hooks():
    manager = PytestPluginManager()
    plugin = plugin_with(Recorder())
    manager.register(plugin)
    for name in ["pytest_runtest_logstart", "pytest_runtest_logreport", "pytest_collection_finish",
                 "pytest_deselected"]:
        impls = [impl for impl in getattr(manager.hook, name).get_hookimpls() if impl.plugin is plugin]
        assert len(impls) == 1, name
        assert not (impls[0].tryfirst or impls[0].trylast or impls[0].wrapper or impls[0].hookwrapper)
    manager.hook.pytest_runtest_logstart(nodeid="a.py::b", location=("a.py", 0, "b"))
    assert plugin.publisher.calls == [((MsgType.MSG_TEST_IDE_RUN, '"a.py::b"'), {})]

    manager.register(deskfeed)
    assert [impl.plugin for impl in manager.hook.pytest_configure.get_hookimpls()].count(deskfeed) == 1


def test_module_level_configure_registers_a_further_plugin_object():
    registered = []
    config = Config(None)
    config.pluginmanager = types.SimpleNamespace(register=lambda *args, **kwargs: registered.append((args, kwargs)))
    assert deskfeed.pytest_configure(config) is None
    (args, kwargs), = registered
    assert kwargs == {} and len(args) == 1 and type(args[0]) is KorvaneTestPlugin
    assert not hasattr(config, "_deskfeed")


def test_replaced_module_names_take_effect(monkeypatch):
    class Renamed(JsonPyTestReport):
        @staticmethod
        def _get_type_name(obj):
            return "Renamed"
    report = fake_report()
    recorder = Recorder()
    plugin = plugin_with(recorder)
    monkeypatch.setattr(deskfeed, "JsonPyTestReport", Renamed)
    plugin.pytest_runtest_logreport(report)
    assert json.loads(recorder.calls[-1][0][1])["__class__"] == "Renamed"

    monkeypatch.setattr(deskfeed, "json", types.SimpleNamespace(dumps=lambda value, **kwargs: "dumped"))
    plugin.pytest_runtest_logstart("a", None)
    assert recorder.calls[-1][0][1] == "dumped"
    monkeypatch.setattr(deskfeed, "MsgType", types.SimpleNamespace(MSG_TEST_IDE_RUN="run"))
    plugin.pytest_runtest_logstart("a", None)
    assert recorder.calls[-1][0] == ("run", "dumped")


# --- pytest-xdist: who publishes, and the count of unsent messages -----------

class CountingRecorder(Recorder):
    def __init__(self, unsent=0, published=0):
        super().__init__()
        self.unsent, self.published = unsent, published


@pytest.fixture
def usable_proxy(monkeypatch, proxy_dir):
    """A proxy file that gives a recording publisher; returns its path and
    the publishers made."""
    path = proxy_dir / "proxy.json"
    path.write_text('{"endpoint": "x"}', encoding="utf-8")
    made = []
    monkeypatch.setattr(deskfeed, "MyPublisher", lambda proxy_info: made.append(CountingRecorder()) or made[-1])
    return str(path), made


def worker_config(path, worker_id):
    config = WarningConfig(path)
    config.workerinput = {"workerid": worker_id, "workercount": 2}
    return config


def publish_everything(plugin):
    plugin.pytest_deselected([])
    plugin.pytest_collection_finish(types.SimpleNamespace(items=[]))
    plugin.pytest_runtest_logstart("a.py::t", None)
    plugin.pytest_runtest_logreport(fake_report())
    return [args[0] for args, _ in plugin.publisher.calls]


EVERYTHING = [MsgType.MSG_TEST_IDE_DESELECTED, MsgType.MSG_TEST_IDE_COLLECTION, MsgType.MSG_TEST_IDE_RUN,
              MsgType.MSG_TEST_IDE_RUN_REPORT]


def test_workers_publish_what_they_run_and_the_first_also_what_it_collects(usable_proxy):
    path, made = usable_proxy
    first, other = (KorvaneTestPlugin(worker_config(path, worker)) for worker in ("gw0", "gw1"))
    assert made == [first.publisher, other.publisher]
    assert publish_everything(first) == EVERYTHING
    assert publish_everything(other) == [MsgType.MSG_TEST_IDE_RUN, MsgType.MSG_TEST_IDE_RUN_REPORT]


@pytest.mark.parametrize("options, relays", [
    (dict(dist="load", tx=["popen", "popen"]), True),
    (dict(dist="each", tx=["popen"]), True),
    (dict(dist="load", tx=["popen"], collectonly=True), False),
    (dict(dist="no", tx=[]), False),
    (dict(), False),
], ids=["distributed", "each", "collect-only", "no-workers", "no-xdist"])
def test_controller_of_a_distributed_run_publishes_nothing(usable_proxy, options, relays):
    path, made = usable_proxy
    plugin = KorvaneTestPlugin(Config(path, **options))
    assert (type(plugin.publisher) is DummyPublisher) == relays
    assert len(made) == (0 if relays else 1)


@pytest.mark.parametrize("options, workerinput, warned", [
    (dict(dist="load", tx=["popen"]), None, True),
    (dict(), {"workerid": "gw0"}, False),
    (dict(), None, True),
], ids=["controller", "worker", "alone"])
def test_refused_proxy_file_is_warned_about_by_the_process_that_owns_the_session(
        fifo, options, workerinput, warned):
    config = WarningConfig(str(fifo), **options)
    if workerinput is not None:
        config.workerinput = workerinput
    assert type(KorvaneTestPlugin(config).publisher) is DummyPublisher
    assert len(config.warnings) == (1 if warned else 0)


class TerminalReporter:
    def __init__(self):
        self.lines = []

    def write_line(self, line, **markup):
        self.lines.append((line, markup))


def summary_lines(plugin):
    reporter = TerminalReporter()
    assert plugin.pytest_terminal_summary(reporter) is None
    return reporter.lines


def test_unsent_messages_are_told_once_at_the_end_of_a_run_without_workers():
    assert summary_lines(plugin_with(CountingRecorder(unsent=3, published=20))) == [
        ("korvane: 3 of 20 IDE messages were not sent: the subscriber did not take them in time.",
         {"yellow": True})]
    assert summary_lines(plugin_with(CountingRecorder(unsent=0, published=20))) == []
    assert summary_lines(plugin_with(DummyPublisher())) == []
    assert summary_lines(plugin_with(Recorder())) == []


def test_workers_hand_their_counts_to_the_controller_which_tells_the_sum(usable_proxy):
    path, made = usable_proxy
    controller = KorvaneTestPlugin(Config(path, dist="load", tx=["popen"] * 3))
    nodes = []
    for worker, (unsent, published) in [("gw0", (2, 10)), ("gw1", (0, 7)), ("gw2", (5, 9))]:
        plugin = KorvaneTestPlugin(worker_config(path, worker))
        plugin.publisher.unsent, plugin.publisher.published = unsent, published
        session = types.SimpleNamespace(config=types.SimpleNamespace(workeroutput={"exitstatus": 1}))
        assert plugin.pytest_sessionfinish(session) is None
        assert summary_lines(plugin) == []
        nodes.append(types.SimpleNamespace(workeroutput=session.config.workeroutput))
    # A worker that went down before it finished sends no counts.
    nodes.append(types.SimpleNamespace(workeroutput={}))
    nodes.append(types.SimpleNamespace())
    for node in nodes:
        assert controller.pytest_testnodedown(node) is None
    assert summary_lines(controller) == [
        ("korvane: 7 of 26 IDE messages were not sent: the subscriber did not take them in time.",
         {"yellow": True})]
    # Without workers, the hooks of the distributed run change nothing.
    alone = plugin_with(CountingRecorder(unsent=1, published=1))
    alone.pytest_testnodedown(nodes[0])
    alone.pytest_sessionfinish(types.SimpleNamespace(config=types.SimpleNamespace()))
    assert vars(alone) == {"publisher": alone.publisher}


# --- encoders: classes ------------------------------------------------------

def test_module_contents_and_class_shapes():
    import zmq

    # pyzmq is bound on first read of its name.
    names = [name for name in dir(deskfeed) if not name.startswith("__")]
    assert deskfeed.zmq is zmq
    for name in ["io", "json", "zmq", "pytest", "MsgType", "CommonMsgPublisher", "KorvaneTestPlugin",
                 "MyPublisher", "DefaultPublisher", "DummyPublisher", "JsonPyTestCollection",
                 "JsonPyTestReport", "pytest_configure"]:
        assert name in names
    assert [n for n in vars(KorvaneTestPlugin) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "pytest_runtest_logstart", "pytest_runtest_logreport", "pytest_collection_finish",
        "pytest_deselected", "pytest_sessionfinish", "pytest_testnodedown", "pytest_terminal_summary"]
    assert KorvaneTestPlugin.__doc__ == (
        "\n    plugin for pytest\n"
        "    this plugin sending info about test collecting, running and report of test\n"
        "    as json objects\n    ")
    assert JsonPyTestCollection.__doc__ == (
        "\n    custom json encoder for encoding pytes obects\n    to json objects\n    ")
    assert DummyPublisher.__doc__ == (
        "\n    Msg publisher which does nothing if msg proxy file was not found.\n    ")
    assert deskfeed.pytest_configure.__doc__ == (
        "\n    configure pytest plugin\n    Args:\n        config: config of pytest\n\n    Returns:\n\n    ")
    for cls in (JsonPyTestCollection, JsonPyTestReport):
        assert cls.__bases__ == (json.JSONEncoder,)
        assert [n for n in vars(cls) if not n.startswith("__")] == ["_get_type_name", "default"]
        assert isinstance(vars(cls)["_get_type_name"], staticmethod)
        assert " Return type (class) name for provided object. " in cls._get_type_name.__doc__
        assert cls._get_type_name(3) == "int"


# --- encoders: texts of fake objects ----------------------------------------

def fake_report(**overrides):
    members = dict(nodeid="a.py::t", fspath="a.py", duration=0.25, failed=False, longreprtext="",
                   passed=True, skipped=False, caplog="", capstdout="out \u00e9\n", capstderr="",
                   when="call", outcome="passed")
    members.update(overrides)
    return types.SimpleNamespace(**members)


REPORT_TEXT = ('{"__class__": "SimpleNamespace", "nodeid": "a.py::t", "fspath": "a.py", "duration": 0.25, '
               '"failed": false, "report_text": "", "passed": true, "skipped": false, "caplog": "", '
               '"capstdout": "out \\u00e9\\n", "capstderr": "", "when": "call"}')


def published_text(hook, value):
    recorder = Recorder()
    getattr(plugin_with(recorder), hook)(value)
    return recorder.calls[0][0][1]


def test_report_text_of_a_fake_report():
    report = fake_report()
    assert json.dumps(report, cls=JsonPyTestReport) == REPORT_TEXT
    assert json.dumps(report, cls=ReferenceReportEncoder) == REPORT_TEXT
    assert published_text("pytest_runtest_logreport", report) == REPORT_TEXT
    assert list(JsonPyTestReport().default(report)) == [
        "__class__", "nodeid", "fspath", "duration", "failed", "report_text", "passed", "skipped",
        "caplog", "capstdout", "capstderr", "when"]


@pytest.mark.parametrize("overrides", [
    dict(duration=float("nan")),
    dict(duration=float("-inf"), failed=1, passed=None),
    dict(duration=10**30, nodeid="x\"\\\t\x00\x7f\u20ac\U0001F600"),
    dict(caplog=["a", ("b", 1.5)], capstdout={"k": [True], 2: None, 1.5: False, None: 0, True: 1}),
    dict(when=types.SimpleNamespace(**fake_report().__dict__)),
], ids=["nan", "infinity", "big-int-and-escapes", "containers", "nested-object"])
def test_report_texts_equal_the_standard_encoders(overrides):
    report = fake_report(**overrides)
    expected = json.dumps(report, cls=ReferenceReportEncoder)
    assert json.dumps(report, cls=JsonPyTestReport) == expected
    assert published_text("pytest_runtest_logreport", report) == expected


@pytest.mark.parametrize("overrides, error", [
    (dict(duration=object()), AttributeError),
    (dict(capstdout={(1, 2): 3}), TypeError),
], ids=["value-not-json", "bad-key"])
def test_report_errors_equal_the_standard_encoders(overrides, error):
    report = fake_report(**overrides)
    with pytest.raises(error) as expected:
        json.dumps(report, cls=ReferenceReportEncoder)
    with pytest.raises(error) as native:
        published_text("pytest_runtest_logreport", report)
    assert str(native.value) == str(expected.value)


def test_circular_report_is_refused():
    report = fake_report()
    report.when = report
    with pytest.raises(ValueError, match="Circular reference detected"):
        published_text("pytest_runtest_logreport", report)
    report.when = [report.__dict__]
    report.__dict__["self"] = report.when
    with pytest.raises(ValueError, match="Circular reference detected"):
        published_text("pytest_runtest_logreport", report)


def test_deep_nesting_ends_in_recursion_error():
    nested = []
    for _ in range(100000):
        nested = [nested]
    with pytest.raises(RecursionError):
        published_text("pytest_runtest_logreport", fake_report(caplog=nested))


# With the recursion limit raised the interpreter's own guard lets any depth
# through; nesting, by containers or by objects handed to the encoder's
# default, must still end in RecursionError and not overflow the C stack. A
# crash is the failure, hence the child process.
_DEEP_UNDER_A_RAISED_LIMIT = """
import sys, types
sys.setrecursionlimit(10**6)
from korvane.pytest_korvane.deskfeed import KorvaneTestPlugin

class Recorder:
    def publish_msg(self, *args):
        pass

def report(caplog):
    return types.SimpleNamespace(nodeid="a.py::t", fspath="a.py", duration=0.25, failed=False,
                                 longreprtext="", passed=True, skipped=False, caplog=caplog,
                                 capstdout="", capstderr="", when="call")

plugin = KorvaneTestPlugin.__new__(KorvaneTestPlugin)
plugin.publisher = Recorder()
nested, chained = [], report("")
for _ in range(100000):
    nested, chained = [nested], report(chained)
for value in (report(nested), chained):
    try:
        plugin.pytest_runtest_logreport(value)
    except RecursionError as error:
        print(error)
"""


def test_deep_nesting_under_a_raised_recursion_limit_ends_in_recursion_error():
    run = subprocess.run([sys.executable, "-c", _DEEP_UNDER_A_RAISED_LIMIT], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        "maximum nesting depth of 1000 levels exceeded while encoding a JSON object"] * 2


class SpecialFunction(pytest.Function):
    nodeid = "a.py::t"
    fspath = types.SimpleNamespace(strpath="/w/a.py")


class SpecialModule(pytest.Module):
    pass


def bare(cls, **attributes):
    node = cls.__new__(cls)
    for name, value in attributes.items():
        setattr(node, name, value)
    return node


def test_session_and_other_objects():
    session = bare(pytest.Session)
    item = bare(SpecialFunction, name="t", parent=session)
    assert json.dumps(session, cls=JsonPyTestCollection) == '"Root"'
    assert json.dumps(item, cls=JsonPyTestCollection) == (
        '{"__class__": "SpecialFunction", "nodeid": "a.py::t", "fspath": "/w/a.py", "name": "t", '
        '"parent": "Root"}')
    items = [item, bare(SpecialModule), object(), 5]
    expected = json.dumps(items, cls=ReferenceCollectionEncoder)
    assert expected.endswith('"Root"}, null, null, 5]')
    assert json.dumps(items, cls=JsonPyTestCollection) == expected
    assert published_text("pytest_deselected", items) == expected
    assert published_text("pytest_deselected", []) == "[]"


def test_instance_nodes_of_a_pytest_that_has_them_skip_their_class(monkeypatch):
    class Node:
        nodeid = "a.py::C::()::t"
        fspath = types.SimpleNamespace(strpath="/w/a.py")

        def __init__(self, name, parent):
            self.name, self.parent = name, parent

    kinds = {name: type(name, (Node,), {}) for name in
             ["Session", "Function", "Class", "Instance", "Module", "Package", "Dir"]}
    older_pytest = types.ModuleType("pytest")
    older_pytest.__dict__.update(kinds)
    session = kinds["Session"]("s", None)
    module = kinds["Module"]("a.py", session)
    instance = kinds["Instance"]("()", kinds["Class"]("C", module))
    item = kinds["Function"]("t", instance)
    monkeypatch.setattr(deskfeed, "pytest", older_pytest)
    monkeypatch.setattr("deskfeed_reference.pytest", older_pytest)
    text = published_text("pytest_deselected", [item])
    assert text == json.dumps([item], cls=ReferenceCollectionEncoder)
    assert [n["name"] for n in [json.loads(text)[0]["parent"], json.loads(text)[0]["parent"]["parent"]]] == [
        "()", "a.py"]


def test_node_without_its_members_raises_attribute_error():
    item = bare(SpecialFunction, name="t")
    with pytest.raises(AttributeError, match="parent"):
        published_text("pytest_deselected", [item])


# --- encoders: texts of real items and reports ------------------------------

SUITE = {
    "pkg/__init__.py": "",
    "pkg/test_in_package.py": """
        import logging
        import sys

        import pytest

        class TestGroup:
            def test_method(self):
                pass

            class TestInner:
                def test_inner(self):
                    pass

        @pytest.mark.parametrize("value", [1, "\\u00e9", None])
        def test_param(value):
            pass

        def test_fails():
            print("out \\u00fc")
            sys.stderr.write("err\\n")
            logging.getLogger("suite").warning("log line")
            assert 1 == 2

        def test_skipped():
            pytest.skip("later")

        @pytest.mark.skip(reason="marked")
        def test_marked_skip():
            pass

        @pytest.mark.xfail
        def test_xfail():
            assert 0

        @pytest.fixture
        def broken():
            raise RuntimeError("fixture")

        def test_fixture_error(broken):
            pass

        @pytest.fixture
        def bad_teardown():
            yield
            raise RuntimeError("teardown")

        def test_teardown_error(bad_teardown):
            pass
    """,
    "plain/test_top.py": """
        def test_\u00e4():
            pass
    """,
}


@pytest.fixture(scope="module")
def encoded_run(tmp_path_factory):
    """Texts of a real run's items and reports, written inside the run (where
    pytest's nodes still have their file-path attribute) by the module's
    encoders, by the plugin's hooks and by the plain-Python encoders."""
    import pytest as _pytest
    root = tmp_path_factory.mktemp("encoded")
    for name, source in SUITE.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source), encoding="utf-8")
    out = {"reports": [], "items": None}

    class Capture:
        def __init__(self):
            self.recorder = Recorder()
            self.plugin = plugin_with(self.recorder)

        def pytest_runtest_logreport(self, report):
            self.plugin.pytest_runtest_logreport(report)
            out["reports"].append((json.dumps(report, cls=JsonPyTestReport),
                                   self.recorder.calls[-1][0][1],
                                   json.dumps(report, cls=ReferenceReportEncoder)))

        def pytest_collection_finish(self, session):
            self.plugin.pytest_collection_finish(session)
            out["items"] = (json.dumps(session.items, cls=JsonPyTestCollection),
                            self.recorder.calls[-1][0][1],
                            json.dumps(session.items, cls=ReferenceCollectionEncoder))

    # The main plugin stays out: it would wrap the analysis functions for the
    # rest of this process.
    _pytest.main([str(root), "-qq", "-p", "no:cacheprovider", "-p", "no:korvane", "--rootdir", str(root)],
                 plugins=[Capture()])
    return out


def test_real_report_texts_equal_the_standard_encoders(encoded_run):
    reports = encoded_run["reports"]
    assert len(reports) == 3 * 12 - 2  # a test skipped by its mark has no call phase
    for native, published, expected in reports:
        assert native == expected
        assert published == expected
    decoded = [json.loads(text) for text, _, _ in reports]
    failed = [r for r in decoded if r["failed"] and r["when"] == "call"]
    assert len(failed) == 1 and failed[0]["capstdout"] == "out \u00fc\n" and "log line" in failed[0]["caplog"]
    assert any(r["when"] == "teardown" and r["failed"] and "teardown" in r["report_text"] for r in decoded)


def test_real_collection_texts_equal_the_standard_encoders(encoded_run):
    native, published, expected = encoded_run["items"]
    assert native == expected and published == expected
    items = json.loads(native)
    assert len(items) == 12
    by_name = {item["name"]: item for item in items}

    def kinds(node):
        chain = []
        while isinstance(node, dict):
            chain.append((node["__class__"], node["name"]))
            node = node["parent"]
        assert node == "Root"
        return chain
    assert kinds(by_name["test_inner"]) == [
        ("Function", "test_inner"), ("Class", "TestInner"), ("Class", "TestGroup"),
        ("Module", "test_in_package.py"), ("Package", "pkg"), ("Dir", root_name(items))]
    assert kinds(by_name["test_\u00e4"]) == [
        ("Function", "test_\u00e4"), ("Module", "test_top.py"), ("Dir", "plain"), ("Dir", root_name(items))]
    assert '"name": "test_\\u00e4"' in native


def root_name(items):
    node = items[0]
    while isinstance(node["parent"], dict):
        node = node["parent"]
    return node["name"]


@pytest.mark.parametrize("path", [
    "/work/suite", "/", "relative/dir", "/work/../suite", "/work//suite", "//work", "/work/./suite",
    "/work/suite/", "/w\u00f6rk", pathlib.PurePosixPath("/work/suite"),
], ids=["normal", "root", "relative", "parent-step", "double-slash", "two-leading-slashes", "dot",
        "trailing-slash", "non-ascii", "path-object"])
def test_directory_file_path_as_the_legacy_path_gives_it(path):
    session = bare(pytest.Session)
    directory = bare(pytest.Dir, _id="suite", name="suite", parent=session, path=path)
    expected = json.dumps([directory], cls=ReferenceCollectionEncoder)
    assert published_text("pytest_deselected", [directory]) == expected
    assert json.dumps([directory], cls=JsonPyTestCollection) == expected
