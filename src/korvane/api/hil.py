"""Stand-in for the companion HIL programming interface ``korvane.api.hil``.

A small simulated HIL device, deterministic and computed in closed form with
numpy, so that HIL test scripts can be written and run without a platform:

- an RC low-pass: the source "Vin" drives the output "Vout" (time constant
  ``RC_TIME_CONSTANT``);
- a second-order loop with overshoot: the reference source "Ref" drives the
  output "Loop" (``LOOP_NATURAL_FREQUENCY`` rad/s, damping ``LOOP_DAMPING``);
- a three-phase grid source "Grid" with the phase voltages "Va", "Vb", "Vc",
  whose RMS value, frequency and phase ``set_source_sine_waveform`` (and the
  companion ``korvane.test.sources.change_grid``) step.

Simulation time advances only through ``wait_sec`` and collected captures,
so the same script gives the same samples; measurement noise, when asked for
by ``load_model``, comes from a generator seeded there.
"""

import math
import sys

import numpy as np

RM_SYSTEM = 3
RM_USER = 1

RC_TIME_CONSTANT = 0.01
LOOP_NATURAL_FREQUENCY = 2 * math.pi * 50.0
LOOP_DAMPING = 0.3
SIM_STEP = 1e-6

GRID_OUTPUTS = ("Va", "Vb", "Vc")
_DC_SOURCES = {"Vin": "Vout", "Ref": "Loop"}


class HilError(Exception):
    """Raised by a failing call while exceptions are switched on."""


class _Device(object):
    def __init__(self, seed=0, noise=0.0):
        self.model = None
        self.running = False
        self.time = 0.0
        self.noise = float(noise)
        self.rng = np.random.default_rng(seed)
        self.dc_events = {name: [(0.0, 0.0)] for name in _DC_SOURCES}
        # Grid segments: (start time, rms, frequency, phase in degrees at start).
        self.grid = [(0.0, 230.0, 50.0, 0.0)]
        self.capture = None

    # Closed-form plant responses at the times `t` (seconds, numpy array).
    def _dc_input(self, name, t):
        times = np.array([e[0] for e in self.dc_events[name]])
        values = np.array([e[1] for e in self.dc_events[name]])
        return values[np.searchsorted(times, t, side="right") - 1]

    def _dc_response(self, name, t, unit_step):
        events = self.dc_events[name]
        times = np.array([e[0] for e in events])
        deltas = np.diff(np.array([0.0] + [e[1] for e in events]))
        elapsed = t[:, None] - times[None, :]
        active = elapsed >= 0
        return (deltas[None, :] * np.where(active, unit_step(np.where(active, elapsed, 0.0)), 0.0)).sum(axis=1)

    @staticmethod
    def _rc_step(tau):
        return 1.0 - np.exp(-tau / RC_TIME_CONSTANT)

    @staticmethod
    def _loop_step(tau):
        wn, zeta = LOOP_NATURAL_FREQUENCY, LOOP_DAMPING
        wd = wn * math.sqrt(1 - zeta * zeta)
        decay = np.exp(-zeta * wn * tau)
        return 1.0 - decay * (np.cos(wd * tau) + zeta / math.sqrt(1 - zeta * zeta) * np.sin(wd * tau))

    def _grid_phase(self, t):
        starts = np.array([g[0] for g in self.grid])
        k = np.searchsorted(starts, t, side="right") - 1
        rms = np.array([g[1] for g in self.grid])[k]
        freq = np.array([g[2] for g in self.grid])[k]
        phase0 = np.radians(np.array([g[3] for g in self.grid]))[k]
        return rms * math.sqrt(2), phase0 + 2 * math.pi * freq * (t - starts[k])

    def grid_state(self, at):
        starts = [g[0] for g in self.grid]
        k = int(np.searchsorted(starts, at, side="right")) - 1
        start, rms, freq, phase0 = self.grid[k]
        phase = phase0 + 360.0 * freq * (at - start)
        return rms, freq, (phase + 180.0) % 360.0 - 180.0

    def sample(self, names, t):
        columns = {}
        for name in names:
            if name in _DC_SOURCES:
                values = self._dc_input(name, t)
            elif name == "Vout":
                values = self._dc_response("Vin", t, self._rc_step)
            elif name == "Loop":
                values = self._dc_response("Ref", t, self._loop_step)
            elif name in GRID_OUTPUTS:
                amplitude, phase = self._grid_phase(t)
                shift = {"Va": 0.0, "Vb": -2 * math.pi / 3, "Vc": 2 * math.pi / 3}[name]
                values = amplitude * np.sin(phase + shift)
            else:
                raise KeyError(name)
            if self.noise:
                values = values + self.rng.normal(0.0, self.noise, len(t))
            columns[name] = values
        return columns


