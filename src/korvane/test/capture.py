"""Stand-in for the companion capture module ``korvane.test.capture``.

Captures the simulated HIL device's signals (``korvane.api.hil``): a capture
is started at the current simulation time and collected once its duration has
passed in simulated time, as a DataFrame of the named channels over a
TimedeltaIndex that starts at 0 and has one row per sample at the requested
rate.
"""

import numpy as np
import pandas as pd

from korvane.api import hil


def start_capture(duration, rate, signals):
    """Start capturing `signals` (names) for `duration` seconds at `rate` samples per second."""
    names = [signals] if isinstance(signals, str) else list(signals)
    unknown = [n for n in names if n not in hil.get_analog_signals()]
    if unknown:
        return hil._fail("Unknown signals to capture: {}".format(", ".join(map(repr, unknown))))
    if not duration > 0 or not rate > 0:
        return hil._fail("Capture duration and rate must be positive.")
    hil._device.capture = (hil._device.time, float(duration), float(rate), names)
    return True


def capture_running():
    """Whether a capture is started and not yet collected."""
    return hil._device.capture is not None


def get_capture_results(wait_capture=True):
    """Collect the running capture: a DataFrame of its channels over a TimedeltaIndex.

    The simulation runs on to the end of the capture when it has not got
    there yet.
    """
    if hil._device.capture is None:
        return hil._fail("No capture started.")
    start, duration, rate, names = hil._device.capture
    hil._device.capture = None
    count = int(round(duration * rate))
    offsets_ns = np.round(np.arange(count) * (1e9 / rate)).astype("int64")
    times = start + offsets_ns / 1e9
    hil._device.time = max(hil._device.time, start + duration)
    frame = pd.DataFrame(hil._device.sample(names, times), columns=names)
    frame.index = pd.TimedeltaIndex(offsets_ns.astype("timedelta64[ns]"))
    return frame


def capture(signals, duration, rate):
    """Start a capture and collect it at once."""
    if start_capture(duration, rate, signals) is False:
        return False
    return get_capture_results()
