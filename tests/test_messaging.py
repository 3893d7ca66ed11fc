import os
import time

import pytest
import zmq

import korvane.messaging as messaging
from korvane.messaging import CommonMsgPublisher, loopback_endpoint
from korvane.messaging.wirekinds import MsgType


@pytest.mark.parametrize("endpoint", [
    "tcp://127.0.0.1:5601",
    "tcp://[::1]:1",
    "tcp://localhost:65535",
    "ipc:///tmp/ide.sock",
    "ipc://@ide",
], ids=["ipv4", "ipv6", "localhost", "ipc-path", "ipc-abstract"])
def test_loopback_endpoints_are_accepted(endpoint):
    assert loopback_endpoint({"endpoint": endpoint, "other": 1}) == endpoint


@pytest.mark.parametrize("proxy_info, error", [
    ({"endpoint": "tcp://192.0.2.1:5601"}, ValueError),
    ({"endpoint": "tcp://0.0.0.0:5601"}, ValueError),
    ({"endpoint": "tcp://*:5601"}, ValueError),
    ({"endpoint": "tcp://127.0.0.2:5601"}, ValueError),
    ({"endpoint": "tcp://localhost.example:5601"}, ValueError),
    ({"endpoint": "tcp://eth0;127.0.0.1:5601"}, ValueError),
    ({"endpoint": "tcp://127.0.0.1:5601;192.0.2.1:5601"}, ValueError),
    ({"endpoint": "tcp://127.0.0.1:*"}, ValueError),
    ({"endpoint": "tcp://127.0.0.1:0"}, ValueError),
    ({"endpoint": "tcp://127.0.0.1:65536"}, ValueError),
    ({"endpoint": "tcp://127.0.0.1"}, ValueError),
    ({"endpoint": "TCP://127.0.0.1:5601"}, ValueError),
    ({"endpoint": "ws://127.0.0.1:5601"}, ValueError),
    ({"endpoint": "pgm://eth0;239.192.1.1:5555"}, ValueError),
    ({"endpoint": "inproc://ide"}, ValueError),
    ({"endpoint": "ipc://"}, ValueError),
    ({"endpoint": " tcp://127.0.0.1:5601"}, ValueError),
    ({}, ValueError),
    ({"endpoint": 5601}, TypeError),
    (["tcp://127.0.0.1:5601"], TypeError),
    ("tcp://127.0.0.1:5601", TypeError),
    (None, TypeError),
], ids=["remote", "any-address", "wildcard", "other-loopback-address", "lookalike-host",
        "source-interface", "source-then-remote", "port-wildcard", "port-zero", "port-too-big",
        "no-port", "upper-case", "websocket", "multicast", "in-process", "ipc-without-path",
        "leading-blank", "no-endpoint", "number", "list", "text", "null"])
def test_other_endpoints_are_refused_before_a_socket_is_made(monkeypatch, proxy_info, error):
    def no_context(*args, **kwargs):
        raise AssertionError("a ZeroMQ context was made")
    monkeypatch.setattr(messaging.zmq, "Context", no_context)
    with pytest.raises(error):
        CommonMsgPublisher(proxy_info)


@pytest.fixture
def publisher_and_subscriber(tmp_path, request):
    context = zmq.Context()
    subscriber = context.socket(zmq.SUB)
    subscriber.setsockopt(zmq.LINGER, 0)
    subscriber.setsockopt(zmq.SUBSCRIBE, b"_#krv.test_ide")
    if request.param == "ipc":
        subscriber.bind("ipc://" + str(tmp_path / "ide.sock"))
    else:
        subscriber.bind("tcp://127.0.0.1:*")
    publisher = CommonMsgPublisher({"endpoint": subscriber.getsockopt_string(zmq.LAST_ENDPOINT)})
    yield publisher, subscriber
    publisher.close()
    subscriber.close()
    context.term()


