"""Stand-in for the companion package ``korvane.messaging``.

It provides the message publisher ``CommonMsgPublisher``: a ZeroMQ PUB socket
that connects to the endpoint named by a message proxy file and sends every
message as two frames, the message type's dotted value (the topic a subscriber
filters on) and the JSON text, both UTF-8.

The proxy file is one UTF-8 JSON object; the parsed object is what the
publisher is given::

    {"endpoint": "tcp://127.0.0.1:5601"}

``endpoint`` is where the subscriber (the IDE, or a proxy in front of it)
listens: ``tcp://127.0.0.1:<port>``, ``tcp://[::1]:<port>``,
``tcp://localhost:<port>`` or ``ipc://<path>``. Anything else is refused before
a socket is made, so messages (which carry captured test output) never leave
the machine. Other members of the object are ignored.
"""

import atexit
import re

from korvane.messaging.wirekinds import MsgType

__all__ = ["CommonMsgPublisher", "loopback_endpoint"]

# The topic frame of each message type: its dotted value.
_TOPICS = {member: member.value.encode() for member in MsgType}

_TCP_LOOPBACK = re.compile(r"tcp://(127\.0\.0\.1|\[::1\]|localhost):([0-9]{1,5})")


def _pyzmq():
    """pyzmq, imported with the first publisher: the IDE plugin loads this
    package in every pytest run, most of which publish nothing."""
    global zmq
    import zmq
    return zmq


def __getattr__(name):
    if name == "zmq":
        return _pyzmq()
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def loopback_endpoint(proxy_info):
    """Returns the endpoint that the parsed proxy file names.

    Raises TypeError when the proxy information is not a JSON object or its
    endpoint not a text, ValueError when the endpoint is missing or is not a
    loopback TCP endpoint with a port or an ipc:// endpoint with a path.
    """
    if not isinstance(proxy_info, dict):
        raise TypeError("message proxy information must be a JSON object, not %s"
                        % type(proxy_info).__name__)
    if "endpoint" not in proxy_info:
        raise ValueError("message proxy information names no endpoint")
    endpoint = proxy_info["endpoint"]
    if not isinstance(endpoint, str):
        raise TypeError("message proxy endpoint must be a text, not %s" % type(endpoint).__name__)
    match = _TCP_LOOPBACK.fullmatch(endpoint)
    if match is not None:
        if 1 <= int(match.group(2)) <= 65535:
            return endpoint
    elif endpoint.startswith("ipc://") and len(endpoint) > len("ipc://"):
        return endpoint
    raise ValueError("message proxy endpoint %r is not a loopback TCP or ipc:// endpoint" % endpoint)


class CommonMsgPublisher(object):
    """Publishes messages to the subscriber named by a message proxy file."""

    #: Messages queued for a slow subscriber before further ones are dropped.
    SEND_HWM = 20000
    #: Milliseconds that closing waits for queued messages to go out.
    LINGER_MS = 1000
    #: Milliseconds that the constructor waits for a listening subscriber to
    #: finish the connection, so that the first messages are not lost.
    CONNECT_WAIT_MS = 1000

    def __init__(self, proxy_info):
        self.endpoint = loopback_endpoint(proxy_info)
        zmq = _pyzmq()
        self._context = zmq.Context()
        try:
            self._socket = self._context.socket(zmq.PUB)
            self._socket.setsockopt(zmq.SNDHWM, self.SEND_HWM)
            self._socket.setsockopt(zmq.LINGER, self.LINGER_MS)
            if self.endpoint.startswith("tcp://[::1]"):
                self._socket.setsockopt(zmq.IPV6, 1)
            self._connect()
        except BaseException:
            self._context.destroy(linger=0)
            raise
        atexit.register(self.close)

    def _connect(self):
        # A PUB socket drops what it sends before the connection is made; wait
        # (bounded) until it is, or until it is clear that nobody listens.
        monitor = self._socket.get_monitor_socket(
            zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_CONNECT_RETRIED
            | zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL)
        try:
            self._socket.connect(self.endpoint)
            if monitor.poll(self.CONNECT_WAIT_MS):
                monitor.recv_multipart()
        finally:
            self._socket.disable_monitor()
            monitor.close(linger=0)

    def publish_msg(self, msg_type, msg, **kwargs):
        """Sends `msg` (a JSON text) under the dotted value of `msg_type` (a
        `MsgType` member). Never blocks: beyond the high-water mark messages
        are dropped."""
        topic = _TOPICS.get(msg_type) if isinstance(msg_type, MsgType) else None
        if topic is None:
            raise TypeError("msg_type must be a MsgType member, not %s" % type(msg_type).__name__)
        data = msg.encode()
        socket = self._socket
        if socket is None:
            raise RuntimeError("message publisher is closed")
        # Two sends rather than send_multipart, which costs three times as much
        # for a two-frame message; a PUB socket never blocks on either.
        socket.send(topic, zmq.SNDMORE)
        socket.send(data)

    def close(self):
        """Closes the socket, waiting at most LINGER_MS for queued messages."""
        socket, self._socket = getattr(self, "_socket", None), None
        if socket is not None:
            socket.close()
            self._context.term()
            atexit.unregister(self.close)
