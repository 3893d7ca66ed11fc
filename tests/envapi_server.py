"""A small environment-API server for the tests and benchmarks: a ZeroMQ REP
socket on 127.0.0.1 that answers JSON requests {"method": ..., "params": {...}}.

Run as a child process:

    python envapi_server.py [--port N] [--journal FILE]

It prints "PORT <n>" once it is bound (port 0 takes a free one), appends
every request it receives to the journal (one JSON text a line) before it
answers, and exits when its parent process is gone.

Operations:
    ping                        [status, name, {"env_api": {"server_rep_port": <port>,
                                                          "session_token": SESSION_TOKEN}}]
    report_port(value)          later pings report `value` as the port (any JSON value)
    report_name(value)          later pings report `value` as the server's name (any JSON value)
    nest_ping(levels)           later pings answer `levels` lists deep (0: as usual)
    echo(**params)              the params; so do the operations in ECHOES
    add(a, b)                   a + b
    fail(message)               {"error": message, "result": None}
    fail_with_result(message)   {"error": message, "result": 7}
    warn(texts)                 {"result": 42, "warnings": texts}
    quote_back(user, password)  quotes the credentials back in its result, error
                                and warning, as a service that rejects them may;
                                so does log_in_db
    no_result()                 {} (no "result" at all)
    stall(seconds)              answers {"result": "late"} after `seconds` (silent until then)
    garbage(kind)               a reply that is not a JSON mapping ("text", "bytes", "list", "number")
    restart(pause)              closes the socket without answering, waits, binds again
    nested(levels, siblings=0, key="result")
                                {key: [[...[]...]]}, `levels` lists deep; with
                                siblings, [[...[0, 0...], 0...], 0...], that
                                many 0 after each list
    anything else               {"error": "unknown operation '<name>'"}

The operations that answer as echo does quote values back when given
_quote, as a service that rejects them may: _quote=True quotes every value
given, _quote="<name>" the values under that name at any depth; the result
is the params, the error and the one warning "rejected:" and a line with the
values, each written as str() writes it, joined by blanks.
"""
import argparse
import json
import os
import sys
import time

import zmq

ENV_API_NAME = "env_api"
SESSION_TOKEN = "s3ss10n-t0k3n"

# Operations that answer as echo does, named as operations with secrets are.
ECHOES = {"echo", "set_signal", "set_password", "setApiKey", "store_credentials", "get_token", "rotate_key",
          "apikey", "getAPIKEY", "setpassword", "set_passwd", "set_pwd", "setAuthorization", "login",
          "log_in", "sign_in", "set_pw", "set_psk", "set_creds", "set_jwt",
          "set_keyboard_layout", "feed_monkey", "board_passenger", "get_pass_count", "set_low_pass",
          "set_pass_band", "run_pass", "get_auth_status", "press_key", "get_keys",
          "check_pass", "verify_pass", "expect_pass", "mark_pass", "step_pass", "send_key", "read_key",
          "login_user", "user_login", "login_status", "login_count", "login_timeout", "get_last_login",
          "set_api_keys"}

GARBAGE = {
    "text": b"this is not JSON {",
    "bytes": b"\xff\xfe\x00",
    "list": b"[1, 2, 3]",
    "number": b"17",
}


def nested_reply(levels, siblings=0, key="result"):
    """{key: [[...]]}, `levels` lists deep, each list followed by `siblings`
    zeros, written as text: the server's own JSON writer would recurse."""
    if siblings:
        value = "[" * levels + "0" + ("," + ",".join(["0"] * siblings) + "]") * levels
    else:
        value = "[" * levels + "]" * levels
    return ("{" + json.dumps(key) + ": " + value + "}").encode("ascii")


