"""The judging functions written as pandas column work.

A DataFrame work table, its interpolation, centred rolling windows and
label-slice assignments: the straightforward pandas way to judge a signal
against a reference band or a step envelope. ``bench_judging.py`` times the
compiled functions of ``korvane.test.signals.impl`` against these, and the
test suite uses them as an independent reference for verdicts, messages and
bands.

Only the judging steps are spelled out here; the shared call frame (capture
check, range validation, title and result) uses the same companion functions
and the same ``AnalysisResult`` as the compiled module, so both sides pay for
the same fixed work.
"""
import inspect

import numpy as np
import pandas as pd

import korvane.utils as utils
from korvane.test import check_if_internal_capture
from korvane.types.durspan import Durspan as td
from korvane.test.signals import impl

# e^x of the first-order reference; the tests move it by a unit in the last
# place to check that their tolerance holds whichever exp kernel numpy picks.
exp = np.exp


def _title(frame):
    args, _, _, values = inspect.getargvalues(frame)
    text = "{}".format(inspect.getframeinfo(frame)[2])
    for name in args:
        if name == "self":
            continue
        value = values[name]
        shown = value.name if isinstance(value, pd.Series) else str(value)
        text = "{} {}={}".format(text, str(name), shown)
    return text


def _number(x):
    return isinstance(x, (int, float))


def _check_strictness(strictness):
    if not _number(strictness) or not (0 <= strictness <= 1):
        raise ValueError("strictness argument should be number between 0.0 and 1.0")


def _cut(signal, during):
    if not isinstance(during, (list, tuple)):
        raise Exception("'During' argument should be two-value iterable that represents valid time interval.")
    during = utils.validate_range(during, signal.index, type_cast=td, limit=True)
    return signal[during[0]:during[1]], during


def _record_window(result, signal):
    result.duringspans["Not considered for analysis"] = (
        float(signal.index.values[0]), float(signal.index.values[-1]))


def _follows_reference(signal, ref_signal, tol, strictness, result, time_tol=0):
    signals = pd.DataFrame({signal.name: signal, "Reference": ref_signal})
    signals["upper_ref"] = signals["Reference"] + tol
    signals["lower_ref"] = signals["Reference"] - tol
    signals = signals.interpolate(limit_direction="both")
    if time_tol:
        step = (signals.index[1] - signals.index[0]).total_seconds()
        window_length = int(2 * time_tol / step)
        signals["upper_ref"] = signals["upper_ref"].rolling(window_length, center=True, min_periods=1).max()
        signals["lower_ref"] = signals["lower_ref"].rolling(window_length, center=True, min_periods=1).min()
    result.refsig = {"upper_ref": signals["upper_ref"], "lower_ref": signals["lower_ref"], "name": "Reference"}
    signals["in_range"] = ((signals["lower_ref"] <= signals[signal.name])
                           & (signals["upper_ref"] >= signals[signal.name]))
    inside_ratio = signals["in_range"][signals["in_range"] == True].count() / len(signals.index)  # noqa: E712
    if inside_ratio < strictness:
        result.msg = ("The signal is not within required boundaries. It stays inside region for {:3.4f}% "
                      "of the time. Required {:3.4f}%".format(inside_ratio * 100, strictness * 100))
        result.result = False
    else:
        result.result = True
        result.msg = "Signal conforms to specified requirement."
    return result


def follows_reference(signal, ref_signal, tol, during=None, strictness=1, time_tol=0):
    if not isinstance(signal, pd.Series):
        raise ValueError("signal argument should be pandas Series object.")
    if not isinstance(ref_signal, pd.Series):
        raise ValueError("ref_signal argument should be pandas Series object.")
    _check_strictness(strictness)
    if isinstance(time_tol, pd.Timedelta):
        time_tol = time_tol.total_seconds()
    if not _number(time_tol) or time_tol < 0:
        raise ValueError("time_tol argument should be positive number.")
    signal = check_if_internal_capture(signal)
    if during is not None:
        signal, during = _cut(signal, during)
        ref_signal = ref_signal[during[0]:during[1]]
    funcstr = _title(inspect.currentframe())
    result = impl.AnalysisResult(signal, title=funcstr)
    _record_window(result, signal)
    return _follows_reference(signal, ref_signal, tol, strictness, result, time_tol)


def is_ramp(signal, slope, tol, during=None, strictness=1, time_tol=0):
    if not isinstance(signal, pd.Series):
        raise ValueError("signal argument should be pandas Series object.")
    _check_strictness(strictness)
    if isinstance(time_tol, pd.Timedelta):
        time_tol = time_tol.total_seconds()
    if not _number(time_tol) or time_tol < 0:
        raise ValueError("time_tol argument should be positive number.")
    signal = check_if_internal_capture(signal)
    if during is not None:
        signal, during = _cut(signal, during)
    funcstr = _title(inspect.currentframe())
    result = impl.AnalysisResult(signal, title=funcstr)
    _record_window(result, signal)
    start = signal.iloc[0]
    duration = signal.index[-1] - signal.index[0]
    dtbase = td("1s")
    stop = start + (duration / dtbase) * slope
    ref_ramp_values = np.linspace(start, stop, num=len(signal.index))
    ref_ramp = pd.Series(index=signal.index, data=ref_ramp_values)
    return _follows_reference(signal, ref_ramp, tol, strictness, result, time_tol)