_device = _Device()
_state = {"raise": False, "text_mode": RM_USER, "debug_level": 0}


def _fail(message):
    if _state["raise"]:
        raise HilError(message)
    sys.stderr.write("HIL error: {}\n".format(message))
    return False


# -- settings of the interface ------------------------------------------------

def set_text_mode(mode):
    """Choose where the interface writes its messages (RM_SYSTEM: the system log)."""
    _state["text_mode"] = mode
    return True


def raise_exceptions(flag):
    """Make failing calls raise HilError (True) or report and return False."""
    _state["raise"] = bool(flag)


def exceptions_raised():
    """Whether failing calls raise HilError."""
    return _state["raise"]


def set_debug_level(level):
    _state["debug_level"] = int(level)
    return True


def clstub():
    """The client stub of the interface (this module in the simulation)."""
    return sys.modules[__name__]


# -- model and simulation -----------------------------------------------------

def load_model(file="korvane_demo", offlineMode=False, vhil_device=True, seed=0, noise=0.0):
    """Load the built-in model: resets time, sources and the noise generator."""
    global _device
    _device = _Device(seed=seed, noise=noise)
    _device.model = file
    return True


def start_simulation():
    if _device.model is None:
        return _fail("No model loaded.")
    _device.running = True
    return True


def stop_simulation():
    _device.running = False
    return True


def is_simulation_running():
    return _device.running


def wait_sec(seconds):
    """Let the simulation run for `seconds` of simulated time."""
    if not _device.running:
        return _fail("Simulation is not running.")
    if seconds < 0:
        return _fail("Cannot wait a negative time: {}".format(seconds))
    _device.time += float(seconds)
    return True


def get_sim_time():
    return _device.time


def get_sim_step():
    return SIM_STEP


def timeout_occurred():
    return False


def capture_in_progress():
    return _device.capture is not None


# -- sources ------------------------------------------------------------------

def set_source_constant_value(name, value):
    """Step the DC source `name` ("Vin" or "Ref") to `value` now."""
    if name not in _DC_SOURCES:
        return _fail("Unknown constant source: {!r}".format(name))
    events = _device.dc_events[name]
    now = _device.time
    if events[-1][0] == now:
        events[-1] = (now, float(value))
    else:
        events.append((now, float(value)))
    return True


def set_source_sine_waveform(name="Grid", rms=None, frequency=None, phase=None):
    """Step the grid source's RMS value (V), frequency (Hz) and phase (degrees) now."""
    if name != "Grid":
        return _fail("Unknown sine source: {!r}".format(name))
    now = _device.time
    old_rms, old_freq, old_phase = _device.grid_state(now)
    segment = (now,
               old_rms if rms is None else float(rms),
               old_freq if frequency is None else float(frequency),
               old_phase if phase is None else float(phase))
    if _device.grid[-1][0] == now:
        _device.grid[-1] = segment
    else:
        _device.grid.append(segment)
    return True


def get_source_settings(name="Grid"):
    """The settings of a source now: a dict of its values."""
    if name in _DC_SOURCES:
        return {"value": _device.dc_events[name][-1][1]}
    if name == "Grid":
        rms, freq, phase = _device.grid_state(_device.time)
        return {"rms": rms, "frequency": freq, "phase": phase}
    return _fail("Unknown source: {!r}".format(name))


# -- reading signals ------------------------------------------------------------

def get_analog_signals():
    return list(_DC_SOURCES) + list(_DC_SOURCES.values()) + list(GRID_OUTPUTS)


def get_digital_signals():
    return []


def read_analog_signal(name):
    if name not in get_analog_signals():
        return _fail("Unknown analog signal: {!r}".format(name))
    return float(_device.sample([name], np.array([_device.time]))[name][0])


def read_digital_signal(name):
    return _fail("Unknown digital signal: {!r}".format(name))


def get_hw_info():
    return {"device": "simulated", "serial": "SIM-0001"}


def get_device_features():
    return {"analog_channels": len(get_analog_signals()), "digital_channels": 0}
