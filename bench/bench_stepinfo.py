"""Benchmark of ``stepinfo`` on a 1M-sample step response.

Measured in the same run, on the same samples:

- the floor: one numpy pass over the samples (``samples.max()``);
- the pandas form: the same measurement written with pandas column
  operations, as a pure-Python library would write it;
- ``control.step_info`` of python-control (the extra ``bench``), which a user
  might pick instead.

Run: ``KORVANE_EXTRAS=bench scripts/setup && .venv/bin/python bench/bench_stepinfo.py``
"""

import time
import warnings

import numpy as np
import pandas as pd

import control
from korvane.test.signals import stepinfo
from korvane.types.durspan import Durspan

N = 1_000_000
DURATION = 1.0  # seconds


def step_response():
    """Second-order step from 0 to 1 with overshoot, settling inside the
    2 % band, and a small ripple riding on the steady state."""
    t = np.linspace(0.0, DURATION, N)
    wn, zeta = 2 * np.pi * 20.0, 0.3
    wd = wn * np.sqrt(1 - zeta**2)
    phi = np.arccos(zeta)
    y = 1 - np.exp(-zeta * wn * t) / np.sqrt(1 - zeta**2) * np.sin(wd * t + phi)
    y += 0.004 * np.sin(2 * np.pi * 500.0 * t)
    index = pd.to_timedelta(np.round(t * 1e9).astype(np.int64), unit="ns")
    return t, pd.Series(y, index=index, name="Vout")


def pandas_stepinfo(signal, settling_time_threshold, rise_time_thresholds):
    """The measurement with pandas column operations: region masks, a shift
    for the entries into the band, label slices and the pandas reductions."""
    signal_eval = signal[Durspan(signal.index[0]):]
    initial_value = signal_eval.iloc[0]
    final_value = signal_eval.iloc[-1]
    init_final_range = final_value - initial_value
    is_negative = init_final_range < 0
    p = settling_time_threshold / 100.0
    band = (initial_value + init_final_range * (1 - p), initial_value + init_final_range * (1 + p))
    if is_negative:
        band = (band[1], band[0])
    region_of = (lambda s, v: s < v) if is_negative else (lambda s, v: s > v)

    def find(level):
        times = signal_eval.index[region_of(signal_eval, level)]
        return Durspan(times[0])

    rise_start = find(initial_value + rise_time_thresholds[0] * init_final_range)
    rise_end = find(initial_value + rise_time_thresholds[1] * init_final_range)

    outside = (signal_eval > band[1]) | (signal_eval < band[0])
    entries = signal_eval.index[~outside & outside.shift(1, fill_value=False)]
    settling_time = entries[-1] - signal_eval.index[0]

    peak = signal_eval.min() if is_negative else signal_eval.max()
    peak_time = signal_eval.idxmin() if is_negative else signal_eval.idxmax()
    overshoot = 100 * (peak - final_value) / init_final_range

    window = signal_eval[settling_time + signal_eval.index[0]:signal_eval.index[-1]]
    ss_average = window.mean()
    ripple = abs(window.max() - window.min())
    window.idxmax(), window.idxmin()
    return {
        "rise_time": rise_end - rise_start,
        "settling_time": settling_time,
        "overshoot": overshoot,
        "peak": peak,
        "peak_time": peak_time,
        "ss_average": ss_average,
        "ss_ripple_abs": ripple,
    }


def fresh_copies(signal, count):
    """New Series over new time indexes: what a new capture looks like to
    pandas, which has searched none of them yet."""
    ticks = signal.index.asi8
    return [pd.Series(signal.to_numpy(), index=pd.to_timedelta(ticks.copy(), unit="ns"), name=signal.name)
            for _ in range(count)]


