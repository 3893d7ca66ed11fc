"""pyglue's one-yield generator speaks the generator protocol as a Python
generator of the same shape does: the Python generator below is the oracle,
and each script of steps must end the same way on both."""

import gc
import os
import weakref

import pytest

from korvane.utilities.environment import modify_env

glue_probe = pytest.importorskip("glue_probe")


def python_probe(log, swallow, fail_cleanup):
    log.append("before")
    try:
        sent = yield "value"
    except BaseException as thrown:
        log.append(("thrown", type(thrown).__name__))
        if fail_cleanup:
            raise RuntimeError("cleanup failed")
        if swallow:
            return
        raise
    log.append(("after", sent))


def outcome(generator, step, *args):
    try:
        return ("gave", getattr(generator, step)(*args) if step != "next" else next(generator))
    except BaseException as error:  # noqa: BLE001 - every outcome is compared
        context = type(error.__context__).__name__ if error.__context__ else None
        cause = type(error.__cause__).__name__ if error.__cause__ else None
        return ("raised", type(error).__name__, str(error), context, cause)


class ReenteringLog(list):
    """A log that, on the entry `at`, calls back into the generator that is
    writing it, as a hook or another thread could while the body runs."""

    def __init__(self, at, step):
        super().__init__()
        self.at, self.step, self.generator, self.reentered = at, step, None, []

    def append(self, entry):
        super().append(entry)
        if entry == self.at:
            self.reentered.append(outcome(self.generator, *self.step))


def run(make, steps, swallow=False, fail_cleanup=False, reenter=None):
    log = ReenteringLog(*reenter) if reenter else []
    generator = make(log, swallow, fail_cleanup)
    if reenter:
        log.generator = generator
    outcomes = [outcome(generator, *step) for step in steps]
    return outcomes, list(log), getattr(log, "reentered", None)


SCRIPTS = {
    "next-next": [("next",), ("next",), ("next",)],
    "send-after-yield": [("next",), ("send", 5), ("send", None)],
    "send-value-at-start": [("send", 1), ("next",), ("next",)],
    "throw-at-start": [("throw", ValueError("early")), ("next",)],
    "throw-class-with-value": [("next",), ("throw", KeyError, "k"), ("next",)],
    "throw-at-yield": [("next",), ("throw", ValueError("at yield")), ("next",)],
    "throw-after-end": [("next",), ("next",), ("throw", ValueError("late"))],
    "close-at-yield": [("next",), ("close",), ("next",)],
    "close-at-start": [("close",), ("next",)],
    "close-after-end": [("next",), ("next",), ("close",)],
    # Dropped at its yield when run() returns: the clean-up runs as for a
    # collected Python generator.
    "dropped-at-yield": [("next",)],
    "bad-throw": [("next",), ("throw", 42)],
    # A StopIteration that leaves the body would read as its return: it
    # becomes a RuntimeError caused by it, except after the end.
    "throw-stop-iteration-at-yield": [("next",), ("throw", StopIteration(7)), ("next",)],
    "throw-stop-iteration-class-at-yield": [("next",), ("throw", StopIteration, 7)],
    "throw-stop-iteration-at-start": [("throw", StopIteration(7)), ("next",)],
    "throw-stop-iteration-after-end": [("next",), ("next",), ("throw", StopIteration(7))],
}


@pytest.mark.parametrize("swallow", [False, True], ids=["lets-go-on", "swallows"])
@pytest.mark.parametrize("steps", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_steps_end_as_in_a_python_generator(steps, swallow):
    assert run(glue_probe.one_yield_probe, steps, swallow) == run(python_probe, steps, swallow)


@pytest.mark.parametrize("steps", [SCRIPTS["throw-at-yield"], SCRIPTS["close-at-yield"]],
                         ids=["throw", "close"])
def test_an_error_of_the_cleanup_carries_the_thrown_exception_as_context(steps):
    native = run(glue_probe.one_yield_probe, steps, fail_cleanup=True)
    assert native == run(python_probe, steps, fail_cleanup=True)
    assert native[0][1][:2] == ("raised", "RuntimeError")


# Steps taken from inside the body (on the log entry named) while it runs.
REENTRANT = {
    "before": ([("next",), ("next",)], "before"),
    "after": ([("next",), ("send", 5), ("next",)], ("after", 5)),
    "thrown": ([("next",), ("throw", KeyError("k")), ("next",)], ("thrown", "KeyError")),
    "closing": ([("next",), ("close",), ("next",)], ("thrown", "GeneratorExit")),
}
REENTERING_STEPS = {
    "next": ("next",), "send-none": ("send", None), "send-value": ("send", 1),
    "close": ("close",), "throw": ("throw", OSError("inner")),
}


@pytest.mark.parametrize("step", REENTERING_STEPS.values(), ids=REENTERING_STEPS.keys())
@pytest.mark.parametrize("steps, at", REENTRANT.values(), ids=REENTRANT.keys())
def test_a_call_while_it_runs_is_refused_as_in_a_python_generator(steps, at, step):
    native = run(glue_probe.one_yield_probe, steps, reenter=(at, step))
    assert native == run(python_probe, steps, reenter=(at, step))
    assert native[2][0][1:3] == ("ValueError", "generator already executing")


class Witness:
    """An argument whose truth is asked for when the clean-up runs."""

    def __init__(self, seen):
        self.seen = seen

    def __bool__(self):
        self.seen.append("cleanup")
        return False


@pytest.mark.parametrize("make", [glue_probe.one_yield_probe, python_probe], ids=["native", "python"])
def test_a_generator_in_a_reference_cycle_is_closed_and_collected(make):
    log = []
    witness = Witness(log)
    generator = make(log, False, witness)
    next(generator)
    witness.generator = generator  # generator -> its arguments -> generator
    dropped = weakref.ref(generator)
    del generator, witness
    gc.collect()
    assert dropped() is None
    assert log == ["before", ("thrown", "GeneratorExit"), "cleanup"]


def test_modify_env_in_a_reference_cycle_puts_the_environment_back(monkeypatch):
    monkeypatch.delenv("KORVANE_CYCLE_PROBE", raising=False)

    class Value(str):
        pass

    value = Value("set")
    manager = modify_env(KORVANE_CYCLE_PROBE=value)
    manager.__enter__()
    assert os.environ["KORVANE_CYCLE_PROBE"] == "set"
    value.manager = manager  # the generator holds its arguments, and so itself
    del value, manager
    gc.collect()
    assert "KORVANE_CYCLE_PROBE" not in os.environ


def test_is_weakly_referenceable_and_gone_once_dropped():
    generator = glue_probe.one_yield_probe([], False, False)
    reference = weakref.ref(generator)
    assert reference() is generator
    del generator
    assert reference() is None


def test_is_an_iterator():
    generator = glue_probe.one_yield_probe([], False, False)
    assert iter(generator) is generator
    assert list(generator) == ["value"]
