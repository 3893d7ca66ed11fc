"""A small suite run by pytest in a subprocess with the IDE reporting plugin
loaded, publishing to a ZeroMQ subscriber on the loopback interface."""

import collections
import json
import subprocess
import sys
import textwrap

import pytest
import zmq

from ide_subscriber import StalledSubscriber, Subscriber

SUITE = textwrap.dedent('''
    import logging
    import sys

    import pytest


    class TestGroup:
        def test_method(self):
            pass


    @pytest.mark.parametrize("value", [1, "z\\u00fc"])
    def test_param\u00e8tre(value):
        pass


    def test_left_out():
        pass


    def test_fails():
        print("captured stdout \\u00fc")
        sys.stderr.write("captured stderr\\n")
        logging.getLogger("suite").warning("captured log")
        assert 1 == 2


    def test_skipped():
        pytest.skip("not now")
''')


RUN_TIMEOUT_S = 120
REPORT_KEYS = ["__class__", "nodeid", "fspath", "duration", "failed", "report_text", "passed",
               "skipped", "caplog", "capstdout", "capstderr", "when"]
NODE_KEYS = ["__class__", "nodeid", "fspath", "name", "parent"]
# pytest writes a text parameter's characters outside ASCII as escapes in the
# node id, but not those of a function name.
RUN_TESTS = ["test_suite.py::TestGroup::test_method", "test_suite.py::test_param\u00e8tre[1]",
             "test_suite.py::test_param\u00e8tre[z\\xfc]", "test_suite.py::test_fails",
             "test_suite.py::test_skipped"]


@pytest.fixture
def suite(tmp_path):
    return make_suite(tmp_path / "suite")


def write_proxy_file(tmp_path, endpoint):
    """A proxy file in a folder and under a name that hold blanks; returns the
    path as the IDE passes it, each blank as "?"."""
    folder = tmp_path / "ide proxy"
    folder.mkdir()
    path = folder / "msg proxy.json"
    path.write_text(json.dumps({"endpoint": endpoint}), encoding="utf-8")
    return str(path).replace(" ", "?")


def run_suite(directory, *args):
    # The main plugin, loaded through its entry point, declares the option and
    # registers the IDE plugin.
    command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-k", "not left_out", *args]
    return subprocess.run(command, cwd=directory, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT_S)


def ordered_keys(text):
    return json.loads(text, object_pairs_hook=lambda pairs: [key for key, _ in pairs])


def chain(node):
    """The nodes from `node` up to the end of its parent chain."""
    nodes = [node]
    while isinstance(nodes[-1], dict):
        nodes.append(nodes[-1]["parent"])
    return nodes


def check_node_text(text, expected_ids):
    assert text.isascii()
    nodes = json.loads(text)
    assert [node["nodeid"] for node in nodes] == expected_ids
    for node in nodes:
        links = chain(node)
        assert links[-1] == "Root"
        for link in links[:-1]:
            assert list(link) == NODE_KEYS
            assert isinstance(link["fspath"], str) and isinstance(link["name"], str)
    return nodes


def make_suite(directory):
    directory.mkdir()
    (directory / "test_suite.py").write_text(SUITE, encoding="utf-8")
    return directory


def publish_run(directory, proxy_folder, *args):
    """Runs the suite in `directory` with the IDE plugin publishing to a
    subscriber of its own; returns the messages received, in the order of
    arrival."""
    receiver = Subscriber()
    try:
        proxy_folder.mkdir()
        result = run_suite(directory,
                           "--msg_proxy_path=" + write_proxy_file(proxy_folder, receiver.endpoint), *args)
        assert result.returncode == 1, result.stdout + result.stderr
        # pytest-xdist's summary leaves the deselected test out.
        assert "1 failed, 3 passed, 1 skipped" in result.stdout
        assert "IDE messages were not sent" not in result.stdout
    finally:
        messages = receiver.stop()
    return messages


@pytest.fixture(scope="module")
def module_suite(tmp_path_factory):
    """One suite for the module's runs, so that their texts name the same paths."""
    return make_suite(tmp_path_factory.mktemp("ide") / "suite")


@pytest.fixture(scope="module")
def published(module_suite):
    return publish_run(module_suite, module_suite.parent / "serial")


@pytest.fixture(scope="module")
def published_by_workers(module_suite):
    return publish_run(module_suite, module_suite.parent / "distributed", "-n", "2")


def test_every_event_is_published_once_in_order(published):
    topics = [topic for topic, _ in published]
    per_test = ["_#krv.test_ide.run"] + ["_#krv.test_ide.run_report"] * 3
    assert topics == (["_#krv.test_ide.deselected_tests", "_#krv.test_ide.collection_finish"]
                      + per_test * len(RUN_TESTS))


