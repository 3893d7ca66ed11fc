"""The regulated loop: following a stepped reference."""

import korvane.api.hil as hil
import korvane.test.capture as capture
import korvane.test.signals as signals
from korvane.types.durspan import Durspan

PROFILE = (1.0, 2.0, 0.5, 1.5)
HOLD = Durspan("100ms", alias="hold")


def reference_profile():
    capture.start_capture(0.45, 10000, ["Ref", "Loop"])
    for value in PROFILE:
        hil.wait_sec(HOLD.total_seconds())
        hil.set_source_constant_value("Ref", value)
    return capture.get_capture_results()


def test_loop_follows_reference(sim):
    """Within 0.1 of the reference, allowing 30 ms of lag, for 90 % of the time (the overshoots)."""
    frame = reference_profile()
    result = signals.follows_reference(frame["Loop"], frame["Ref"], 0.1, strictness=0.9, time_tol=0.03)
    assert result == True, result.msg


def test_loop_settles_on_the_reference(sim):
    frame = reference_profile()
    signals.assert_follows_reference(frame["Loop"], frame["Ref"], 0.1, during=(Durspan("150ms"), Durspan("195ms")))