def quoted_values(value, name, key=None):
    """The leaf values of `value` under the key `name` at any depth (every
    one for name True), in order; never the _quote flag itself."""
    if isinstance(value, dict):
        for k, item in value.items():
            if k != "_quote":
                yield from quoted_values(item, name, k if key is None or k == name else key)
    elif isinstance(value, list):
        for item in value:
            yield from quoted_values(item, name, key)
    elif name is True or key == name:
        yield value


class Server(object):
    def __init__(self, port, journal):
        self.context = zmq.Context.instance()
        self.port = port
        self.journal = open(journal, "a", encoding="utf-8") if journal else None
        self.reported_port = None
        self.reported_name = "test server"
        self.ping_levels = 0
        self.socket = None
        self.bind()

    def bind(self):
        self.socket = self.context.socket(zmq.REP)
        self.socket.setsockopt(zmq.LINGER, 0)
        if self.port:
            self.socket.bind("tcp://127.0.0.1:{}".format(self.port))
        else:
            self.port = self.socket.bind_to_random_port("tcp://127.0.0.1")
        if self.reported_port is None:
            self.reported_port = self.port

    def record(self, raw):
        if self.journal is not None:
            self.journal.write(raw.decode("utf-8", "replace") + "\n")
            self.journal.flush()

    def answer(self, method, params):
        """The reply mapping, or raw bytes, or None for no answer at all."""
        if method == "ping" and self.ping_levels:
            return nested_reply(self.ping_levels)
        if method == "ping":
            return {"result": ["ok", self.reported_name, {ENV_API_NAME: {
                "server_rep_port": self.reported_port, "session_token": SESSION_TOKEN}}]}
        if method == "report_port":
            self.reported_port = params["value"]
            return {"result": None}
        if method == "report_name":
            self.reported_name = params["value"]
            return {"result": None}
        if method == "nest_ping":
            self.ping_levels = params["levels"]
            return {"result": None}
        if method in ECHOES and params.get("_quote"):
            text = "rejected:\n" + " ".join(str(value) for value in quoted_values(params, params["_quote"]))
            return {"result": params, "error": text, "warnings": [text]}
        if method in ECHOES:
            return {"result": params}
        if method == "add":
            return {"result": params["a"] + params["b"]}
        if method == "fail":
            return {"result": None, "error": params.get("message", "failed")}
        if method == "fail_with_result":
            return {"result": 7, "error": params.get("message", "failed")}
        if method in ("quote_back", "log_in_db"):
            user, password = params.get("user"), params.get("password")
            return {"result": "{}/{}".format(user, password),
                    "error": "invalid credentials for {}: {}".format(user, password),
                    "warnings": ["weak password '{}'".format(password)]}
        if method == "warn":
            return {"result": 42, "warnings": params.get("texts", [])}
        if method == "no_result":
            return {}
        if method == "stall":
            time.sleep(params.get("seconds", 1.0))
            return {"result": "late"}
        if method == "garbage":
            return GARBAGE[params.get("kind", "text")]
        if method == "nested":
            return nested_reply(params["levels"], params.get("siblings", 0), params.get("key", "result"))
        if method == "restart":
            self.socket.close(linger=0)
            time.sleep(params.get("pause", 0.5))
            self.bind()
            return None
        return {"error": "unknown operation '{}'".format(method)}

    def serve(self, parent):
        while os.getppid() == parent:
            if not self.socket.poll(200):
                continue
            raw = self.socket.recv()
            self.record(raw)
            try:
                request = json.loads(raw)
                reply = self.answer(request.get("method"), request.get("params") or {})
            except Exception as error:  # a broken request still gets an answer
                reply = {"error": "bad request: {}".format(error)}
            if reply is None:
                continue
            self.socket.send(reply if isinstance(reply, bytes) else json.dumps(reply).encode("utf-8"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--journal", default=None)
    options = parser.parse_args()
    parent = os.getppid()
    server = Server(options.port, options.journal)
    sys.stdout.write("PORT {}\n".format(server.port))
    sys.stdout.flush()
    server.serve(parent)


if __name__ == "__main__":
    main()