def test_collection_and_deselection_texts(published):
    texts = dict(published[:2])
    collected = check_node_text(texts["_#krv.test_ide.collection_finish"], RUN_TESTS)
    check_node_text(texts["_#krv.test_ide.deselected_tests"], ["test_suite.py::test_left_out"])

    method = chain(collected[0])
    assert [link["__class__"] for link in method[:-1]] == ["Function", "Class", "Module", "Dir"]
    assert [link["name"] for link in method[:3]] == ["test_method", "TestGroup", "test_suite.py"]
    assert method[0]["fspath"] == method[2]["fspath"] and method[2]["fspath"].endswith("test_suite.py")
    assert [link["__class__"] for link in chain(collected[3])[:-1]] == ["Function", "Module", "Dir"]
    assert '"nodeid": "test_suite.py::test_param\\u00e8tre[1]"' in texts["_#krv.test_ide.collection_finish"]


def test_run_start_and_report_texts(published):
    runs = published[2:]
    starts = [text for topic, text in runs if topic == "_#krv.test_ide.run"]
    assert starts == [json.dumps(nodeid) for nodeid in RUN_TESTS]
    reports = [text for topic, text in runs if topic == "_#krv.test_ide.run_report"]
    for text in reports:
        assert text.isascii()
        assert ordered_keys(text) == REPORT_KEYS
    decoded = [json.loads(text) for text in reports]
    assert [r["when"] for r in decoded] == ["setup", "call", "teardown"] * len(RUN_TESTS)
    assert [r["nodeid"] for r in decoded[::3]] == RUN_TESTS
    assert {r["__class__"] for r in decoded} == {"TestReport"}
    assert {r["fspath"] for r in decoded} == {"test_suite.py"}

    failed_call, skipped_call = decoded[3 * 3 + 1], decoded[4 * 3 + 1]
    assert (failed_call["failed"], failed_call["passed"], failed_call["skipped"]) == (True, False, False)
    assert "assert 1 == 2" in failed_call["report_text"]
    assert failed_call["capstdout"] == "captured stdout \u00fc\n"
    assert failed_call["capstderr"] == "captured stderr\n"
    assert "captured log" in failed_call["caplog"]
    assert (skipped_call["skipped"], skipped_call["passed"]) == (True, False)
    assert "not now" in skipped_call["report_text"]
    passed_call = decoded[1]
    assert passed_call["passed"] and passed_call["report_text"] == "" and passed_call["capstdout"] == ""
    assert isinstance(passed_call["duration"], float)


def unused_loopback_port():
    context = zmq.Context()
    socket = context.socket(zmq.PUB)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    socket.close(linger=0)
    context.term()
    return port


@pytest.mark.parametrize("endpoint", [
    pytest.param("tcp://127.0.0.1:{port}", id="nobody-listens"),
    pytest.param("tcp://192.0.2.1:5601", id="not-loopback"),
])
def test_suite_runs_as_usual_without_a_listening_ide(suite, tmp_path, endpoint):
    proxy = write_proxy_file(tmp_path, endpoint.format(port=unused_loopback_port()))
    result = run_suite(suite, "--msg_proxy_path=" + proxy)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "1 failed, 3 passed, 1 skipped, 1 deselected" in result.stdout


def comparable(messages):
    """The messages as a multiset, with each phase's duration (which differs
    from run to run) taken out of its report."""
    texts = []
    for topic, text in messages:
        if topic == "_#krv.test_ide.run_report":
            report = json.loads(text)
            assert isinstance(report.pop("duration"), float)
            text = json.dumps(report)
        texts.append((topic, text))
    return collections.Counter(texts)


def test_workers_publish_each_message_once_with_the_texts_of_a_serial_run(published, published_by_workers):
    # Workers finish their tests in any order: compare without it.
    assert len(published_by_workers) == len(published) == 2 + 4 * len(RUN_TESTS)
    assert comparable(published_by_workers) == comparable(published)


LOUD_TESTS = 40
LOUD_SUITE = textwrap.dedent('''
    import pytest


    @pytest.mark.parametrize("n", range(%d))
    def test_loud(n):
        print("x" * (512 << 10))
''' % LOUD_TESTS)
# A smaller queue than the publisher's own fills up sooner, with less output.
LOUD_CONFTEST = textwrap.dedent('''
    from korvane.messaging import CommonMsgPublisher

    CommonMsgPublisher.TRACKED_QUEUE_BYTES = 1 << 20
''')


def test_messages_a_stalled_subscriber_did_not_take_are_told_once_at_the_end(tmp_path):
    directory = tmp_path / "loud"
    directory.mkdir()
    (directory / "test_loud.py").write_text(LOUD_SUITE, encoding="utf-8")
    (directory / "conftest.py").write_text(LOUD_CONFTEST, encoding="utf-8")
    receiver = StalledSubscriber()
    try:
        result = run_suite(directory, "-n", "2",
                           "--msg_proxy_path=" + write_proxy_file(tmp_path, receiver.endpoint))
    finally:
        receiver.close()
    assert result.returncode == 0, result.stdout + result.stderr
    told = [line for line in result.stdout.splitlines() if "IDE messages were not sent" in line]
    assert len(told) == 1, result.stdout
    # Each test's start and three reports, and the collection.
    assert told[0].startswith("korvane: ") and told[0].endswith(
        " of %d IDE messages were not sent: the subscriber did not take them in time." % (1 + 4 * LOUD_TESTS))
    assert int(told[0].split()[1]) > 0