def best_once_each(fn, signals):
    best = float("inf")
    for s in signals:
        start = time.perf_counter()
        fn(s)
        best = min(best, time.perf_counter() - start)
    return best


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    t, signal = step_response()
    samples = signal.to_numpy()

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a measurement problem must not pass unseen
        info = stepinfo(signal, 2, None, (0.1, 0.9), None, None, None, None)
    by_pandas = pandas_stepinfo(signal, 2, (0.1, 0.9))
    by_control = control.step_info(samples, T=t, SettlingTimeThreshold=0.02, RiseTimeLimits=(0.1, 0.9))

    for field in ("rise_time", "settling_time", "overshoot", "peak", "peak_time", "ss_average", "ss_ripple_abs"):
        ours, theirs = getattr(info, field), by_pandas[field]
        assert ours == theirs, f"{field}: stepinfo {ours!r} != pandas form {theirs!r}"

    floor = best_of(lambda: samples.max(), 30)
    ours = best_of(lambda: stepinfo(signal, 2, None, (0.1, 0.9), None, None, None, None), 30)
    pandas_form = best_of(lambda: pandas_stepinfo(signal, 2, (0.1, 0.9)), 5)
    python_control = best_of(
        lambda: control.step_info(samples, T=t, SettlingTimeThreshold=0.02, RiseTimeLimits=(0.1, 0.9)), 5
    )

    ours_fresh = best_once_each(lambda s: stepinfo(s, 2, None, (0.1, 0.9), None, None, None, None),
                                fresh_copies(signal, 10))
    pandas_fresh = best_once_each(lambda s: pandas_stepinfo(s, 2, (0.1, 0.9)), fresh_copies(signal, 5))
    # What any exact first call must read: whether a new time index is sorted
    # (which decides how a label slice cuts it) takes a pass over its ticks,
    # and the measurement a pass over the samples.
    fresh_floor = best_once_each(lambda s: (s.index.asi8.max(), s.to_numpy().max()), fresh_copies(signal, 10))

    print(f"stepinfo on {N:,} samples (second-order step, overshoot and ripple)")
    print(f"  floor, numpy samples.max()   {floor * 1e3:9.3f} ms")
    print(f"  korvane stepinfo             {ours * 1e3:9.3f} ms   {ours / floor:6.2f}x the floor (target <= 5x)")
    print(f"  pandas form                  {pandas_form * 1e3:9.3f} ms   "
          f"stepinfo is {pandas_form / ours:6.1f}x faster (target >= 20x)")
    print(f"  python-control step_info     {python_control * 1e3:9.3f} ms   "
          f"stepinfo is {python_control / ours:6.1f}x faster (target > 1x)")
    print("  first call on a new capture (time index never searched before):")
    print(f"  korvane stepinfo             {ours_fresh * 1e3:9.3f} ms   {ours_fresh / floor:6.2f}x the floor")
    print(f"  first-call floor             {fresh_floor * 1e3:9.3f} ms   {fresh_floor / floor:6.2f}x the floor "
          f"(one numpy pass over the new index's ticks and one over the samples); "
          f"stepinfo is {ours_fresh / fresh_floor:4.2f}x it")
    print(f"  pandas form                  {pandas_fresh * 1e3:9.3f} ms   "
          f"stepinfo is {pandas_fresh / ours_fresh:6.1f}x faster")
    print()
    print("  measurement          korvane stepinfo        python-control step_info")
    print(f"  rise time            {info.rise_time.total_seconds():<23.6f} {by_control['RiseTime']:.6f} s")
    print(f"  settling time        {info.settling_time.total_seconds():<23.6f} {by_control['SettlingTime']:.6f} s")
    print(f"  overshoot            {info.overshoot:<23.4f} {by_control['Overshoot']:.4f} %")
    print(f"  peak                 {info.peak:<23.6f} {by_control['Peak']:.6f}")
    print(f"  peak time            {info.peak_time.total_seconds():<23.6f} {by_control['PeakTime']:.6f} s")
    print()
    print("  The two tools define settling differently: stepinfo measures to the last")
    print("  entry into the band around the final sample, python-control to the last")
    print("  sample outside the band around its final output.")


if __name__ == "__main__":
    main()
