"""The test IDE's side of the feed, for the tests and the benchmarks: SUB
sockets bound on the loopback interface under the IDE's topics, each attended
by a thread of its own until it is closed. A subscriber that is never
attended does not send its subscription, so even one that reads nothing has
its thread."""

import threading
import time

import zmq


class IdeSubscriber:
    """Takes its connections and subscription but reads no message (a loaded
    IDE). Subclasses say how they attend the socket and with which options
    (zmq option names, beside LINGER 0)."""

    SOCKET_OPTIONS = {}

    def __init__(self):
        self._stop = threading.Event()
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.SUB)
        for name, value in dict(self.SOCKET_OPTIONS, LINGER=0).items():
            self._socket.setsockopt(getattr(zmq, name), value)
        self._socket.setsockopt(zmq.SUBSCRIBE, b"_#krv.test_ide")
        self._socket.bind("tcp://127.0.0.1:*")
        self.endpoint = self._socket.getsockopt_string(zmq.LAST_ENDPOINT)
        self._thread = threading.Thread(target=self._attend, daemon=True)
        self._thread.start()

    def _attend(self):
        # Asking for the socket's events lets it take new connections and send
        # them the subscription, without receiving anything.
        while not self._stop.wait(0.02):
            self._socket.getsockopt(zmq.EVENTS)

    def _stop_attending(self):
        self._stop.set()
        self._thread.join(timeout=10)

    def close(self):
        self._stop_attending()
        self._socket.close()
        self._context.term()


class Subscriber(IdeSubscriber):
    """Receives every message, as it arrives, into `messages`."""

    SOCKET_OPTIONS = {"RCVHWM": 0}

    def __init__(self):
        self.messages = []  # (topic, text), as received
        super().__init__()

    def _attend(self):
        while not self._stop.is_set():
            if self._socket.poll(20):
                topic, text = self._socket.recv_multipart()
                self.messages.append((topic.decode(), text.decode()))

    @property
    def count(self):
        return len(self.messages)

    def settle(self, quiet_s=1.0):
        """Waits until nothing has arrived for `quiet_s`; returns the count."""
        count = -1
        while count != self.count:
            count = self.count
            time.sleep(quiet_s)
        return count

    def stop(self, quiet_s=1.0):
        """Waits until nothing has arrived for `quiet_s`, then closes; returns
        the messages."""
        self.settle(quiet_s)
        self.close()
        return self.messages


class StalledSubscriber(IdeSubscriber):
    """Reads nothing, with a queue of one message and small kernel buffers:
    they fill up at once."""

    SOCKET_OPTIONS = {"RCVHWM": 1, "RCVBUF": 1 << 16}