def publish_until_received(publisher, subscriber, msg_type, text, timeout_s=10.0):
    """A subscriber's subscription reaches the publisher a moment after it
    connects: send until the first message arrives."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        publisher.publish_msg(msg_type, text)
        if subscriber.poll(50):
            return subscriber.recv_multipart()
    raise AssertionError("nothing received")


@pytest.mark.parametrize("publisher_and_subscriber", ["tcp", "ipc"], indirect=True)
def test_messages_go_out_as_topic_and_json_text(publisher_and_subscriber):
    publisher, subscriber = publisher_and_subscriber
    frames = publish_until_received(publisher, subscriber, MsgType.MSG_TEST_IDE_RUN, '"a::t\\u00fc"')
    assert frames == [b"_#krv.test_ide.run", b'"a::t\\u00fc"']
    # A text that is no str is refused before any frame goes out.
    with pytest.raises(AttributeError):
        publisher.publish_msg(MsgType.MSG_TEST_IDE_RUN, b"[]")
    # Topics outside the subscription are filtered out.
    publisher.publish_msg(MsgType.MSG_LOG_SIM_START, "{}")
    publisher.publish_msg(MsgType.MSG_TEST_IDE_COLLECTION, "[]", flags="ignored")
    while True:
        assert subscriber.poll(5000)
        frames = subscriber.recv_multipart()
        if frames[0] != b"_#krv.test_ide.run":
            break
    assert frames == [b"_#krv.test_ide.collection_finish", b"[]"]


@pytest.mark.parametrize("publisher_and_subscriber", ["tcp"], indirect=True)
def test_socket_is_bounded_and_closes_once(publisher_and_subscriber):
    publisher, _ = publisher_and_subscriber
    assert publisher._socket.getsockopt(zmq.SNDHWM) == CommonMsgPublisher.SEND_HWM
    assert publisher._socket.getsockopt(zmq.LINGER) == CommonMsgPublisher.LINGER_MS
    assert publisher._socket.type == zmq.PUB
    with pytest.raises(TypeError):
        publisher.publish_msg("_#krv.test_ide.run", '"x"')
    publisher.close()
    publisher.close()
    with pytest.raises(RuntimeError):
        publisher.publish_msg(MsgType.MSG_TEST_IDE_RUN, '"x"')


def test_without_a_listener_publishing_never_blocks():
    context = zmq.Context()
    probe = context.socket(zmq.PUB)
    port = probe.bind_to_random_port("tcp://127.0.0.1")
    probe.close(linger=0)
    context.term()
    publisher = CommonMsgPublisher({"endpoint": "tcp://127.0.0.1:%d" % port})
    for _ in range(3 * CommonMsgPublisher.SEND_HWM):
        publisher.publish_msg(MsgType.MSG_TEST_IDE_RUN, '"x"')
    publisher.close()


def test_subclass_takes_proxy_info_as_keyword():
    class Publisher(CommonMsgPublisher):
        def __init__(self, proxy_info):
            super().__init__(proxy_info=proxy_info)

    with pytest.raises(ValueError):
        Publisher({"endpoint": "tcp://192.0.2.1:1"})


def resident_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) << 10


class SmallQueuePublisher(CommonMsgPublisher):
    SEND_HWM = 50
    TRACKED_QUEUE_BYTES = 1 << 20


@pytest.mark.parametrize("size", [100, 10_000], ids=["small-messages", "large-messages"])
def test_slow_subscriber_bounds_the_queue_and_every_loss_is_counted(size):
    """A subscriber that stops reading: the publisher keeps a bounded queue,
    counts each message it could not send, and every message it did not
    count reaches the subscriber once it reads again."""
    context = zmq.Context()
    subscriber = context.socket(zmq.SUB)
    subscriber.setsockopt(zmq.LINGER, 0)
    subscriber.setsockopt(zmq.RCVHWM, 50)
    subscriber.setsockopt(zmq.RCVBUF, 1 << 16)
    subscriber.setsockopt(zmq.SUBSCRIBE, b"")
    port = subscriber.bind_to_random_port("tcp://127.0.0.1")
    publisher = SmallQueuePublisher({"endpoint": "tcp://127.0.0.1:%d" % port})
    try:
        publish_until_received(publisher, subscriber, MsgType.MSG_TEST_IDE_RUN, '"first"')
        first = publisher.published
        text = '"%s"' % ("x" * (size - 2))
        count = 4000 if size > 1000 else 20000
        before = resident_bytes()
        for _ in range(count):
            publisher.publish_msg(MsgType.MSG_TEST_IDE_RUN_REPORT, text)
        grown = resident_bytes() - before
        assert publisher.published == first + count
        assert 0 < publisher.unsent < count
        # 40 MB of large messages were handed over; the queue holds at most
        # 1 MiB of them (the kernel's socket buffers come on top). The
        # sanitizer's allocator holds on to freed memory: no measure there.
        if "ASAN_OPTIONS" not in os.environ:
            assert grown < 24 << 20
        assert publisher._tracked_bytes <= SmallQueuePublisher.TRACKED_QUEUE_BYTES
        received = 0
        while subscriber.poll(1000):
            topic, data = subscriber.recv_multipart()
            if topic == b"_#krv.test_ide.run_report":
                assert len(data) == size
                received += 1
        assert received == count - publisher.unsent
    finally:
        publisher.close()
        subscriber.close()
        context.term()
