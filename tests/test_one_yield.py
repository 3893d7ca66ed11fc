"""pyglue's one-yield generator speaks the generator protocol as a Python
generator of the same shape does: the Python generator below is the oracle,
and each script of steps must end the same way on both."""

import pytest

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


def run(make, steps, swallow=False, fail_cleanup=False):
    log = []
    generator = make(log, swallow, fail_cleanup)
    outcomes = []
    for step, *args in steps:
        try:
            outcomes.append(("gave", getattr(generator, step)(*args) if step != "next" else next(generator)))
        except BaseException as error:  # noqa: BLE001 - every outcome is compared
            context = type(error.__context__).__name__ if error.__context__ else None
            outcomes.append(("raised", type(error).__name__, str(error), context))
    return outcomes, log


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


def test_is_an_iterator():
    generator = glue_probe.one_yield_probe([], False, False)
    assert iter(generator) is generator
    assert list(generator) == ["value"]
