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

Publishing never blocks the test run. Messages that a slow subscriber has not
taken yet wait in a queue bounded in bytes; a message that finds it full is
not sent, and the publisher counts it (`unsent`, of `published`), so that the
loss can be told at the end of the run.
"""

import atexit
import collections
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
    """Publishes messages to the subscriber named by a message proxy file.

    Publishing never blocks. What a slow subscriber has not taken yet waits in
    a queue bounded in bytes; a message that would exceed the bound is not
    sent, and counted in `unsent` (of `published` messages handed over).
    """

    #: Messages queued for a slow subscriber before further ones are refused.
    #: A message below TRACKED_BYTES is copied into the queue, so these take at
    #: most SEND_HWM * TRACKED_BYTES bytes (32 MiB).
    SEND_HWM = 16384
    #: Messages of at least this many bytes (captured output makes reports
    #: large) are queued without a copy and tracked until ZeroMQ has written
    #: them out, so that the bytes they hold are known.
    TRACKED_BYTES = 2048
    #: Bytes that tracked messages may hold at once, with their bookkeeping.
    TRACKED_QUEUE_BYTES = 64 * 1024 * 1024
    #: What tracking costs a message besides its bytes (the frame, its tracker
    #: and event, as pyzmq makes them), measured.
    TRACKING_COST = 2048
    #: Milliseconds that closing waits for queued messages to go out.
    LINGER_MS = 1000
    #: Milliseconds that the constructor waits for a listening subscriber to
    #: finish the connection, so that the first messages are not lost.
    CONNECT_WAIT_MS = 1000

    def __init__(self, proxy_info):
        self.endpoint = loopback_endpoint(proxy_info)
        #: Messages handed to publish_msg, and those of them not sent because
        #: the queue was full.
        self.published = 0
        self.unsent = 0
        self._tracked = collections.deque()
        self._tracked_bytes = 0
        zmq = _pyzmq()
        self._context = zmq.Context()
        try:
            self._socket = self._context.socket(zmq.PUB)
            self._socket.setsockopt(zmq.SNDHWM, self.SEND_HWM)
            # A full queue refuses the send (and it is counted) instead of
            # dropping the message without a word.
            self._socket.setsockopt(zmq.XPUB_NODROP, 1)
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
        `MsgType` member). Never blocks: a message for which the queue has no
        room is not sent and is counted in `unsent`."""
        topic = _TOPICS.get(msg_type) if isinstance(msg_type, MsgType) else None
        if topic is None:
            raise TypeError("msg_type must be a MsgType member, not %s" % type(msg_type).__name__)
        data = msg.encode()
        socket = self._socket
        if socket is None:
            raise RuntimeError("message publisher is closed")
        self.published += 1
        if len(data) >= self.TRACKED_BYTES:
            self._send_tracked(socket, topic, data)
            return
        if self._send_topic(socket, topic):
            socket.send(data)

    def _send_topic(self, socket, topic):
        """Sends a message's first frame, or counts the message as unsent when
        the queue refuses it. Two sends rather than send_multipart, which costs
        three times as much for a two-frame message; only the first frame of a
        message can be refused."""
        try:
            socket.send(topic, zmq.SNDMORE | zmq.NOBLOCK)
        except zmq.Again:
            self.unsent += 1
            return False
        return True

    def _send_tracked(self, socket, topic, data):
        tracked = self._tracked
        while tracked and tracked[0][0].done:
            self._tracked_bytes -= tracked.popleft()[1]
        cost = len(data) + self.TRACKING_COST
        if self._tracked_bytes + cost > self.TRACKED_QUEUE_BYTES:
            self.unsent += 1
            return
        if not self._send_topic(socket, topic):
            return
        tracker = socket.send(zmq.Frame(data, track=True, copy=False), copy=False, track=True)
        tracked.append((tracker, cost))
        self._tracked_bytes += cost

    def close(self):
        """Closes the socket, waiting at most LINGER_MS for queued messages."""
        socket, self._socket = getattr(self, "_socket", None), None
        if socket is not None:
            socket.close()
            self._context.term()
            self._tracked.clear()
            self._tracked_bytes = 0
            atexit.unregister(self.close)
