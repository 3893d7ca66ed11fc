"""What a test engineer sees when values carry names through a test script."""

import os

import numpy as np
import pandas as pd

import korvane.test.signals as signals
from korvane.test.ranges import after, around, before
from korvane.types.alias import AliasFloat, AliasTuple, sizeof_fmt
from korvane.types.durspan import Durspan
from korvane.types.phasors import Phasor, Phasors3ph


def values():
    print("Engineering-prefix texts:")
    for value in (0.005, 12, 1234.5, 1.5e9, 2e-5):
        print("  {!r:>12} -> {}".format(value, sizeof_fmt(value)))

    load = AliasFloat(1234.5, "load")
    margin = AliasFloat(50)
    print("\nAliased values and their arithmetic:")
    print("  load              :", load)
    print("  load + margin     :", load + margin)
    print("  2 * load          :", 2 * load)
    print("  (load - 34.5) * 2 :", (load - 34.5) * 2)
    print("  load / 2          :", load / 2, "(division gives a plain number)")
    band = AliasTuple((load - margin, load + margin), alias="load band", child_original_str=True)
    print("  a value band      :", band)


def time_spans():
    fault = Durspan(10.01, alias="fault time")
    print("\nTime spans (bare numbers are seconds):")
    print("  Durspan(1.5)           :", Durspan(1.5))
    print("  fault                  :", fault)
    print("  fault + delay          :", fault + Durspan("250ms", alias="delay"))
    print("  Durspan(1) + '250ms'   :", Durspan(1) + "250ms")
    print("  around(230, 0.05)      :", around(230, 0.05))
    print("  around(fault, 10ms)    :", around(fault, Durspan("10ms")))
    print("  before('1ms')          :", before("1ms"))
    print("  after(2)               :", after(2))


def phasors():
    grid = Phasors3ph(Phasor(mag=230, angle=0), Phasor(mag=230, angle=-120),
                      Phasor(mag=230, angle=120), alias="grid")
    print("\nA three-phase set and its symmetrical components:")
    print(" ", grid)
    print(" ", grid.s012)


def captured_step(name, time_constant=0.02, overshoot=0.0):
    """A 1 s capture at 1 kHz of a step from 0 to 10 at 300 ms."""
    index = pd.to_timedelta(np.arange(1000) * 1e-3, unit="s")
    elapsed = np.clip(np.arange(1000) - 300, 0, None) * 1e-3
    response = 10 * (1 - np.exp(-elapsed / time_constant))
    response += 10 * overshoot * np.sin(elapsed * 60) * np.exp(-elapsed / 0.05)
    return pd.Series(np.where(elapsed > 0, response, 0.0), index=index, name=name)


def signal_analysis():
    vout = captured_step("vout", time_constant=0.001)
    slow = captured_step("vslow")
    print("\nSignal analysis of captured steps (vout fast, vslow slow):")
    print("  first time above 5    :", signals.find(vout, "above", 5))
    print("  rising edges over 5   :", list(map(str, signals.find_edges(vout, 5, rising=True))))
    results = (
        signals.is_step(vout, 0, around(10, 0.5), around(Durspan(0.3), Durspan("5ms"))),
        signals.is_step(slow, 0, around(10, 0.5), around(Durspan(0.3), Durspan("5ms"))),
        signals.is_first_order(slow, 0.02, 0, 10, 0.05, after(0.3), 1),
        signals.is_constant(slow, around(10, 0.1), during=after(0.5)),
    )
    for result in results:
        print("  {}\n    -> {}: {}".format(result.title, bool(result), result.msg))

    os.makedirs("out", exist_ok=True)
    results[1].plot(filename="out/is_step_vslow.png")
    print("  the failed step's plot : out/is_step_vslow.png")

    info = signals.stepinfo(captured_step("ringing", 0.01, 0.3),
                            2, None, (0.1, 0.9), None, None, None, None)
    print("\nStep response of a ringing signal:")
    print("  rise time {}, settling time {}, overshoot {:.1f} %, peak {:.2f} at {}".format(
        info.rise_time, info.settling_time, info.overshoot, info.peak, info.peak_time))


if __name__ == "__main__":
    values()
    time_spans()
    phasors()
    signal_analysis()
