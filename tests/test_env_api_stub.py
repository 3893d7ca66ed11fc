"""The environment-API client against a real ZeroMQ server on 127.0.0.1.

The server (envapi_server.py) runs as a child process, so a test can kill and
restart it; every socket of the client has a timeout, so a silent server
cannot hang the run.
"""
import collections
import configparser
import copy
import dataclasses
import inspect
import io
import json
import os
import pickle
import re
import select
import shlex
import stat
import string
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings

import pytest
import tomli_w
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvane.env_api.stub as stub
from korvane.api import utils
from korvane.api.constants import ENV_API_NAME, PING_PORT_VAR
from korvane.env_api.exceptions import EnvApiException

SERVER_SCRIPT = os.path.join(os.path.dirname(__file__), "envapi_server.py")
HOST = "127.0.0.1"


class EnvServer(object):
    """The test server as a child process, with its request journal."""

    def __init__(self, journal):
        self.journal = journal
        self.port = 0
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, "--port", str(self.port), "--journal", str(self.journal)],
            stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        assert ready, "the test server did not start"
        line = self.process.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def requests(self):
        """Every request received so far, decoded."""
        if not os.path.exists(self.journal):
            return []
        with open(self.journal, encoding="utf-8") as journal:
            return [json.loads(line) for line in journal if line.strip()]

    def methods(self):
        return [request["method"] for request in self.requests()]


@pytest.fixture
def server(tmp_path):
    env_server = EnvServer(tmp_path / "journal.jsonl")
    env_server.start()
    yield env_server
    if env_server.process.poll() is None:
        env_server.kill()


def make_client(port, log_file, timeout=3.0):
    client = stub.ClientAPIStub((HOST, port), log_file=str(log_file))
    client.recv_timeout = timeout
    return client


@pytest.fixture
def client(server, tmp_path):
    env_client = make_client(server.port, tmp_path / "client.log")
    yield env_client
    env_client.close()


@pytest.fixture
def offline_client(tmp_path):
    """A client whose server is never reached (no request is made)."""
    return stub.ClientAPIStub((HOST, None), log_file=str(tmp_path / "client.log"))


@pytest.fixture
def fresh_cache(monkeypatch, tmp_path):
    """clstub's cache emptied, with the default log file in a scratch directory."""
    monkeypatch.chdir(tmp_path)
    stub.clstub.cache_clear()
    yield
    stub.clstub.cache_clear()


# ---------------------------------------------------------------------------
# Module and class


def test_module_names_and_the_one_lock():
    assert isinstance(stub.lock, type(threading.RLock()))
    assert stub.ENV_API_NAME == ENV_API_NAME
    assert stub.EnvApiException is EnvApiException
    assert [base.__name__ for base in stub.ClientAPIStub.__bases__] == [
        "LoggingMixin", "ClientStub", "ConnectionMixin"]
    own = [name for name in vars(stub.ClientAPIStub) if name not in ("__module__", "__doc__")]
    assert own == ["__init__", "server_addr", "_ping_resp_handler", "connect", "__getattr__"]
    assert stub.ClientAPIStub.__doc__ is None


@pytest.mark.parametrize("companion,name", [
    ("korvane.api.common", "thread_safe"),
    ("korvane.api.constants", "ENV_API_NAME"),
    ("korvane.env_api.exceptions", "EnvApiException"),
    ("korvane.api.utils", "lru_cache"),
])
def test_loading_fails_without_a_companion_name(companion, name):
    code = "import {0} as c; del c.{1}; import korvane.env_api.stub".format(companion, name)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    assert "ImportError" in run.stderr or "ModuleNotFoundError" in run.stderr


@pytest.mark.parametrize("params", [(HOST,), (HOST, 1, 2), ()], ids=["one item", "three items", "empty"])
def test_server_params_must_be_a_pair(params, tmp_path):
    with pytest.raises(ValueError, match="values to unpack"):
        stub.ClientAPIStub(params, log_file=str(tmp_path / "client.log"))


def test_attributes_of_a_new_client(tmp_path):
    client = stub.ClientAPIStub(iter([HOST, None]), log_file=str(tmp_path / "client.log"))
    assert (client.server_ip, client.server_port, client.raise_exceptions) == (HOST, None, False)
    assert client.server_addr == "tcp://127.0.0.1:None"
    with pytest.raises(AttributeError):
        client.server_addr = "tcp://elsewhere:1"


# ---------------------------------------------------------------------------
# Attribute lookup


def test_every_lookup_makes_a_new_remote_call_function(offline_client):
    first, second = offline_client.start_simulation, offline_client.start_simulation
    assert first is not second
    assert first.__wrapped__.__qualname__ == "ClientAPIStub.__getattr__.<locals>.wrapper"
    # Compiled in the module's own file: a traceback or warning through it names the module.
    assert first.__wrapped__.__code__.co_filename == stub.__file__
    assert hasattr(offline_client, "anything_at_all")
    assert callable(getattr(offline_client, "_private_operation", "default"))


@pytest.mark.parametrize("probe", [
    pytest.param(lambda c: copy.deepcopy(c), id="deepcopy"),
    pytest.param(lambda c: copy.copy(c), id="copy"),
    pytest.param(lambda c: pickle.dumps(c), id="pickle"),
    pytest.param(lambda c: hasattr(c, "__array__"), id="hasattr __array__"),
    pytest.param(lambda c: getattr(c, "__fspath__", None), id="getattr __fspath__"),
])
def test_special_names_never_reach_the_server(probe, client, server):
    client.echo(before=1)
    try:
        probe(client)
    except (TypeError, pickle.PicklingError):
        pass  # the request socket cannot be copied; what matters is that nothing was sent
    client.echo(after=1)
    assert server.methods() == ["echo", "echo"]


@pytest.mark.parametrize("name", ["__array__", "__deepcopy__", "__x__"])
def test_special_names_raise_attribute_error(name, offline_client):
    assert not hasattr(offline_client, name)
    with pytest.raises(AttributeError, match="'ClientAPIStub' object has no attribute '{}'".format(name)):
        getattr(offline_client, name)


# ---------------------------------------------------------------------------
# Remote calls


def test_keyword_arguments_reach_the_server_as_build_req_msg_made_them(client, server, monkeypatch):
    built = []
    original = client.build_req_msg

    def recording(name, **kwargs):
        msg = original(name, **kwargs)
        built.append(msg)
        return msg

    monkeypatch.setattr(client, "build_req_msg", recording)
    assert client.add(a=2, b=40) == 42
    assert server.requests() == built == [{"method": "add", "params": {"a": 2, "b": 40}}]


@pytest.mark.parametrize("params", [
    {"name": "Vout", "value": 3.3},
    {"self": 1, "name": "Vout", "kwargs": {"a": 1}, "args": [2], "method": "m", "params": {}},
], ids=["name", "names of the bases' parameters"])
def test_every_keyword_reaches_the_request(params, client, server, tmp_path):
    assert client.set_signal(**params) == params
    assert server.requests() == [{"method": "set_signal", "params": params}]
    assert "set_signal message: {{'method': 'set_signal', 'params': {}}}".format(params) in (
        tmp_path / "client.log").read_text()


def test_positional_arguments_are_not_sent(client, server):
    assert client.echo("dropped", 3, x=1) == {"x": 1}
    assert client.echo(x=1) == {"x": 1}
    requests = server.requests()
    assert requests[0] == requests[1] == {"method": "echo", "params": {"x": 1}}


def test_a_reply_without_result_gives_none_and_logs_it(client, tmp_path):
    assert client.no_result() is None
    log = (tmp_path / "client.log").read_text()
    assert "no_result message: {'method': 'no_result', 'params': {}}" in log
    assert "no_result status: None" in log


