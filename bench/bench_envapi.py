"""Environment-API client against a bare ZeroMQ round trip.

Starts the tests' environment-API server (tests/envapi_server.py) on
127.0.0.1 and measures, in the same run:

- a small remote call through the client, `client.echo(x=1)` (the lookup that
  makes the remote-call function, the lock, the request, the two log lines,
  the reply), against a bare pyzmq REQ socket sending the same JSON request
  and reading the reply; prints the median time of a round trip and the
  ratio client / bare (target: <= 1.5);
- 10,000 calls from 4 threads on one client, each reply checked against its
  own request (no lost or crossed reply).

Run: .venv/bin/python bench/bench_envapi.py [--quick]
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import zmq

from korvane.env_api.stub import ClientAPIStub

SERVER_SCRIPT = os.path.join(os.path.dirname(__file__), os.pardir, "tests", "envapi_server.py")


def start_server():
    process = subprocess.Popen([sys.executable, SERVER_SCRIPT, "--port", "0"], stdout=subprocess.PIPE)
    ready, _, _ = select.select([process.stdout], [], [], 20)
    if not ready:
        process.kill()
        raise SystemExit("the environment-API server did not start")
    return process, int(process.stdout.readline().split()[1])


def call_times(func, calls, into):
    clock = time.perf_counter
    for _ in range(calls):
        started = clock()
        func()
        into.append(clock() - started)


def round_trips(client, bare, calls, repeats):
    """Median time of one round trip, bare and through the client; batches of
    the two alternate, so that drifts of a busy machine hit both alike, and
    the median leaves out the calls that the scheduler happened to stall."""
    request = client.build_req_msg("echo", x=1)

    def bare_call():
        bare.send_json(request)
        return bare.recv_json()["result"]

    def client_call():
        return client.echo(x=1)

    assert bare_call() == client_call() == {"x": 1}
    bare_times, client_times = [], []
    for _ in range(repeats):
        call_times(bare_call, calls, bare_times)
        call_times(client_call, calls, client_times)
    return statistics.median(bare_times), statistics.median(client_times)


def threaded(client, threads, calls_per_thread):
    failures = []

    def run(tag):
        for n in range(calls_per_thread):
            reply = client.echo(tag=tag, n=n)
            if reply != {"tag": tag, "n": n}:
                failures.append((tag, n, reply))

    workers = [threading.Thread(target=run, args=(tag,)) for tag in range(threads)]
    started = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=600)
    elapsed = time.perf_counter() - started
    if any(worker.is_alive() for worker in workers):
        raise SystemExit("threads did not finish")
    return elapsed, failures


def main():
    quick = "--quick" in sys.argv
    calls, repeats = (500, 3) if quick else (2000, 10)
    process, port = start_server()
    try:
        with tempfile.TemporaryDirectory() as scratch:
            client = ClientAPIStub(("127.0.0.1", port), log_file=os.path.join(scratch, "client.log"))
            bare = zmq.Context.instance().socket(zmq.REQ)
            bare.setsockopt(zmq.LINGER, 0)
            bare.setsockopt(zmq.RCVTIMEO, 5000)
            bare.connect("tcp://127.0.0.1:{}".format(port))

            bare_time, client_time = round_trips(client, bare, calls, repeats)
            print("round trip, bare pyzmq REQ/REP : {:8.1f} us".format(bare_time * 1e6))
            print("round trip, client.echo(x=1)   : {:8.1f} us".format(client_time * 1e6))
            print("ratio client / bare            : {:8.2f}  (target <= 1.5)".format(client_time / bare_time))

            elapsed, failures = threaded(client, 4, 2500)
            print("10,000 calls from 4 threads    : {:8.2f} s, {} lost or crossed replies".format(
                elapsed, len(failures)))
            bare.close()
            client.close()
            if failures:
                raise SystemExit("crossed replies: {}".format(failures[:5]))
    finally:
        process.kill()
        process.wait(timeout=10)


if __name__ == "__main__":
    main()
