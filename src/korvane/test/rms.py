"""Stand-in for the companion RMS module ``korvane.test.rms``.

RMS values of captured signals, computed with numpy over whole windows.
"""

import numpy as np
import pandas as pd


def rms(signal, window=None):
    """RMS of a signal (a float), or with `window` (seconds) its moving RMS as a Series."""
    values = np.asarray(signal, dtype=float)
    if window is None:
        return float(np.sqrt(np.mean(values * values)))
    seconds = signal.index.total_seconds().to_numpy()
    step = seconds[1] - seconds[0]
    width = max(1, int(round(window / step)))
    sums = np.concatenate(([0.0], np.cumsum(values * values)))
    moving = np.full(len(values), np.nan)
    moving[width - 1:] = np.sqrt((sums[width:] - sums[:-width]) / width)
    return pd.Series(moving, index=signal.index, name="RMS({})".format(signal.name))
