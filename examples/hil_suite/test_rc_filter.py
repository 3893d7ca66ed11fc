"""The RC input filter: charging curve and threshold searches."""

import math

import korvane.api.hil as hil
import korvane.test.capture as capture
import korvane.test.signals as signals
from korvane.test.ranges import after, around
from korvane.types.alias import AliasFloat
from korvane.types.durspan import Durspan

SUPPLY = AliasFloat(5.0, "supply")
TAU = Durspan("10ms", alias="RC")
SWITCH_ON = Durspan("20ms", alias="switch-on")


def test_rc_charge_is_first_order(sim):
    capture.start_capture(0.15, 10000, ["Vin", "Vout"])
    hil.wait_sec(SWITCH_ON.total_seconds())
    hil.set_source_constant_value("Vin", SUPPLY)
    vout = capture.get_capture_results()["Vout"]
    signals.assert_is_first_order(vout, TAU.total_seconds(), 0.0, SUPPLY, 0.02, after(SWITCH_ON), 1)


def test_time_constant_from_threshold_crossing(sim):
    capture.start_capture(0.1, 10000, ["Vout"])
    hil.wait_sec(SWITCH_ON.total_seconds())
    hil.set_source_constant_value("Vin", SUPPLY)
    vout = capture.get_capture_results()["Vout"]
    level = SUPPLY * (1 - math.exp(-1))
    crossing = signals.find(vout, "above", level, alias="63 % of supply")
    low, high = around(TAU, Durspan("200us"))
    assert low <= crossing - SWITCH_ON <= high


def test_pulsed_input_edges(sim):
    capture.start_capture(0.2, 10000, ["Vin", "Vout"])
    for value in (SUPPLY, 0.0, SUPPLY, 0.0):
        hil.wait_sec(0.04)
        hil.set_source_constant_value("Vin", value)
    vout = capture.get_capture_results()["Vout"]
    rising = signals.find_edges(vout, SUPPLY / 2, rising=True)
    falling = signals.find_edges(vout, SUPPLY / 2, falling=True)
    assert len(rising) == 2 and len(falling) == 2
    half_way = Durspan(TAU.total_seconds() * math.log(2))
    low, high = around(half_way, Durspan("200us"))
    assert low <= rising[0] - Durspan("40ms") <= high