def test_ten_threads_each_get_their_own_reply(client):
    barrier = threading.Barrier(10)
    results = {}

    def call(tag):
        barrier.wait(timeout=10)
        results[tag] = [client.echo(tag=tag, round=r) for r in range(20)]

    threads = [threading.Thread(target=call, args=(tag,)) for tag in range(10)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert results == {tag: [{"tag": tag, "round": r} for r in range(20)] for tag in range(10)}


def test_every_remote_call_holds_the_module_lock(client, monkeypatch):
    held = []

    class RecordingLock(object):
        def __enter__(self):
            held.append("enter")

        def __exit__(self, *exc):
            held.append("exit")

    monkeypatch.setattr(stub, "lock", RecordingLock())
    assert client.echo(x=1) == {"x": 1}
    assert held == ["enter", "exit"]


def test_a_remote_call_inside_a_remote_call_of_the_same_thread_does_not_block(client, server, tmp_path):
    other = make_client(server.port, tmp_path / "other.log")
    original = client.build_req_msg

    def building_with_a_remote_call(name, **kwargs):
        kwargs["inner"] = other.add(a=1, b=1)
        return original(name, **kwargs)

    client.build_req_msg = building_with_a_remote_call
    assert client.echo(x=1) == {"x": 1, "inner": 2}
    other.close()


# ---------------------------------------------------------------------------
# Replies with errors and warnings


@pytest.mark.parametrize("method,expected", [("fail", None), ("fail_with_result", 7)])
def test_a_server_error_warns_and_returns_the_result(method, expected, client):
    with pytest.warns(UserWarning, match="Environment API operation '{}' on tcp://127.0.0.1:{} failed: "
                      "no such model".format(method, client.server_port)) as record:
        assert getattr(client, method)(message="no such model") == expected
    assert record[0].filename == __file__


def test_a_server_error_raises_when_the_client_raises_exceptions(client):
    client.raise_exceptions = True
    with pytest.raises(EnvApiException, match="'fail_with_result' .* failed: no such model"):
        client.fail_with_result(message="no such model")


@pytest.mark.parametrize("texts,expected", [
    (["model is old", "step is large"], ["model is old", "step is large"]),
    ("one text", ["one text"]),
    ([], []),
], ids=["list", "single text", "none"])
def test_server_warnings_become_warnings(texts, expected, client):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert client.warn(texts=texts) == 42
    assert [str(w.message) for w in record] == [
        "Environment API operation 'warn' warns: {}".format(text) for text in expected]


# ---------------------------------------------------------------------------
# Replies that cannot be read, silence and restarts


@pytest.mark.parametrize("kind,reason", [
    ("text", "not JSON"), ("bytes", "not JSON"),
    ("list", "not a mapping but list"), ("number", "not a mapping but int"),
])
def test_an_unreadable_reply_raises_and_the_next_call_works(kind, reason, client):
    with pytest.raises(EnvApiException, match="operation 'garbage' on tcp://127.0.0.1:\\d+ got a reply that is " + reason):
        client.garbage(kind=kind)
    assert client.echo(x=1) == {"x": 1}


def test_a_silent_server_times_out_and_its_late_reply_is_not_taken_for_the_next(client, tmp_path):
    client.recv_timeout = 0.3
    started = time.monotonic()
    with pytest.raises(EnvApiException) as raised:
        client.stall(seconds=1.0)
    assert time.monotonic() - started < 2.0
    assert str(raised.value) == (
        "Environment API operation 'stall' on tcp://127.0.0.1:{} got no reply within 0.3 s; "
        "is the server running?".format(client.server_port))
    assert "stall status" not in (tmp_path / "client.log").read_text()
    client.recv_timeout = 3.0
    assert client.echo(tag="next") == {"tag": "next"}


def test_the_cached_client_recovers_from_a_restart(server, fresh_cache):
    client = stub.clstub((HOST, server.port))
    client.recv_timeout = 0.5
    with pytest.raises(EnvApiException, match="'restart' .* got no reply within 0.5 s"):
        client.restart(pause=0.2)
    time.sleep(0.5)
    assert stub.clstub((HOST, server.port)) is client
    assert client.echo(x=2) == {"x": 2}


def test_a_killed_server_fails_the_pending_call_and_a_restarted_one_answers(server, client):
    assert client.echo(x=1) == {"x": 1}
    client.recv_timeout = 1.0  # applies to the live socket
    killer = threading.Timer(0.2, server.kill)
    killer.start()
    started = time.monotonic()
    with pytest.raises(EnvApiException, match="'stall' on tcp://127.0.0.1:\\d+ got no reply within 1 s"):
        client.stall(seconds=30)
    assert time.monotonic() - started < 3.0
    killer.join(timeout=10)

    with pytest.raises(EnvApiException, match="'echo' .* could not be sent: no connection within 1 s"):
        client.echo(x="while down")
    server.start()
    assert client.echo(x=3) == {"x": 3}
    assert "while down" not in json.dumps(server.requests())


# ---------------------------------------------------------------------------
# Ping and the server's port


def test_clstub_gives_one_client_per_server(server, fresh_cache):
    assert stub.clstub.__name__ == "clstub"
    assert str(inspect.signature(stub.clstub)) == "(server_params)"
    first = stub.clstub((HOST, server.port))
    assert stub.clstub(server_params=(HOST, server.port)) is first
    assert isinstance(first, stub.ClientAPIStub)
    assert first.add(a=1, b=2) == 3
    assert server.methods() == ["ping", "add"]


def test_the_ping_fills_a_missing_port(server, fresh_cache, monkeypatch):
    monkeypatch.setenv(PING_PORT_VAR, str(server.port))
    client = stub.clstub((HOST, None))
    assert client.server_port == server.port
    assert client.server_addr == "tcp://127.0.0.1:{}".format(server.port)
    assert client.echo(x=1) == {"x": 1}


def test_the_environment_check_refuses_a_bad_ping_port(fresh_cache, monkeypatch):
    monkeypatch.setenv(PING_PORT_VAR, "not a port")
    with pytest.raises(ValueError, match=PING_PORT_VAR):
        stub.clstub((HOST, None))


@pytest.mark.parametrize("value", ["5555", 0, 65536, -1, True, 5555.0, None, [5555]],
                         ids=["text", "zero", "too large", "negative", "bool", "float", "none", "list"])
def test_a_ping_reply_without_a_port_number_is_refused(value, offline_client):
    reply = {"result": ["ok", "server", {ENV_API_NAME: {"server_rep_port": value}}]}
    with pytest.raises(EnvApiException, match="gives server_rep_port .* not a port number"):
        offline_client._ping_resp_handler(reply)
    assert offline_client.server_port is None


@pytest.mark.parametrize("port", [6000, 0, ""], ids=["port", "zero", "empty text"])
def test_a_known_port_is_kept(port, tmp_path):
    client = stub.ClientAPIStub((HOST, port), log_file=str(tmp_path / "client.log"))
    client._ping_resp_handler({"result": ["ok", "server", {ENV_API_NAME: {"server_rep_port": 7000}}]})
    assert client.server_port == port


@pytest.mark.parametrize("reply,error", [
    ({"result": ["ok"]}, IndexError),
    ({"result": ["ok", "s", {}]}, KeyError),
    ({}, TypeError),
], ids=["short result", "no entry", "no result"])
def test_a_ping_reply_of_another_shape_raises_its_lookup_error(reply, error, offline_client):
    with pytest.raises(error):
        offline_client._ping_resp_handler(reply)
    assert offline_client.server_port is None


def test_a_port_reported_by_the_server_is_checked_on_connect(server, tmp_path):
    helper = make_client(server.port, tmp_path / "helper.log")
    helper.report_port(value="6000")
    helper.close()
    client = stub.ClientAPIStub((HOST, None), log_file=str(tmp_path / "client.log"))
    client.ping_port = server.port
    with pytest.raises(EnvApiException, match="server_rep_port '6000'"):
        client.connect()
    assert client.server_port is None


# The bad-port error shows the value as the log does: once it held the
# whole repr (a 1,000,000-character value gave a 1,000,104-character
# message) and the secrets in it.
@pytest.mark.parametrize("value,shown", [
    ("5" * 1_000_000, "'" + "5" * 1900),
    ({"password": "hunter2", "port": 5555}, "{'password': '******', 'port': 5555}"),
], ids=["long value", "secret in the value"])
def test_the_bad_port_error_is_bounded_and_masked(value, shown, offline_client):
    reply = {"result": ["ok", "server", {ENV_API_NAME: {"server_rep_port": value}}]}
    with pytest.raises(EnvApiException) as raised:
        offline_client._ping_resp_handler(reply)
    message = str(raised.value)
    assert len(message) < LINE_BOUND and "hunter2" not in message
    assert message.startswith("The ping reply of tcp://127.0.0.1:None gives server_rep_port " + shown)


# ---------------------------------------------------------------------------
# The client log


SECRET_KEYS = ["password", "Password", "db_password", "token", "accessToken", "client_secret",
               "apiKey", "credential", "Credentials", "api_key", "private_key", "private-key",
               "sessionToken", "session_token", "API_KEY",
               # other spellings, and secret words run together with their neighbours
               "passwd", "pwd", "apikey", "APIKEY", "accesstoken", "sessiontoken",
               "Authorization", "auth", "pass_word",
               # credentials named in one word, and the words that name nothing else
               "PGPASSWORD", "rootpassword", "mypassword", "sshkey", "bearertoken", "awssecretaccesskey",
               "passphrase", "cookie",
               # short forms, and a key or pass named by what it is for
               "pw", "db_pw", "user_pw", "psk", "wifi_psk", "preshared_key", "creds", "jwt", "passw",
               "pword", "keypass", "storepass", "AZURE_STORAGE_KEY", "db_pass", "mqtt_pass", "ssh_key",
               "key_pass"]


@pytest.mark.parametrize("key", SECRET_KEYS)
def test_secret_values_are_masked_in_the_log_but_sent(key, client, server, tmp_path):
    params = {key: "hunter2", "user": "bob", "nested": [{key: "hunter2", "ok": 1}]}
    assert client.echo(**params) == params
    log = (tmp_path / "client.log").read_text()
    assert "hunter2" not in log
    assert log.count("'{}': '******'".format(key)) == 4  # twice in the request, twice in the result
    assert "'user': 'bob'" in log and "'ok': 1" in log
    assert server.requests()[-1]["params"] == params


def test_secret_words_count_as_whole_words_of_a_key_only(client, tmp_path):
    params = {"monkey": "banana", "keyboard_layout": "de", "tokenizer": "bpe", "secretary": "ann",
              "passenger": "bob", "compass": "N"}
    assert client.echo(**params) == params
    log = (tmp_path / "client.log").read_text()
    assert "******" not in log
    assert log.count("'monkey': 'banana', 'keyboard_layout': 'de', 'tokenizer': 'bpe', 'secretary': 'ann', "
                     "'passenger': 'bob', 'compass': 'N'") == 2


# Names of test-bench quantities: a secret word that only qualifies another
# noun, or a "key" or "pass" of a keyboard, a table, a filter or a test run.
PLAIN_KEYS = ["pass_count", "low_pass", "high_pass", "band_pass", "pass_band", "pass_through", "test_pass",
              "passed", "auth_mode", "auth_status", "auth_method", "key_press", "key_count", "keys", "sort_key",
              "primary_key", "hotkey", "key_name", "max_tokens", "token_count", "pin", "author",
              "pass", "key", "step_pass", "check_pass", "eol_pass", "overall_pass", "expected_pass",
              "sweep_pass", "cycle_pass", "result_pass", "smoke_pass", "regression_pass", "filter_pass",
              "by_pass"]


@pytest.mark.parametrize("key", PLAIN_KEYS)
def test_hil_names_with_secret_words_are_logged_plainly(key):
    assert stub._log_text({key: 100.0, "nested": [{key: "v"}]}) == "{{'{0}': 100.0, 'nested': [{{'{0}': 'v'}}]}}".format(key)


def test_filter_and_count_arguments_reach_the_log(client, tmp_path):
    assert client.echo(pass_count=3, low_pass=100.0) == {"pass_count": 3, "low_pass": 100.0}
    log = (tmp_path / "client.log").read_text()
    assert log.count("'pass_count': 3, 'low_pass': 100.0") == 2


@pytest.mark.parametrize("operation", ["set_password", "setApiKey", "store_credentials", "get_token", "rotate_key",
                                       "apikey", "getAPIKEY", "setpassword", "set_passwd", "set_pwd",
                                       "setAuthorization", "login", "log_in", "sign_in", "set_pw", "set_psk",
                                       "set_creds", "set_jwt", "login_user", "user_login"])
def test_arguments_and_result_of_a_secret_operation_are_masked(operation, client, server, tmp_path):
    assert getattr(client, operation)(value="hunter2", nested={"v": ["hunter2"]}) == {
        "value": "hunter2", "nested": {"v": ["hunter2"]}}
    log = (tmp_path / "client.log").read_text()
    assert "hunter2" not in log
    assert "{} message: {{'method': '{}', 'params': {{'value': '******', 'nested': '******'}}}}".format(
        operation, operation) in log
    assert "{} status: ******".format(operation) in log
    assert server.requests()[-1]["params"]["value"] == "hunter2"


@pytest.mark.parametrize("operation", ["set_keyboard_layout", "feed_monkey", "board_passenger", "get_pass_count",
                                       "set_low_pass", "set_pass_band", "run_pass", "get_auth_status", "press_key",
                                       "get_keys", "check_pass", "verify_pass", "expect_pass", "mark_pass",
                                       "step_pass", "send_key", "read_key", "login_status", "login_count",
                                       "login_timeout", "get_last_login"])
def test_operations_without_a_secret_word_are_logged_plainly(operation, client, tmp_path):
    assert getattr(client, operation)(value="de") == {"value": "de"}
    log = (tmp_path / "client.log").read_text()
    assert "{} status: {{'value': 'de'}}".format(operation) in log


def test_a_header_credential_is_masked_and_test_results_are_kept(client, server, tmp_path):
    params = {"header": "Authorization=Bearer eyJhbGciOiJIUzI1NiJ9.s3cr3t",
              "summary": "Summary: pass=12 fail=0 skip=1", "results": [("pass", 12), ("fail", 0)]}
    assert client.echo(**params) == {**params, "results": [["pass", 12], ["fail", 0]]}
    log = (tmp_path / "client.log").read_text()
    assert "eyJ" not in log and "s3cr3t" not in log
    assert log.count("'header': 'Authorization=******', 'summary': 'Summary: pass=12 fail=0 skip=1'") == 2
    assert server.requests()[-1]["params"]["header"] == params["header"]


def test_the_ping_reply_is_masked_in_the_log(server, tmp_path):
    client = make_client(None, tmp_path / "client.log")
    client.ping_port = server.port
    client.connect()
    assert client.server_port == server.port
    log = (tmp_path / "client.log").read_text()
    assert "'session_token': '******'" in log
    assert "s3ss10n" not in log


@pytest.mark.parametrize("value,shown", [
    (["password", "hunter2"], "['password', '******']"),
    ({"account": [("user", "bob"), ("Pwd", "hunter2")]}, "{'account': [('user', 'bob'), ('Pwd', '******')]}"),
    (["password", "hunter2", "third"], "['password', 'hunter2', 'third']"),
    (["user", "password"], "['user', 'password']"),
    ("amqp://bob:hunter2@broker:5672/vhost", "amqp://bob:******@broker:5672/vhost"),
    ({"url": "db://u:p@ss@host/x"}, "{'url': 'db://u:******@host/x'}"),
    (["see http://u:hunter2@h and ftp://v:w@i"], "['see http://u:******@h and ftp://v:******@i']"),
    ("http://host:8080/path and mail@host", "http://host:8080/path and mail@host"),
], ids=["pair", "pair in tuples", "three items", "secret word second", "url", "password with @",
        "two urls", "no password"])
def test_pairs_and_url_passwords_are_masked_in_the_log(value, shown):
    assert stub._log_text(value) == shown


@pytest.mark.parametrize("value,shown", [
    (["mysql", "--password", "hunter2"], "['mysql', '--password', '******']"),
    (("ssh-add", "--api-key", "hunter2", "-v"), "('ssh-add', '--api-key', '******', '-v')"),
    ("--password=hunter2", "--password=******"),
    (["--password=hunter2"], "['--password=******']"),
    ("host=h user=u password=hunter2", "host=h user=u password=******"),
    ("Server=h;Uid=u;Pwd=hunter2;", "Server=h;Uid=u;Pwd=******;"),
    ([{"name": "password", "value": "hunter2"}], "[{'name': 'password', 'value': '******'}]"),
    ({"Name": "PGPASSWORD", "Value": "hunter2", "Type": "env"}, "{'Name': 'PGPASSWORD', 'Value': '******', 'Type': 'env'}"),
    ("postgres://user:hun/ter2@host", "postgres://user:******@host"),
    (["postgres://user:hun#ter2@host/db"], "['postgres://user:******@host/db']"),
    ("postgres://user:hun?ter2@host", "postgres://user:******@host"),
    ("postgres://user:hun ter2@host", "postgres://user:******@host"),
    (b"postgres://u:hunter2@h", "b'postgres://u:******@h'"),
    ([b"password=hunter2"], "[b'password=******']"),
    (b"tool --password\thunter2", "b'tool --password\\t******'"),
    (bytearray(b"db:\n  password: hunter2\n"), "bytearray(b'db:\\n  password: ******\\n')"),
    ("Authorization=Bearer eyJhbGciOiJIUzI1NiJ9.s3cr3t", "Authorization=******"),
    (["Authorization: Basic dXNlcjpwYXNz"], "['Authorization: ******']"),
    ("Cookie: sid=abc123; theme=dark", "Cookie: ******"),
    ("Set-Cookie: session=abc123; Path=/\nX-Api-Key: abc123", "Set-Cookie: ******\nX-Api-Key: ******"),
    ("PASSWORD:hunter2", "PASSWORD:******"),
    ('{"db": {"user": "bob", "password": "hunter2"}}', '{"db": {"user": "bob", "password": "******"}}'),
    ("db:\n  password: hunter2\n", "db:\n  password: ******\n"),
    ({"cert": "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n"},
     "{'cert': '-----BEGIN RSA PRIVATE KEY-----\\n******\\n-----END RSA PRIVATE KEY-----\\n'}"),
], ids=["flag in a list", "flag in a tuple", "flag=value", "flag=value in a list", "conninfo", "odbc",
        "name/value record", "Name/Value record", "url password with /", "url password with #",
        "url password with ?", "url password with blank", "bytes url", "bytes name=value",
        "bytes flag and tab", "bytearray yaml", "bearer token", "basic credentials", "cookie", "set-cookie and api key",
        "name:value", "json", "yaml", "pem private key"])
def test_secrets_in_arguments_texts_and_records_are_masked_in_the_log(value, shown):
    assert stub._log_text(value) == shown


@pytest.mark.parametrize("value", [
    ["mysql", "--low-pass", "100"], ["--password"], "low_pass=100 pass_count=3", "a == b",
    [{"name": "pass_count", "value": 3}], {"name": "password"}, "http://host:8080/path and mail@host",
    "http://host:8080/a b@c",
    "Summary: pass=12 fail=0 skip=1", [("pass", 12), ("fail", 0)], [{"name": "pass", "value": 12}],
    ["send", "--key", "F1"], "key=F5 --key F1", {"step_pass": True, "check_pass": 3},
    "http://[::1]:8080/api owner bob@example.com", "tcp://[fe80::1]:5555 to admin@plant",
    "file://C:/models/ctrl@v2.slx", "http://host:123456/path and mail@host",
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
], ids=["plain flag", "flag without a value", "plain names in a text", "comparison", "plain record",
        "record without a value", "port and mail address", "port and an at sign",
        "pass count", "pass pair", "pass record", "key flag", "keys in a text", "test words",
        "ipv6 host", "ipv6 host and a user", "drive", "6-digit port", "certificate"])
def test_plain_arguments_texts_and_records_stay_as_they_are(value):
    assert stub._log_text(value) == "{}".format(value)


def test_the_password_of_a_url_in_long_bytes_is_masked():
    logged = stub._log_text(b"postgres://u:hunter2@h" + b"x" * 3000)
    assert "hunter2" not in logged
    assert logged.startswith("b'postgres://u:******@hxxx")
    assert logged.endswith("' [cut: 3022 bytes in all]")


def test_a_url_cut_in_its_password_shows_none_of_it():
    text = "x" * 1985 + " amqp://bob:hunter2hunter2@broker/"  # the log's budget ends in "hun"
    logged = stub._log_text(text)
    assert "hunt" not in logged and "amqp://bob:******" in logged
    assert logged.endswith(" [cut: {} characters in all]".format(len(text)))


def test_pairs_and_urls_are_masked_in_the_log_but_sent(client, server, tmp_path):
    params = {"pair": ["password", "hunter2"], "url": "amqp://bob:hunter2@broker/"}
    assert client.echo(**params) == params
    log = (tmp_path / "client.log").read_text()
    assert "hunter2" not in log
    assert log.count("'pair': ['password', '******'], 'url': 'amqp://bob:******@broker/'") == 2
    assert server.requests()[-1]["params"] == params


# ---------------------------------------------------------------------------
# Where a secret value ends: exactly the value its syntax gives is masked,
# and what follows it is kept byte for byte. Every secret character below
# is in a "Zq".

# The text before the value, in each form that gives a secret name a value
# within a line.
INLINE_FORMS = {
    "=": "set password=",
    ": ": "login failed, password: ",
    " = ": "then password = ",
    "JSON": '{"pin":1,"password": ',
    "Python repr": "{'pin': 1, 'password': ",
    "header": 'curl -H "X-Api-Key: ',
    "flag": "mysql --password ",
    "query": "GET /x?user=u&token=",
}
# Each shape of value, and what the log shows for it.
SHAPES = {
    "word": ("Zq9x", "******"),
    "quoted with blanks and escapes": ("'Zq a\\'Zq b'", "'******'"),
    "JSON text with blanks and escapes": ('"Zq a\\"Zq b"', '"******"'),
    "list": ("['Zq1', 'Zq2']", "[******]"),
    "tuple": ("('Zq1', 'Zq2')", "(******)"),
    "nested object": ('{"a": {"b": "}"}, "c": "Zq2"}', "{******}"),
    "pretty-printed": ('[\n  "Zq1",\n  "Zq2"\n]', "[******]"),
    "true": ("true", "true"),
    "False": ("False", "False"),
    "null": ("null", "null"),
    "None": ("None", "None"),
}
NEIGHBOURS = {
    "json member": ',"voltage":3.3',
    "record": ",current=1.2",
    "pipe": "|channel=3",
    "closing bracket": ") done",
    "closing quote": '" https://h',
    "end of line": "",
    "further line": "\nvoltage=3.3",
}
LINE_NEIGHBOURS = {name: NEIGHBOURS[name] for name in ("end of line", "further line")}


def wrongly_masked(before, shapes, after):
    """The shapes whose text between `before` and `after` the log does not
    show as expected, with what it shows."""
    wrong = []
    for shape, (value, shown) in shapes.items():
        logged = stub._log_text(before + value + after)
        if logged != before + shown + after:
            wrong.append((shape, logged))
    return wrong


@pytest.mark.parametrize("neighbour", list(NEIGHBOURS))
@pytest.mark.parametrize("form", list(INLINE_FORMS))
def test_a_value_within_a_line_is_masked_up_to_its_end(form, neighbour):
    assert wrongly_masked(INLINE_FORMS[form], SHAPES, NEIGHBOURS[neighbour]) == []


# YAML and INI lines take their value to the end of the line, blanks and
# all; a YAML block takes its indented lines.
@pytest.mark.parametrize("neighbour", list(LINE_NEIGHBOURS))
@pytest.mark.parametrize("before", ["db:\n  password: ", "[db]\npassword = ", "- passphrase: "],
                         ids=["yaml line", "ini line", "yaml list item"])
def test_a_value_of_a_line_form_is_masked_to_the_end_of_its_line(before, neighbour):
    shapes = dict(SHAPES, **{"words with blanks": ("Zq horse Zq battery", "******")})
    assert wrongly_masked(before, shapes, LINE_NEIGHBOURS[neighbour]) == []


@pytest.mark.parametrize("neighbour", ["", "\nvoltage: 3.3", "\n  port: 5"], ids=["end", "next key", "sibling key"])
@pytest.mark.parametrize("indicator", ["|", ">-"])
def test_a_yaml_block_is_masked_over_its_indented_lines(indicator, neighbour):
    before = "db:\n  password: {}\n".format(indicator)
    shapes = {shape: ("\n".join("    " + line for line in value.splitlines()), "    ******")
              for shape, (value, shown) in SHAPES.items() if "Zq" in value}
    assert wrongly_masked(before, shapes, neighbour) == []


@pytest.mark.parametrize("neighbour", list(NEIGHBOURS))
@pytest.mark.parametrize("password", ["Zq9x", "Zq/9x", "Zq 9x", "Zq,9x"], ids=["word", "slash", "blank", "comma"])
def test_a_url_password_is_masked_up_to_its_at_sign(password, neighbour):
    assert stub._log_text("amqp://bob:" + password + "@broker" + NEIGHBOURS[neighbour]) == (
        "amqp://bob:******@broker" + NEIGHBOURS[neighbour])


# Endpoints followed by punctuation, with an "@" later on, once read as a
# URL password running to it.
ENDPOINT_ENDS = {",": "", ".": "", ")": "(", "]": "[", '"': '"', ";": ""}


@pytest.mark.parametrize("end", list(ENDPOINT_ENDS))
@pytest.mark.parametrize("endpoint", ["tcp://h:5555", "tcp://10.0.0.5:5555", "http://[::1]:8080"])
def test_an_endpoint_before_punctuation_stays_whole(endpoint, end):
    text = "connected to {}{}{} operator ops@lab".format(ENDPOINT_ENDS[end], endpoint, end)
    assert stub._log_text(text) == text
    assert stub._log_text({"addr": text, "owner": "ops@lab"}) == repr({"addr": text, "owner": "ops@lab"})


def test_a_drive_stays_whole():
    assert stub._log_text(r"file://C:\models\ctrl@v2.slx") == r"file://C:\models\ctrl@v2.slx"


# A text longer than the log's bound is cut, and an endpoint before or at
# the cut once cost the rest of the 2,000-character window.
@pytest.mark.parametrize("at", ["before the cut", "at the cut"])
def test_an_endpoint_near_the_cut_keeps_the_window(at):
    endpoint = "Simulation started on tcp://10.0.0.5:5555"
    pad = "" if at == "before the cut" else "x" * (2000 - len(endpoint))
    text = pad + endpoint + ". step0=ok" + " step=ok" * 1000
    logged = stub._log_text(text)
    assert logged == text[:2000] + " [cut: {} characters in all]".format(len(text))


def test_booleans_and_none_are_shown_under_any_name():
    verdicts = {"dut_pass": True, "voltage_pass": False, "unit_pass": True, "crc_pass": False,
                "selftest_pass": True, "password": None, "token": "null", "api_key": "True"}
    assert stub._log_text(verdicts) == repr(verdicts)
    assert stub._log_text(["--password", False]) == "['--password', False]"


def test_a_secret_operation_shows_booleans_and_none(client, tmp_path):
    assert client.log_in(remember=True, user=None) == {"remember": True, "user": None}
    log = (tmp_path / "client.log").read_text()
    assert "'params': {'remember': True, 'user': None}" in log
    assert "log_in status: ******" in log  # the result is a mapping: masked whole


@pytest.mark.parametrize("lines", [
    ["-----BEGIN RSA PRIVATE KEY-----\n", "MIIEow\n", "AbC==\n", "-----END RSA PRIVATE KEY-----\n", "after"],
    [b"-----BEGIN PRIVATE KEY-----", b"MIIEow", b"-----END PRIVATE KEY-----", b"after"],
], ids=["text lines", "bytes lines"])
def test_a_private_key_given_as_lines_is_masked_as_its_block(lines):
    shown = [line if i in (0, len(lines) - 2, len(lines) - 1) else "******" for i, line in enumerate(lines)]
    assert stub._log_text(lines) == repr(shown)
    assert stub._log_text(tuple(lines)) == repr(tuple(shown))


def test_certificate_lines_stay_as_they_are():
    lines = ["-----BEGIN CERTIFICATE-----\n", "MIIB\n", "-----END CERTIFICATE-----\n"]
    assert stub._log_text(lines) == repr(lines)


def messages_of(call, client):
    """What call(client) shows besides the log: the text of the
    EnvApiException it raises, then the texts of the warnings it issues."""
    messages = []
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        try:
            call(client)
        except EnvApiException as error:
            messages.append(str(error))
    return messages + [str(warning.message) for warning in record]


# A secret given to a call shows again when the service quotes it back:
# the request line masked it, and once its warning, error and result did
# not.
@pytest.mark.parametrize("raising", [False, True], ids=["warns", "raises"])
@pytest.mark.parametrize("operation", ["quote_back", "log_in_db"])
def test_a_secret_given_to_a_call_is_masked_where_the_call_shows_it_again(operation, raising, client, tmp_path):
    client.raise_exceptions = raising
    results = []
    shown = messages_of(lambda c: results.append(getattr(c, operation)(user="bob", password="hunter2")), client)
    assert results == ([] if raising else ["bob/hunter2"])  # the caller gets the result as it is
    log = (tmp_path / "client.log").read_text()
    assert "hunter2" not in log + "".join(shown)
    assert shown[raising:] == ["Environment API operation '{}' warns: weak password '******'".format(operation)] + (
        [] if raising else ["Environment API operation '{}' on tcp://127.0.0.1:{} failed: invalid credentials "
                            "for bob: ******".format(operation, client.server_port)])
    if raising:
        assert shown[0].endswith("failed: invalid credentials for bob: ******")
    assert "{} status: {}".format(operation, "******" if operation == "log_in_db" else "bob/******") in log


# ---------------------------------------------------------------------------
# Secrets as serialisers write them, with the characters that passwords hold:
# each text as sent, and as the log, the warning and the EnvApiException show
# it. Once each of these showed the secret or its tail, or hid the text after
# it.
SERIALISED = {
    # Python strings with a prefix, and triple-quoted strings
    "bytes in a dict repr": ("{'user': 'bob', 'password': b'hunter2x'}", "{'user': 'bob', 'password': b'******'}"),
    "str with u prefix": ("{'password': u'hunter2x', 'port': 5}", "{'password': u'******', 'port': 5}"),
    "raw bytes": ("{'password': rb'hun\\\\ter2x', 'port': 5}", "{'password': rb'******', 'port': 5}"),
    "bytes in a dataclass repr": ("Creds(user='bob', password=b'hunter2x')", "Creds(user='bob', password=b'******')"),
    "triple double quotes": ('password = """hunter2x"""\nport = 5', 'password = """******"""\nport = 5'),
    "triple single quotes": ("password = '''hunter2x'''\nport = 5", "password = '''******'''\nport = 5"),
    # line forms run to the end of their line, whatever they hold
    "ini line with brackets": ("[db]\npassword = Hq7a}}c\\&%\nport = 5", "[db]\npassword = ******\nport = 5"),
    "yaml line with a quote": ("password: it's-hunter2x\nport: 5", "password: ******\nport: 5"),
    "ini line with a closing bracket": ("password = Zq]Wk\nport = 5", "password = ******\nport = 5"),
    "ini line with quotes and brackets": ('password = Zq"Wk)x}y\nport = 5', "password = ******\nport = 5"),
    "header with a bracket": ("Authorization: Bearer Zq]Wk\nHost: rig", "Authorization: ******\nHost: rig"),
    # quotes escaped by doubling, and shell words of several pieces
    "yaml doubled quote": ("password: 'Zq9''Wk8-secret'\nport: 5", "password: '******'\nport: 5"),
    "shlex.quote export": ("export DB_PASSWORD='Hq79&b}.0'\"'\"'{-Zt9'\nexport DB_PORT=5",
                           "export DB_PASSWORD='******'\nexport DB_PORT=5"),
    # escapes at depth
    "json inside a json string": (json.dumps(json.dumps({"password": 'Zq9"Wk8-secret', "port": 5})),
                                  json.dumps(json.dumps({"password": "******", "port": 5}))),
    "escaped backslash before the closing quote": (json.dumps({"password": "Zq9\\", "port": 5}),
                                                   json.dumps({"password": "******", "port": 5})),
    # YAML forms
    "yaml value on the next line": ("db:\n  password:\n    hunter2x\n  port: 5", "db:\n  password:\n    ******\n  port: 5"),
    "yaml quoted value on the next line": ("password:\n  'hun ter2x'\nport: 5", "password:\n  '******'\nport: 5"),
    "yaml plain value continued": ("password: abc\n    defgh\nport: 5", "password: ******\nport: 5"),
    "yaml quoted key with a literal block": ('"password": |\n  hunter2x\n"port": 5', '"password": |\n  ******\n"port": 5'),
    "yaml quoted key with a folded block": ("'password': >\n  hunter2x\n'port': 5", "'password': >\n  ******\n'port': 5"),
    # config text inside a string, its line ends written as escapes
    "yaml line inside a json string": (json.dumps({"config": "db:\n  password: correct horse battery"}),
                                       '{"config": "db:\\n  password: ******"}'),
    "yaml first line of a json string": (json.dumps({"config": "password: correct horse\nport: 5", "n": 1}),
                                         '{"config": "password: ******\\nport: 5", "n": 1}'),
    "yaml block inside a json string": (json.dumps({"config": "db:\n  token: |\n    abc\n    def\nport: 5"}),
                                        '{"config": "db:\\n  token: |\\n    ******\\nport: 5"}'),
    # => and :=
    "ruby hash": ('{"password"=>"hunter2x", "port"=>5}', '{"password"=>"******", "port"=>5}'),
    "go assignment": ('password := "hunter2x"\nport := 5', 'password := "******"\nport := 5'),
    # a bracket or quote inside a word hides nothing after the word
    "bracket inside a word": ("password=a(b next=1\nvoltage=3.3\nstatus=ok", "password=****** next=1\nvoltage=3.3\nstatus=ok"),
    "open brace inside a word": ("token=abc{ rate=5", "token=****** rate=5"),
    "smiley": ("password=:-( rate=5", "password=****** rate=5"),
    "quote inside a word": ("password=x:'y next=1\nvoltage=3.3", "password=****** next=1\nvoltage=3.3"),
}


def rejected(client, raising, operation, **params):
    """What calling `operation` with `params` shows, its service quoting
    values back (envapi_server.py): the texts of its EnvApiException and
    warnings, and the log."""
    client.raise_exceptions = raising
    shown = messages_of(lambda c: getattr(c, operation)(**params), client)
    with open(client._log_file.path, encoding="utf-8") as log:
        return shown, log.read()


@pytest.mark.parametrize("raising", [False, True], ids=["warns", "raises"])
@pytest.mark.parametrize("case", list(SERIALISED))
def test_a_secret_as_a_serialiser_writes_it_is_masked_wherever_the_call_shows_it(case, raising, client):
    text, masked = SERIALISED[case]
    shown, log = rejected(client, raising, "echo", text=text, _quote="text")
    warning = "Environment API operation 'echo' warns: rejected:\n" + masked
    error = "Environment API operation 'echo' on tcp://127.0.0.1:{} failed: rejected:\n{}".format(
        client.server_port, masked)
    assert shown == ([error, warning] if raising else [warning, error])
    assert log.count("'text': {!r}".format(masked)) == 2


def test_the_end_line_of_a_private_key_given_as_lines_is_masked_up_to_its_end():
    lines = ["-----BEGIN RSA PRIVATE KEY-----", "MIIEow", "tail-----END RSA PRIVATE KEY-----", "after"]
    assert stub._log_text(lines) == repr(
        ["-----BEGIN RSA PRIVATE KEY-----", "******", "******-----END RSA PRIVATE KEY-----", "after"])
    assert stub._log_text([line.encode() for line in lines]) == repr(
        [b"-----BEGIN RSA PRIVATE KEY-----", "******", b"******-----END RSA PRIVATE KEY-----", b"after"])


# Every value given to a call is hunted in what it shows again, however many
# there are and wherever they stand: once floats were not, only the last
# 1,000 values of an argument were, and a secret past the request line's
# 2,000 characters was never collected.
KEYS = ["k{:04d}-secret".format(i) for i in range(1500)]
GIVEN = {
    "float pin of a login": ("login", {"user": "bob", "pin": 4711.0815, "_quote": "pin"}, ["4711.0815"]),
    "float password": ("set_password", {"password": 98765.4321, "_quote": True}, ["98765.4321"]),
    "int password": ("set_password", {"password": 98765, "_quote": True}, ["98765"]),
    "1,500 keys": ("set_api_keys", {"keys": KEYS, "_quote": "keys"}, KEYS),
    "a secret past the cut": ("echo", {"config": {"pad": "x" * 2500, "db": {"password": "hunter2x"}},
                                       "_quote": "password"}, ["hunter2x"]),
    "a pair past the cut": ("echo", {"config": {"pad": "x" * 2500, "pair": ["password", "hunter2x"]},
                                     "_quote": "pair"}, ["hunter2x"]),
    "a record past the cut": ("echo", {"config": {"pad": "x" * 2500, "env": {"name": "PGPASSWORD", "value": "hunter2x"}},
                                       "_quote": "value"}, ["hunter2x"]),
}


@pytest.mark.parametrize("raising", [False, True], ids=["warns", "raises"])
@pytest.mark.parametrize("case", list(GIVEN))
def test_every_value_given_is_hunted_where_the_call_shows_it_again(case, raising, client):
    operation, params, secrets = GIVEN[case]
    shown, log = rejected(client, raising, operation, **params)
    assert len(shown) == 2 and all("rejected:\n" in text for text in shown)
    assert [secret for secret in secrets if any(secret in text for text in shown + [log])] == []


def test_booleans_none_and_short_numbers_given_are_not_hunted(client):
    shown, _ = rejected(client, False, "set_password", password=[True, None, 1.5, 7, "True"], _quote=True)
    assert shown[0] == "Environment API operation 'set_password' warns: rejected:\nTrue None 1.5 7 True"


# The property behind the tables above: a record holding one secret (drawn
# from every delimiter between a fixed head and tail) and ordinary
# neighbours, written by a real serialiser and quoted back by the service,
# shows neither the head nor the tail in the log, the warning or the
# EnvApiException, and everything outside the secret's literal exactly as
# the serialiser wrote it.
HEAD, TAIL = "Zq9", "Wk8"
SECRET_MIDDLES = st.text(alphabet=string.ascii_lowercase + string.digits + "'\"()[]{}\\ #,;:=@/|&%",
                         max_size=40)
NEIGHBOURS_OF_A_SECRET = {"USER": "ALICE", "PORT": 5555, "HOST": "RIG-SEVEN"}


@dataclasses.dataclass
class Creds:
    USER: str
    password: str
    PORT: int


Login = collections.namedtuple("Login", ["USER", "password", "PORT"])


def record_of(secret):
    return {"USER": "ALICE", "password": secret, "PORT": 5555, "HOST": "RIG-SEVEN"}


def ini_text(secret):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser["db"] = {key: str(value) for key, value in record_of(secret).items()}
    text = io.StringIO()
    parser.write(text)
    return text.getvalue()


SERIALISERS = {
    "repr of a dict": lambda s: repr(record_of(s)),
    "repr of a dict of bytes": lambda s: repr({"USER": b"ALICE", "password": s.encode(), "PORT": 5555}),
    "dataclass repr": lambda s: repr(Creds("ALICE", s, 5555)),
    "namedtuple repr": lambda s: repr(Login("ALICE", s, 5555)),
    "json compact": lambda s: json.dumps(record_of(s), separators=(",", ":")),
    "json indented": lambda s: json.dumps(record_of(s), indent=2),
    "json in a json string": lambda s: json.dumps({"config": json.dumps(record_of(s)), "HOST": "RIG-SEVEN"}),
    "yaml block": lambda s: yaml.safe_dump(record_of(s)),
    "yaml flow": lambda s: yaml.safe_dump(record_of(s), default_flow_style=True),
    "yaml single quotes": lambda s: yaml.safe_dump(record_of(s), default_style="'"),
    "yaml double quotes": lambda s: yaml.safe_dump(record_of(s), default_style='"'),
    "yaml literal blocks": lambda s: yaml.safe_dump(record_of(s), default_style="|"),
    "yaml folded blocks": lambda s: yaml.safe_dump(record_of(s), default_style=">"),
    "configparser": ini_text,
    "tomli_w": lambda s: tomli_w.dumps(record_of(s)),
    "shlex.quote export": lambda s: "export DB_USER=ALICE\nexport DB_PASSWORD={}\nexport DB_PORT=5555\n".format(
        shlex.quote(s)),
    "url user info": lambda s: "postgres://ALICE:{}@RIG-SEVEN:5555/db".format(urllib.parse.quote(s, safe="")),
    "urlencode": lambda s: urllib.parse.urlencode(record_of(s)),
    "header lines": lambda s: "Host: RIG-SEVEN\nAuthorization: Bearer {}\nX-Port: 5555\n".format(s),
}
# What may stand masked beside the secret: its literal's delimiters (a
# string prefix, quotes, escapes) and a header's scheme.
LITERAL_BEFORE = re.compile(r"(Bearer )?[bBrRuU]{0,2}[\\'\"]*")
LITERAL_AFTER = re.compile(r"[\\'\"]*")


def assert_masked_as_written(text, masked, secret_at, secret_end):
    """`masked` is `text` with one part of it masked: the secret, which
    `text` holds at [secret_at, secret_end), with at most its delimiters."""
    assert HEAD not in masked and TAIL not in masked
    assert masked.count("******") == 1, masked
    start = masked.index("******")
    end = len(text) - (len(masked) - start - len("******"))
    assert masked[:start] == text[:start] and masked[start + 6:] == text[end:], masked
    assert LITERAL_BEFORE.fullmatch(text[start:secret_at]), (text, masked)
    assert LITERAL_AFTER.fullmatch(text[secret_end:end]), (text, masked)


@pytest.mark.parametrize("serialiser", list(SERIALISERS))
@given(middle=SECRET_MIDDLES)
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_a_secret_however_a_serialiser_writes_it_is_masked(serialiser, middle, client, tmp_path):
    secret = HEAD + middle + TAIL
    text = SERIALISERS[serialiser](secret)
    # Where the serialiser wrote the secret: from its head to its tail.
    secret_at = text.index(HEAD)
    secret_end = text.index(TAIL, secret_at) + len(TAIL)
    log_file = tmp_path / "client.log"
    logged_before = log_file.stat().st_size
    client.raise_exceptions = True
    error, warning = messages_of(lambda c: c.echo(text=text, _quote="text"), client)
    prefix = "Environment API operation 'echo' on tcp://127.0.0.1:{} failed: rejected:\n".format(client.server_port)
    assert error.startswith(prefix)
    masked = error[len(prefix):]
    assert_masked_as_written(text, masked, secret_at, secret_end)
    assert warning == "Environment API operation 'echo' warns: rejected:\n" + masked
    with open(log_file, encoding="utf-8") as log:
        log.seek(logged_before)
        logged = log.read()
    assert HEAD not in logged and TAIL not in logged
    assert logged.count("'text': {!r}".format(masked)) == 2


# Texts of many-byte characters just short of the log's budget: the budget
# counts characters, so they are logged whole; once a cut split a character
# and the call failed with UnicodeDecodeError after the server had run it.
NON_ASCII = [("\u00e9", 1500), ("\u20ac", 700), ("\U0001f642", 1500)]


@pytest.mark.parametrize("char,count", NON_ASCII, ids=["2 bytes", "3 bytes", "4 bytes"])
def test_non_ascii_texts_are_logged_by_characters(char, count):
    for shift in range(4):  # one of these shifts put a byte-count cut inside a character
        text = "a" * shift + char * count
        assert stub._log_text(text) == text
        assert stub._log_text({"k": text}) == "{{'k': '{}'}}".format(text)
        long_text = text * 3
        logged = stub._log_text([long_text])
        assert logged.startswith("['" + long_text[:1000])
        assert logged.endswith("' [cut: {} characters in all]]".format(len(long_text)))
        assert len(logged) < 2100


def test_a_cut_note_counts_the_characters_of_the_value():
    assert stub._log_text(["\x00" * 700]).endswith(" [cut: 700 characters in all]]")


@pytest.mark.parametrize("char,count", NON_ASCII, ids=["2 bytes", "3 bytes", "4 bytes"])
def test_calls_with_non_ascii_texts_keep_their_results(char, count, client, server, tmp_path):
    client.report_name(value=char * count)
    client.connect()  # the ping reply holds the text
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        for shift in range(4):
            text = "a" * shift + char * count
            assert client.echo(x=text) == {"x": text}
            assert client.warn(texts=[text]) == 42
            assert client.fail_with_result(message=text) == 7
    assert len(record) == 8
    log = (tmp_path / "client.log").read_bytes().decode("utf-8")  # strict: no character split
    # report_name and the ping; per shift the request of each call and echo's result
    assert log.count(char * count) == 2 + 4 * 4


def test_long_warning_and_error_texts_are_cut_like_the_log(client):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert client.warn(texts=["w" * 100_000]) == 42
        assert client.fail_with_result(message="e" * 100_000) == 7
    for warning in record:
        assert len(str(warning.message)) < 2200
        assert str(warning.message).endswith(" [cut: 100000 characters in all]")
    client.raise_exceptions = True
    with pytest.raises(EnvApiException, match="failed: eeee.* \\[cut: 100000 characters in all\\]$"):
        client.fail_with_result(message="e" * 100_000)


# Every record and every message made from a reply keeps to the log's
# bound: about 2,000 characters of a value and 200 of a name. Once a reply
# 999 levels deep with a sibling per level logged 28,963 characters, as one
# cut note per level; a 10 MB operation name was written whole.
LINE_BOUND = 2000 + 200 + 300


def deep_argument(levels):
    x = 0
    for _ in range(levels):
        x = [x, 0]
    return x


@pytest.mark.parametrize("call", [
    pytest.param(lambda c: c.nested(levels=999, siblings=1000), id="deep result, siblings"),
    pytest.param(lambda c: c.nested(levels=999, siblings=1, key="error"), id="deep error"),
    pytest.param(lambda c: c.warn(texts=[deep_argument(499)]), id="deep warning"),
    pytest.param(lambda c: c.echo(x=deep_argument(499)), id="deep argument"),
    pytest.param(lambda c: getattr(c, "op" * 5_000_000)(a=1), id="10 MB operation name"),
])
@pytest.mark.parametrize("raising", [False, True], ids=["warns", "raises"])
def test_every_record_and_message_keeps_to_the_log_bound(call, raising, client, tmp_path):
    client.raise_exceptions = raising
    messages = messages_of(call, client)
    lines = (tmp_path / "client.log").read_text().splitlines()
    assert len(lines) == 2
    assert all(len(text) < LINE_BOUND for text in lines + messages), [len(text) for text in lines + messages]
    assert all("[cut: " in text for text in messages)


def test_a_long_operation_name_is_cut_in_records_and_messages(client, tmp_path):
    name = "set_" + "x" * 300
    with pytest.warns(UserWarning) as record:
        getattr(client, name)(a=1)  # the server knows no such operation
    shown = name[:200] + " [cut: 304 characters in all]"
    assert str(record[0].message).startswith("Environment API operation '{}' on ".format(shown))
    lines = (tmp_path / "client.log").read_text().splitlines()
    assert [line.split(" ", 2)[2].startswith(shown + kind) for line, kind in zip(lines, [" message: ", " status: "])] == [
        True, True]


class Text(str):
    def __repr__(self):
        raise AssertionError("a request carries the text, not its repr")


@pytest.mark.parametrize("value,type_name", [
    (frozenset([1]), "frozenset"), ({1, 2}, "set"), (b"raw", "bytes"), (1j, "complex"),
    (object(), "object"), ([1, {"k": [range(3)]}], "range"), ({(1, 2): "tuple key"}, "tuple"),
], ids=["frozenset", "set", "bytes", "complex", "object", "inside lists", "tuple key"])
def test_an_argument_a_request_cannot_carry_is_refused_before_it_is_logged(value, type_name, client, server, tmp_path):
    with pytest.raises(TypeError, match="operation 'echo': argument 'bad' holds a value of type {}, which a "
                       "request cannot carry".format(type_name)):
        client.echo(ok=1, bad=value)
    assert "echo message" not in (tmp_path / "client.log").read_text()
    assert server.methods() == []


def test_subclasses_of_json_types_are_sent_and_logged_as_their_values(client, server, tmp_path):
    class Number(int):
        def __repr__(self):
            raise AssertionError("not to be called")

    assert client.echo(t=Text("abc"), n=Number(5), names={Text("k"): 1}) == {"t": "abc", "n": 5, "names": {"k": 1}}
    assert "echo message: {'method': 'echo', 'params': {'t': 'abc', 'n': 5, 'names': {'k': 1}}}" in (
        tmp_path / "client.log").read_text()


def test_large_values_are_cut_in_the_log_with_their_full_size(client, tmp_path):
    text = "x" * 3_000_000
    numbers = list(range(200_000))
    assert client.echo(text=text) == {"text": text}
    assert client.echo(numbers=numbers) == {"numbers": numbers}
    lines = (tmp_path / "client.log").read_text().splitlines()
    assert len(lines) == 4 and all(len(line) < 3000 for line in lines)
    assert all("'xxxx" in line and "[cut: 3000000 characters in all]" in line for line in lines[:2])
    assert all("[0, 1, 2, 3" in line and "... [cut: 200000 items in all]]}" in line for line in lines[2:])


@pytest.mark.parametrize("value", [
    {"a": [1, (2,), (), [], {}], "b": (None, 1.5, "t'x\u00e9")}, [[1, [2, [3]]], {"k": {"k2": ()}}],
    (1, 2), b"raw", 42, "plain text",
], ids=["dict", "list", "tuple", "bytes", "int", "text"])
def test_the_log_shows_small_values_as_str_format_does(value):
    assert stub._log_text(value) == "{}".format(value)


def test_the_log_shows_a_container_inside_itself_as_the_interpreter_does():
    loop = []
    loop.append(loop)
    ring = {"up": loop}
    loop.append(ring)
    assert stub._log_text(loop) == repr(loop) == "[[...], {'up': [...]}]"


# A list nested 50,000 deep once overflowed the C stack while its secrets
# were masked for the log (20,000 raised a bare RecursionError). Both runs,
# one under a raised recursion limit, go in a child process: a crash is the
# failure there.
_DEEP_ARGUMENT = """
import sys
sys.setrecursionlimit(int(sys.argv[1]))
import korvane.env_api.stub as stub
x = []
for _ in range(50000):
    x = [x]
client = stub.ClientAPIStub(("127.0.0.1", 5), log_file=sys.argv[2])
try:
    client.op(x=x, other=1)
except ValueError as error:
    print(error)
print(len(stub._log_text(x)) < 3000)
"""


@pytest.mark.parametrize("limit", [1000, 10**6])
def test_a_deeply_nested_argument_is_refused_naming_it(limit, tmp_path):
    log_file = tmp_path / "client.log"
    run = subprocess.run([sys.executable, "-c", _DEEP_ARGUMENT, str(limit), str(log_file)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        "Environment API operation 'op': argument 'x' is nested more than 500 levels deep "
        "(or contains itself); a request cannot carry it", "True"]
    assert log_file.read_text() == ""  # refused before anything was logged or sent


# Under a raised recursion limit, nothing the client writes or reads may
# rely on the interpreter's RecursionError: each of these once overflowed
# the C stack. A child process per case (a crash is the failure there),
# with the test server's port as its second argument.
_DEEP_UNDER_RAISED_LIMIT = """
import collections, sys, warnings
sys.setrecursionlimit(10**6)
import korvane.env_api.stub as stub

case, port, log_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def deep(make, levels):
    x = make(())
    for _ in range(levels):
        x = make([x])
    return x


class Repr(object):
    def __init__(self, levels):
        self.levels = levels

    def __repr__(self):
        return repr(Repr(self.levels - 1)) if self.levels else "end"


class Socket(object):
    # Gives a reply as a Python object, past any JSON reader.
    def __init__(self, reply):
        self.reply = reply

    def send_json(self, msg):
        pass

    def recv_json(self, **kwargs):
        return self.reply


def offline(reply):
    cls = type("Client", (stub.ClientAPIStub,), {"_req_socket": Socket(reply)})
    return cls(("127.0.0.1", 1), log_file=log_file)


client = stub.ClientAPIStub(("127.0.0.1", port), log_file=log_file)
client.recv_timeout = 5
try:
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        if case == "reply":
            client.nested(levels=100000)
        elif case == "ping reply":
            client.nest_ping(levels=100000)
            client.connect()
        elif case == "error":
            print(offline({"result": 1, "error": deep(list, 60000)}).op())
        elif case == "error raised":
            raising = offline({"result": 1, "error": deep(list, 60000)})
            raising.raise_exceptions = True
            raising.op()
        elif case == "warnings":
            print(offline({"result": 2, "warnings": [deep(list, 60000)]}).op())
        elif case == "frozenset":
            client.echo(x=deep(frozenset, 100000))
        elif case == "deque":
            client.echo(x=deep(collections.deque, 100000))
        elif case == "repr":
            client.echo(x=[Repr(100000)])
    for warning in record:
        print("warning", len(str(warning.message)) < 2200, str(warning.message)[:80])
except Exception as error:
    print(type(error).__name__, str(error)[:150])
"""


@pytest.mark.parametrize("case,expected", [
    ("reply", "EnvApiException Environment API operation 'nested' on tcp://127.0.0.1:{port} got a reply "
              "nested too deeply to read: nested more than 1000 levels deep"),
    ("ping reply", "EnvApiException Ping of tcp://127.0.0.1:{port} got a reply nested too deeply to read: "
                   "nested more than 1000 levels deep"),
    ("error", "1\nwarning True Environment API operation 'op' on tcp://127.0.0.1:1 failed: [["),
    ("error raised", "EnvApiException Environment API operation 'op' on tcp://127.0.0.1:1 failed: [[[[[[[["),
    ("warnings", "2\nwarning True Environment API operation 'op' warns: [[[["),
    ("frozenset", "TypeError Environment API operation 'echo': argument 'x' holds a value of type frozenset"),
    ("deque", "TypeError Environment API operation 'echo': argument 'x' holds a value of type collections.deque"),
    ("repr", "TypeError Environment API operation 'echo': argument 'x' holds a value of type Repr"),
])
def test_nothing_deep_crashes_under_a_raised_recursion_limit(case, expected, server, tmp_path):
    log_file = tmp_path / "client.log"
    run = subprocess.run([sys.executable, "-c", _DEEP_UNDER_RAISED_LIMIT, case, str(server.port), str(log_file)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith(expected.format(port=server.port)), run.stdout[:500]
    assert "echo message" not in log_file.read_text()  # an argument is refused before it is logged


def nested_list(levels):
    x = []
    for _ in range(levels - 1):
        x = [x]
    return x


def test_the_deepest_argument_allowed_goes_through(client, server):
    assert client.echo(x=nested_list(500)) == {"x": nested_list(500)}
    with pytest.raises(ValueError, match="argument 'x' is nested more than 500 levels deep"):
        client.echo(x=nested_list(501))
    shared = []
    for _ in range(40):  # 2**40 paths, 40 levels: each list is walked once per depth
        shared = [shared, shared]
    with pytest.raises(ValueError, match="argument 'deep' is nested"):
        client.echo(shared=shared, deep={"a": nested_list(500)})
    assert server.methods() == ["echo"]


def test_a_request_that_contains_itself_is_refused_before_it_is_logged(client, server, tmp_path):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="argument 'loop' is nested more than 500 levels deep "
                                         "\\(or contains itself\\)"):
        client.echo(loop=loop)
    assert "echo message" not in (tmp_path / "client.log").read_text()
    assert server.methods() == []


def test_a_reply_nested_deeper_than_the_json_reader_allows_raises_env_api_exception(client):
    with pytest.raises(EnvApiException, match="'nested' on tcp://127.0.0.1:\\d+ got a reply nested too deeply to read"):
        client.nested(levels=100_000)
    assert client.nested(levels=3) == [[[]]]


# A reply within the stated depth is read at any recursion limit, also in a
# thread; json's own reader once refused one 990 levels deep at the default
# limit, after the server had run the operation. A child process per case,
# so that the limit set there cannot reach other tests.
_REPLY_WITHIN_THE_LIMIT = """
import sys, threading
import korvane.env_api.stub as stub
from korvane.env_api.exceptions import EnvApiException

port, log_file, limit, where = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
if limit:
    sys.setrecursionlimit(limit)


def depth(x):
    levels = 0
    while isinstance(x, list):
        levels += 1
        x = x[0] if x else None
    return levels


def run():
    client = stub.ClientAPIStub(("127.0.0.1", port), log_file=log_file)
    client.recv_timeout = 5
    print(depth(client.nested(levels=999)))
    try:
        client.nested(levels=1000)
    except EnvApiException as error:
        print(error)


if where == "thread":
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""


@pytest.mark.parametrize("limit", [0, 100, 10**6], ids=["default limit", "lowered limit", "raised limit"])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_every_reply_within_the_stated_depth_is_read(limit, where, server, tmp_path):
    log_file = tmp_path / "client.log"
    run = subprocess.run([sys.executable, "-c", _REPLY_WITHIN_THE_LIMIT, str(server.port), str(log_file),
                          str(limit), where], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        "999", "Environment API operation 'nested' on tcp://127.0.0.1:{} got a reply nested too deeply to read: "
               "nested more than 1000 levels deep".format(server.port)], run.stderr[-2000:]
    assert "nested status: " + "[" * 999 + "]" * 999 in log_file.read_text()


@pytest.mark.parametrize("text", [
    '{"a": [1, -2.5e3, "x", null, true, false, {}], "b": {"c": []}}',
    '{"big": 123456789012345678901234567890, "neg": -0, "exp": 1E+2, "special": [NaN, Infinity, -Infinity]}',
    '{"escapes": "\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude42", "lone": "\\ud800 \\udcff"}',
    ' {"dup": 1, "dup": 2, "utf8": "\u00e9\u20ac\U0001f642"} ',
], ids=["containers", "numbers", "escapes", "duplicate names and utf-8"])
def test_the_reply_decoder_reads_as_json_does(text):
    decoded = stub._ReplyDecoder().decode(text)
    expected = json.loads(text)
    assert repr(decoded) == repr(expected)  # repr: NaN is not equal to itself
    assert [type(v) for v in decoded.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize("text", [
    "", "[1,]", "{\"a\" 1}", "{a: 1}", "[\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "01", "{} x", "[1 2]",
    "\u00e9 x", "nul",
    # a text that ends inside a string, around an escape
    '"\\u1234', '"\\u12', '"\\u', '"\\', '"\\n', '"\\u1234x', '["\\u00e9', '"\\ud800', '"\\ud800\\u',
    '"\\ud800\\udc00', '"\\ud800\\udc00x', '"\\ud800\\udc0"', '"\\ud800\\', '"\\ud800x',
])
def test_the_reply_decoder_refuses_as_json_does(text):
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as refused:
        stub._ReplyDecoder().decode(text)
    assert (refused.value.msg, refused.value.pos) == (expected.value.msg, expected.value.pos)


# Lone surrogates are six characters each as the log file writes them (a
# backslash escape); the log's bound counts what is written, and a cut never
# splits an escape. Once each kept one became an escape after the cut (12,030
# characters for 3,000 of them).
@pytest.mark.parametrize("value,pattern", [
    ("\ud800" * 3000, r"(\\ud800)+"),
    (["\ud800" * 3000], r"\['(\\ud800)+'"),
    ({"k": "\udcff" * 3000}, r"\{'k': '(\\udcff)+'"),
    (["\x00" * 3000], r"\['(\\x00)+'"),
    (b"\x00" * 3000, r"b'(\\x00)+'"),
], ids=["text", "text in a list", "text in a dict", "control characters", "bytes"])
def test_the_log_bound_holds_for_escaped_characters(value, pattern):
    logged = stub._log_text(value)
    assert len(logged) < 2100
    head, _, note = logged.partition(" [cut: 3000 ")
    assert note in ("characters in all]", "characters in all]]", "characters in all]}", "bytes in all]")
    assert re.fullmatch(pattern, head), head[-40:]


def test_a_masked_text_keeps_its_escapes_single(client, tmp_path):
    url = "http://u:hunter2@h \ud800"
    assert stub._log_text(url) == "http://u:******@h \\ud800"
    assert stub._log_text([url]) == "['http://u:******@h \\ud800']"
    assert client.echo(url=url, long="\ud800" * 3000) == {"url": url, "long": "\ud800" * 3000}
    lines = (tmp_path / "client.log").read_text().splitlines()
    assert len(lines) == 2 and all(len(line) < 2200 for line in lines)
    assert all("'url': 'http://u:******@h \\ud800'" in line for line in lines)


def test_texts_with_lone_surrogates_from_the_server_are_taken(client):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert client.warn(texts=["bad \udcff byte"]) == 42
        assert client.fail_with_result(message="no \ud800 model") == 7
    assert [str(w.message) for w in record] == [
        "Environment API operation 'warn' warns: bad \\udcff byte",
        "Environment API operation 'fail_with_result' on tcp://127.0.0.1:{} failed: no \\ud800 model".format(
            client.server_port)]
    client.raise_exceptions = True
    with pytest.raises(EnvApiException, match="failed: no \\\\ud800 model"):
        client.fail_with_result(message="no \ud800 model")


def test_the_log_file_is_readable_by_its_owner_only(tmp_path):
    log_file = tmp_path / "own.log"
    stub.ClientAPIStub((HOST, None), log_file=str(log_file))
    assert stat.S_IMODE(os.stat(log_file).st_mode) == 0o600


def test_the_default_log_file_is_client_log(fresh_cache):
    stub.ClientAPIStub((HOST, None))
    assert os.path.exists("client.log")


# ---------------------------------------------------------------------------
# Companion stand-ins


def test_lru_cache_without_bound_keeps_every_result():
    calls = []

    @utils.lru_cache(maxsize=None)
    def square(x):
        calls.append(x)
        return x * x

    assert [square(2), square(3), square(2)] == [4, 9, 4]
    assert calls == [2, 3]
    with pytest.raises(TypeError):
        square([2])


def test_lru_cache_with_bound_drops_the_least_recent():
    calls = []

    @utils.lru_cache(maxsize=2)
    def ident(x):
        calls.append(x)
        return x

    for x in (1, 2, 1, 3, 2, 1):
        ident(x)
    assert calls == [1, 2, 3, 2, 1]


@pytest.mark.parametrize("seconds", [0, -1, float("nan")], ids=["zero", "negative", "nan"])
def test_the_receive_timeout_must_be_positive(seconds, offline_client):
    with pytest.raises(ValueError, match="recv_timeout must be a positive number"):
        offline_client.recv_timeout = seconds
    assert offline_client.recv_timeout == 5.0
