import json
import pathlib
import textwrap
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
    def __init__(self, option=None, error=None):
        self.option, self.error = option, error

    def getoption(self, name):
        assert name == "--msg_proxy_path"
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
        "pytest_deselected"]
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
