"""Fixtures shared by the test files.

matplotlib is imported inside the fixtures only: most test files never draw,
and a test that checks what loading korvane imports must not find pyplot
brought in by this file.
"""

import os
import signal

import pytest
from hypothesis import HealthCheck, settings

# Property tests: no per-example deadline (a busy two-core machine stalls any
# example now and then); in CI the examples are drawn from a fixed seed, so a
# run is repeatable, and the default number of examples still runs.
settings.register_profile("korvane", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", parent=settings.get_profile("korvane"), derandomize=True, print_blob=True)
settings.load_profile("ci" if os.environ.get("CI") == "true" else "korvane")

# A suite started as a background job of a shell without job control runs with
# SIGINT and SIGQUIT ignored, and every pytest that a test starts inherits
# that: the Ctrl+C the test sends it would be lost, and the test would wait in
# vain. The interpreter's own handling is put back before any test runs.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if hasattr(signal, "SIGQUIT") and signal.getsignal(signal.SIGQUIT) is signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


@pytest.fixture
def fresh_pyplot():
    """No figure left from an earlier test, and none left for a later one
    (a file that draws uses it for every test: `usefixtures`)."""
    import matplotlib.pyplot as plt

    plt.close("all")
    yield
    plt.close("all")


class ShowRecorder:
    """Stands in for plt.show and keeps, for each call, what the current
    figure held then: `inspect(figure)`, the figure itself unless a test says
    otherwise by calling the recorder (`shown(inspect)` returns it)."""

    def __init__(self):
        self.inspect = lambda fig: fig
        self.seen = []

    def __call__(self, inspect=None):
        if inspect is not None:
            self.inspect = inspect
        return self

    def record(self, figure):
        self.seen.append(self.inspect(figure))


@pytest.fixture
def shown(monkeypatch, fresh_pyplot):
    """plt.show replaced by a ShowRecorder for the test; figures start fresh."""
    import matplotlib.pyplot as plt

    recorder = ShowRecorder()

    # A plain function: switching the backend sets attributes on plt.show.
    def show(*args, **kwargs):
        assert not args and not kwargs
        recorder.record(plt.gcf())

    monkeypatch.setattr(plt, "show", show)
    return recorder
