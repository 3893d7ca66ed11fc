"""The three-phase grid source: a change of amplitude and frequency."""

import cmath

import numpy as np

import korvane.api.hil as hil
import korvane.test.capture as capture
import korvane.test.harmonic as harmonic
import korvane.test.rms as rms
import korvane.test.sources as sources
from korvane.test.ranges import around
from korvane.types.alias import AliasFloat
from korvane.types.phasors import Phasor, Phasors3ph

NEW_RMS = AliasFloat(120.0, "US grid")
NEW_FREQUENCY = AliasFloat(60.0, "US frequency")


def fundamental_phasors(frame, frequency):
    """The phasors (RMS magnitudes, degrees) of the phase voltages at `frequency`."""
    phasors = []
    for name in ("Va", "Vb", "Vc"):
        content = harmonic.frequency_content(frame[name], fundamental=frequency)
        peak = content.fft[int(np.argmin(np.abs(content.freqs - frequency)))]
        phasors.append(Phasor(cmath.rect(abs(peak) / np.sqrt(2), cmath.phase(peak)), alias=name))
    return Phasors3ph(*phasors, alias="grid")


def test_grid_change_to_60_hz(sim):
    hil.wait_sec(0.013)
    change = sources.change_grid(rms=NEW_RMS, frequency=NEW_FREQUENCY)
    assert change.before["frequency"] == 50.0
    capture.start_capture(0.1, 20000, ["Va", "Vb", "Vc"])
    frame = capture.get_capture_results()

    content = harmonic.frequency_content(frame["Va"], fundamental=NEW_FREQUENCY, max_frequency=1000)
    peak = content.freqs[int(np.argmax(np.abs(content.fft)))]
    assert NEW_FREQUENCY - 0.5 <= peak <= NEW_FREQUENCY + 0.5
    assert harmonic.thd(frame["Va"], fundamental=NEW_FREQUENCY) < 0.01
    low, high = around(NEW_RMS, tol_p=0.01)
    assert low <= rms.rms(frame["Vb"]) <= high

    grid = fundamental_phasors(frame, NEW_FREQUENCY)
    assert low <= grid.s012[1].mag <= high
    assert grid.s012[2].mag < 1.0 and grid.s012[0].mag < 1.0
