"""The test IDE's side of the feed, for the tests and the benchmarks: a SUB
socket bound on the loopback interface that receives, in a thread of its own,
every message under the IDE's topics until it is closed (a subscriber that
does not read never sends its subscription)."""

import threading
import time

import zmq


class Subscriber:
    def __init__(self):
        self.messages = []  # (topic, text), as received
        self._stop = threading.Event()
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.SUB)
        self._socket.setsockopt(zmq.RCVHWM, 0)
        self._socket.setsockopt(zmq.LINGER, 0)
        self._socket.setsockopt(zmq.SUBSCRIBE, b"_#krv.test_ide")
        self._socket.bind("tcp://127.0.0.1:*")
        self.endpoint = self._socket.getsockopt_string(zmq.LAST_ENDPOINT)
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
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

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self._socket.close()
        self._context.term()

    def stop(self, quiet_s=1.0):
        """Waits until nothing has arrived for `quiet_s`, then closes; returns
        the messages."""
        self.settle(quiet_s)
        self.close()
        return self.messages