def is_first_order(signal, time_constant, init_value, final_value, tol, during, strictness, time_tol=0):
    if not isinstance(signal, pd.Series):
        raise ValueError("signal should be pandas Series object.")
    if not _number(time_constant) or time_constant < 0:
        raise ValueError("time_constant should be positive number.")
    _check_strictness(strictness)
    if isinstance(time_tol, pd.Timedelta):
        time_tol = time_tol.total_seconds()
    if not _number(time_tol) or time_tol < 0:
        raise ValueError("time_tol should be positive number.")
    signal = check_if_internal_capture(signal)
    if during is not None:
        signal, during = _cut(signal, during)
    funcstr = _title(inspect.currentframe())
    result = impl.AnalysisResult(signal, title=funcstr)
    elapsed = signal.index.total_seconds() - signal.index[0].total_seconds()
    with np.errstate(divide="ignore", invalid="ignore"):
        ref_signal = final_value + (init_value - final_value) * exp(-elapsed / time_constant)
    return _follows_reference(signal, ref_signal, tol, strictness, result, time_tol)


def is_constant(signal, at_value, during=None, strictness=1):
    if not isinstance(signal, pd.Series):
        raise ValueError("signal should be pandas Series object.")
    _check_strictness(strictness)
    signal = check_if_internal_capture(signal)
    at_value = utils.validate_range(at_value)
    if during is not None:
        signal, during = _cut(signal, during)
    funcstr = _title(inspect.currentframe())
    result = impl.AnalysisResult(signal, title=funcstr)
    _record_window(result, signal)
    centre = sum(at_value) / len(at_value)
    tol = abs(at_value[0] - centre)
    ref_ramp = pd.Series({signal.index[0]: centre, signal.index[-1]: centre})
    return _follows_reference(signal, ref_ramp, tol, strictness, result)


def _calc_transition_region(from_range, to_range):
    whole = from_range + to_range
    return (min(whole), max(whole))


def is_step(signal, from_value, to_value, at_t, during=None, strictness=1, find_start=True):
    signal = check_if_internal_capture(signal)
    from_value = utils.validate_range(from_value)
    to_value = utils.validate_range(to_value)
    at_t = utils.validate_range(at_t, signal.index, type_cast=td, limit=True)
    if during is not None:
        signal, during = _cut(signal, during)
    funcstr = _title(inspect.currentframe())
    result = impl.AnalysisResult(signal, title=funcstr)
    if find_start:
        try:
            t_start = impl.find(signal, "at", from_value)
        except Exception:
            result.msg = "The signal never reaches 'from_value' region"
            result.result = False
            return result
        signal = signal[t_start:]
    t0 = signal.index.values[0]
    t_end = signal.index.values[-1]
    transition = _calc_transition_region(from_value, to_value)
    result.spans["From"] = (float(t0), impl._float(at_t[0]), from_value[0], from_value[1])
    result.spans["Allowed transition region"] = (impl._float(at_t[0]), impl._float(at_t[1]),
                                                 transition[0], transition[1])
    result.spans["To"] = (impl._float(at_t[1]), float(t_end), to_value[0], to_value[1])
    impl.logger.debug("from_value {} to_value {} at_t {} transition {}".format(
        from_value, to_value, at_t, transition))
    mean_from = (from_value[0] + from_value[1]) / 2
    mean_to = (to_value[0] + to_value[1]) / 2
    upwards = mean_to >= mean_from
    at_ind = (0, 1) if upwards else (1, 0)
    df = pd.DataFrame({"signal": signal})
    # Float columns from the start: pandas 2 warns when a float lands in an
    # integer column through .loc; the judged values are the same.
    df["top_envelope"] = 0.0
    df.loc[signal.index[0]:at_t[at_ind[0]], "top_envelope"] = from_value[1]
    df.loc[at_t[at_ind[0]]:signal.index[-1], "top_envelope"] = to_value[1]
    df["bottom_envelope"] = 0.0
    df.loc[signal.index[0]:at_t[at_ind[1]], "bottom_envelope"] = from_value[0]
    df.loc[at_t[at_ind[1]]:signal.index[-1], "bottom_envelope"] = to_value[0]
    in_range = (df["signal"] >= df["bottom_envelope"]) & (df["signal"] <= df["top_envelope"])
    res = len(in_range[in_range].index)
    total = len(signal.index)
    inside_ratio = res / total
    if inside_ratio < strictness:
        result.msg = ("The signal {} does not conform to required step characteristics for given strictness. "
                      "It stays inside the tolerance for {:3.2f}% of the time. Required {:3.2f}%".format(
                          signal.name, inside_ratio * 100, strictness * 100))
        result.result = False
    else:
        result.msg = "Signal is a step with desired characteristics."
        result.result = True
    return result
