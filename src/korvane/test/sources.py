"""Stand-in for the companion sources module ``korvane.test.sources``.

Grid changes on the simulated HIL device's three-phase source: ``change_grid``
steps its RMS value, frequency and phase at the current simulation time and
returns a record of the change that can preview the waveforms around it.
"""

import numpy as np
import pandas as pd

from korvane.api import hil


class GridChange(object):
    """A grid change: its simulation time and the settings before and after."""

    def __init__(self, time, before, after):
        self.time = time
        self.before = before
        self.after = after

    def preview(self, cycles=2, rate=20000.0):
        """Phase voltages from `cycles` periods before to `cycles` after the change."""
        before = cycles / self.before["frequency"]
        after = cycles / self.after["frequency"]
        count = int(round((before + after) * rate))
        offsets_ns = np.round(np.arange(count) * (1e9 / rate)).astype("int64")
        start = max(0.0, self.time - before)
        columns = hil._device.sample(hil.GRID_OUTPUTS, start + offsets_ns / 1e9)
        frame = pd.DataFrame(columns, columns=list(hil.GRID_OUTPUTS))
        frame.index = pd.TimedeltaIndex(offsets_ns.astype("timedelta64[ns]"))
        return frame


def change_grid(rms=None, frequency=None, phase=None):
    """Step the grid's RMS value (V), frequency (Hz) and phase (degrees) now; unchanged when None."""
    before = hil.get_source_settings("Grid")
    if hil.set_source_sine_waveform("Grid", rms=rms, frequency=frequency, phase=phase) is False:
        return False
    return GridChange(hil.get_sim_time(), before, hil.get_source_settings("Grid"))
