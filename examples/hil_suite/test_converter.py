"""The DC/DC converter: soft start, regulation and a load step."""

import korvane.api.hil as hil
import korvane.test.capture as capture
import korvane.test.signals as signals
from korvane.test.ranges import after, around
from korvane.types.alias import AliasFloat
from korvane.types.durspan import Durspan

NOMINAL = AliasFloat(12.0, "nominal output")
LOAD = AliasFloat(4.0, "load step")
DROOP = AliasFloat(0.05, "droop")          # V per A, the converter's output resistance

ENABLE_AT = Durspan("10ms", alias="enable")
LOAD_AT = Durspan("120ms", alias="load step")
SOFT_START = (Durspan("12ms"), Durspan("28ms"))
REGULATED = (Durspan("40ms"), LOAD_AT)


def converter_run():
    """Enable the converter at 10 ms, step the load at 120 ms; 250 ms at 20 kHz."""
    capture.start_capture(0.25, 20000, ["Vset", "Iload", "Vconv"])
    hil.wait_sec(ENABLE_AT.total_seconds())
    hil.set_source_constant_value("Vset", NOMINAL)
    hil.wait_sec((LOAD_AT - ENABLE_AT).total_seconds())
    hil.set_source_constant_value("Iload", LOAD)
    return capture.get_capture_results()


def test_soft_start_ramp(sim):
    vconv = converter_run()["Vconv"]
    signals.assert_is_ramp(vconv, 600.0, 0.05, during=SOFT_START)


def test_regulated_dc_level(sim):
    vconv = converter_run()["Vconv"]
    result = signals.is_constant(vconv, around(NOMINAL, 0.01), during=REGULATED)
    assert result == True, result.msg


def test_load_step_response(sim):
    vconv = converter_run()["Vconv"]
    loaded = NOMINAL - LOAD * DROOP
    signals.assert_is_step(vconv, around(NOMINAL, 0.02), around(loaded, 0.1),
                           around(LOAD_AT, Durspan("5ms")), during=after(Durspan("100ms")))
    info = signals.stepinfo(vconv[Durspan("100ms"):], 2, None, (0.1, 0.9), None, None, None, LOAD_AT)
    assert info.settling_time < Durspan("50ms")
    assert info.overshoot < 40          # % of the droop, below the loaded level
    low, high = around(loaded, 0.01)
    assert low <= info.final_value <= high


def test_load_transient_within_one_percent(sim):
    """The output must stay within 1 % of nominal through the load step.

    The converter's droop alone is 1.7 %, so this check fails: it shows
    what a failed verdict looks like in the report.
    """
    vconv = converter_run()["Vconv"]
    signals.assert_is_constant(vconv, around(NOMINAL, tol_p=0.01), during=after(Durspan("40ms")))
