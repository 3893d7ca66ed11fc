"""Stand-in for the companion harmonic-analysis module ``korvane.test.harmonic``.

Frequency content of a captured signal by the FFT of its whole periods of the
fundamental, as peak amplitudes, and its total harmonic distortion.
"""

import numpy as np


class FrequencyContent(object):
    """Spectrum of a signal: `freqs` (Hz) and `fft` (complex peak amplitudes)."""

    def __init__(self, freqs, fft, name=None):
        self.freqs = freqs
        self.fft = fft
        self.name = name


def _whole_periods(signal, fundamental):
    seconds = signal.index.total_seconds().to_numpy()
    step = seconds[1] - seconds[0]
    per_period = 1.0 / (fundamental * step)
    periods = int(len(seconds) // per_period)
    if periods < 1:
        raise ValueError("The signal holds less than one period of {} Hz.".format(fundamental))
    return np.asarray(signal, dtype=float)[:int(round(periods * per_period))], step


def _spectrum(signal, fundamental, max_frequency=None):
    values, step = _whole_periods(signal, fundamental)
    spectrum = np.fft.rfft(values) * (2.0 / len(values))
    spectrum[0] /= 2.0
    freqs = np.fft.rfftfreq(len(values), step)
    if max_frequency is not None:
        keep = freqs <= max_frequency
        freqs, spectrum = freqs[keep], spectrum[keep]
    return FrequencyContent(freqs, spectrum, getattr(signal, "name", None))


def frequency_content(signal, fundamental=50.0, max_frequency=None):
    """Spectrum of `signal` (a Series over a time index) up to `max_frequency` Hz."""
    return _spectrum(signal, fundamental, max_frequency)


def thd(signal, fundamental=50.0, harmonics=40):
    """Total harmonic distortion of `signal`: harmonics 2..`harmonics` over the fundamental."""
    content = _spectrum(signal, fundamental)
    magnitudes = np.abs(content.fft)
    at = lambda f: magnitudes[int(np.argmin(np.abs(content.freqs - f)))]
    base = at(fundamental)
    upper = [at(k * fundamental) for k in range(2, harmonics + 1) if k * fundamental <= content.freqs[-1]]
    return float(np.sqrt(np.sum(np.square(upper))) / base)
