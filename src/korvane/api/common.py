"""Stand-in for the companion module ``korvane.api.common`` of the HIL platform.

The client-stub bases of the platform's servers, simulated over a real ZeroMQ
request socket:

- ``LoggingMixin`` appends time-stamped ``log`` lines to its log file, which
  is created readable and writable by its owner only;
- ``ConnectionMixin`` keeps one REQ socket to ``server_addr`` (made at first
  use) with send and receive timeouts; the socket is relaxed and correlated,
  so it can send again after a request that got no reply, and a late reply
  to that request is dropped instead of being taken for the next one;
- ``ClientStub`` lays out requests (``build_req_msg``) and pings the server
  (``_ping``) on a socket of its own, handing the reply to
  ``_ping_resp_handler``.

``thread_safe(lock)`` holds the lock for the whole of each call.
"""
import datetime
import functools
import os
import threading

import zmq

from korvane.api.constants import DEFAULT_PING_PORT, DEFAULT_RECV_TIMEOUT, PING_PORT_VAR
from korvane.env_api.exceptions import EnvApiException


def thread_safe(lock):
    """Decorator factory: the decorated function runs holding ``lock``."""

    def decorator(func):
        @functools.wraps(func)
        def locked(*args, **kwargs):
            with lock:
                return func(*args, **kwargs)

        return locked

    return decorator


class _LogFile(object):
    """Appends time-stamped lines to a log file that it creates with mode
    0600. Each line is one write to a file opened for appending, so lines of
    several threads or clients never mix."""

    def __init__(self, path):
        self.path = path
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)

    def write(self, text):
        stamp = datetime.datetime.now().isoformat(" ", "milliseconds")
        os.write(self._fd, "{} {}\n".format(stamp, text).encode("utf-8", "backslashreplace"))


_log_files = {}
_log_files_lock = threading.Lock()


def _log_file(log_file):
    """One log file object per path for the process."""
    path = os.path.abspath(log_file)
    with _log_files_lock:
        opened = _log_files.get(path)
        if opened is None:
            opened = _log_files[path] = _LogFile(path)
        return opened


class LoggingMixin(object):
    def __init__(self, log_file="client.log", **kwargs):
        super(LoggingMixin, self).__init__(**kwargs)
        self._log_file = _log_file(log_file)

    def log(self, text):
        self._log_file.write(text)


def _request_socket(address, timeout):
    sock = zmq.Context.instance().socket(zmq.REQ)
    milliseconds = int(timeout * 1000)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.REQ_RELAXED, 1)
    sock.setsockopt(zmq.REQ_CORRELATE, 1)
    # Queue requests only on live connections: a request must not wait for a
    # server that is down and run there late, after its caller gave up.
    sock.setsockopt(zmq.IMMEDIATE, 1)
    sock.setsockopt(zmq.SNDTIMEO, milliseconds)
    sock.setsockopt(zmq.RCVTIMEO, milliseconds)
    sock.connect(address)
    return sock


class ConnectionMixin(object):
    _socket = None
    _recv_timeout = DEFAULT_RECV_TIMEOUT
    # Port that answers pings; None: the server's port when known, else the
    # platform's ping port.
    ping_port = None

    def __init__(self, **kwargs):
        super(ConnectionMixin, self).__init__(**kwargs)

    @property
    def recv_timeout(self):
        """Seconds to wait for a connection or a reply (also applied to a live socket)."""
        return self._recv_timeout

    @recv_timeout.setter
    def recv_timeout(self, seconds):
        seconds = float(seconds)
        if not seconds > 0:
            raise ValueError("recv_timeout must be a positive number of seconds, got {!r}".format(seconds))
        self._recv_timeout = seconds
        if self._socket is not None:
            self._socket.setsockopt(zmq.SNDTIMEO, int(seconds * 1000))
            self._socket.setsockopt(zmq.RCVTIMEO, int(seconds * 1000))

    @property
    def _req_socket(self):
        sock = self._socket
        if sock is None:
            if self.server_port is None:
                raise EnvApiException(
                    "The port of {} is not known yet: connect() first".format(self.server_addr))
            sock = self._socket = _request_socket(self.server_addr, self._recv_timeout)
        return sock

    def close(self):
        """Closes the request socket; the next call opens a new one."""
        sock, self._socket = self._socket, None
        if sock is not None:
            sock.close(linger=0)


def _log_text(value):
    """A reply as the client log shows it: secrets masked, size bounded (the
    environment-API client's form; imported late, as that module imports
    this one)."""
    from korvane.env_api.stub import _log_text as log_text

    return log_text(value)


def _reply_decoder():
    """The environment-API client's JSON decoder of replies, which refuses a
    reply nested too deeply before reading it (imported late, as above)."""
    from korvane.env_api.stub import _ReplyDecoder

    return _ReplyDecoder


class ClientStub(object):
    def __init__(self, **kwargs):
        super(ClientStub, self).__init__(**kwargs)

    def build_req_msg(self, name, /, **kwargs):
        """The request of operation ``name`` with the keyword arguments as
        its parameters. ``self`` and ``name`` take no keyword, so that an
        operation's parameters may have any name (``name=``, ``self=``)."""
        return {"method": name, "params": kwargs}

    def _ping_address(self):
        port = self.ping_port
        if port is None:
            port = self.server_port
        if port is None:
            port = int(os.environ.get(PING_PORT_VAR, DEFAULT_PING_PORT))
        return "tcp://{}:{}".format(self.server_ip, port)

    def _ping(self):
        address = self._ping_address()
        sock = _request_socket(address, self._recv_timeout)
        try:
            sock.send_json(self.build_req_msg("ping"))
            reply = sock.recv_json(cls=_reply_decoder())
        except zmq.Again:
            raise EnvApiException(
                "Ping of {} got no reply within {:g} s; is the server running?".format(
                    address, self._recv_timeout)) from None
        except RecursionError as error:
            raise EnvApiException(
                "Ping of {} got a reply nested too deeply to read: {}".format(address, error)) from None
        except ValueError as error:
            raise EnvApiException("Ping of {} got a reply that is not JSON: {}".format(address, error)) from None
        finally:
            sock.close(linger=0)
        self.log("ping status: {}".format(_log_text(reply)))
        self._ping_resp_handler(reply)
        return reply
