"""Benchmark of the region and edge searches of korvane.test.signals.impl.

    MPLBACKEND=agg .venv/bin/python bench/bench_search.py [--quick]

Captures of 1M and 10M float64 samples over a TimedeltaIndex. Each search is
timed (best of several runs, every fixed cost included: capture check, band
validation, building the pandas result) against three baselines measured in
the same run:

- floor: one numpy pass over the same samples, float(x.sum()), the cost of
  reading them once;
- pandas: the same algorithm written with pandas column operations, as the
  searches are described (comparisons, shift, boolean selection; find_edges
  with its DataFrame work table);
- for find_all_slow over a dict of 1M items: a plain Python loop of the same
  walk.

Printed ratios: module / floor (target at most 3), pandas / module (target at
least 1, and at least 20 where the pandas form builds a DataFrame; beside it
pandas / floor, the most that any search reading every sample once can
reach), Python
loop / module (target at least 10), and the memory the call needs beyond its
result, in bytes per sample (target at most 1). Beside each search, the cost
of allocating and writing a fresh array as large as its result, relative to
the floor, shows how much of the time the result alone takes.
"""

import subprocess
import sys
import time

import numpy as np
import pandas as pd

from korvane.test.signals import impl
from peak_memory import fresh_mappings, peak_extra_bytes

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7


def best_of(func, repeat=REPEAT):
    func()  # warm-up: first-call costs are not the search's
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def extra_bytes(func):
    """Peak resident memory of one call beyond its result, in bytes."""
    result, peak = peak_extra_bytes(func)
    if peak is None:
        return None
    result_bytes = getattr(result, "nbytes", 0) if not isinstance(result, pd.Timedelta) else 0
    return max(0, peak - result_bytes)


# --- the pandas column-operation form of the searches ---------------------------

ALLOWED = ["at", "above", "below", "outside"]


def find_all_pandas(signal, region, value, from_region=None):
    low, high = (value, value) if not isinstance(value, tuple) else value
    transition = (region, from_region) in (("above", "below"), ("below", "above"))
    if transition and region == "above":
        below, above = signal <= low, signal > high
    elif transition:
        below, above = signal < low, signal >= high
    else:
        below, above = signal < low, signal > high
    outside = above | below
    member = {"at": ~outside, "above": above, "below": below, "outside": outside}
    mask = member[region]
    if from_region is not None:
        mask = mask & member[from_region].shift(1, fill_value=False)
    return signal[mask].index


def find_pandas(signal, region, value, from_region=None):
    return find_all_pandas(signal, region, value, from_region)[0]


def find_edges_pandas(signal, value, rising=False, falling=False):
    df = pd.DataFrame({"signal": signal})
    df["previous"] = df["signal"].shift(1)
    up = (df["signal"] >= value) & (df["previous"] < value)
    down = (df["previous"] > value) & (df["signal"] <= value)
    if rising and falling:
        df["crossing"] = up | down
    elif rising:
        df["crossing"] = up
    else:
        df["crossing"] = down
    return df.loc[df["crossing"] == True].index  # noqa: E712


def walk_python(items, low, high, region, from_region):
    return_values = []
    curr = prev = prev_prev = [None]
    for t, val in items:
        if val > high:
            curr = ["above", "outside"]
        elif val < low:
            curr = ["below", "outside"]
        else:
            curr = ["at"]
        if region in curr:
            if from_region in prev + [None]:
                return_values.append(t)
            elif curr != ["at"] and prev == ["at"] and from_region in prev_prev + [None]:
                return_values.append(t)
        if prev != curr:
            prev_prev = prev
            prev = curr
    return pd.to_timedelta(return_values)


# --- captures ------------------------------------------------------------------


def capture(n, seed=1):
    """A noisy sine of 20 periods sampled every 10 us, as a capture holds it."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = 10 * np.sin(2 * np.pi * 20 * t / n) + rng.normal(0, 0.05, n)
    return pd.Series(x, index=pd.to_timedelta(t * 10, unit="us"), name="Vout")


def ramp(n, seed=2):
    """A slow ramp from 0 to 1 that reaches 0.97 only near its end."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = np.linspace(0, 1, n) + rng.normal(0, 1e-4, n)
    return pd.Series(x, index=pd.to_timedelta(t * 10, unit="us"), name="Vramp")


def row(name, module_s, floor_s, pandas_s, result_s):
    # pandas/floor bounds pandas/module for any search that reads every
    # sample at least once.
    print(f"{name:<44} {module_s * 1e3:8.2f} ms   module/floor {module_s / floor_s:5.2f}   "
          f"pandas/module {pandas_s / module_s:6.1f}   pandas/floor {pandas_s / floor_s:6.1f}   "
          f"(writing a fresh array of the result's size: {result_s / floor_s:4.2f} x floor)")


def result_write_time(result):
    """Time to allocate and fill a new array as large as the result: what any
    fresh result costs, included in the module's time."""
    values = np.asarray(result.asi8 if hasattr(result, "asi8") else [0])
    return best_of(lambda: np.empty_like(values).fill(1))


def capture_cases(n):
    signal = capture(n)
    late = ramp(n)
    return [
        ("find_all above 5", signal, lambda: impl.find_all(signal, "above", 5),
         lambda: find_all_pandas(signal, "above", 5)),
        ("find_all at (-2, 2) from outside", signal,
         lambda: impl.find_all(signal, "at", (-2, 2), "outside"),
         lambda: find_all_pandas(signal, "at", (-2, 2), "outside")),
        ("find_all above 5 from below (transition)", signal,
         lambda: impl.find_all(signal, "above", 5, "below"),
         lambda: find_all_pandas(signal, "above", 5, "below")),
        ("find_edges 5 rising and falling", signal,
         lambda: impl.find_edges(signal, 5, rising=True, falling=True),
         lambda: find_edges_pandas(signal, 5, rising=True, falling=True)),
        ("find above 0.97, first match at 97%", late, lambda: impl.find(late, "above", 0.97),
         lambda: find_pandas(late, "above", 0.97)),
    ]


def bench_capture(n):
    cases = capture_cases(n)
    samples = cases[0][1].to_numpy()
    floor = best_of(lambda: float(samples.sum()))
    print(f"\n{n:,} samples over a TimedeltaIndex (floor: numpy sum {floor * 1e3:.2f} ms)")
    for name, signal, module_call, pandas_call in cases:
        result = module_call()
        expected = pandas_call()
        assert result.equals(expected) if hasattr(result, "equals") else result == expected, name
        if name.startswith("find above"):
            assert signal.index.get_loc(result) > 0.9 * n
        case_floor = best_of(lambda: float(signal.to_numpy().sum()))
        module_s = best_of(module_call)
        pandas_s = best_of(pandas_call, repeat=max(1, REPEAT // 2))
        row(name, module_s, case_floor, pandas_s, result_write_time(result))


def bench_memory(sizes):
    """Each case in a fresh process, so no earlier allocation is reused."""
    print("\nmemory beyond the result (peak resident size, one process per case)")
    for n in sizes:
        for index, name in enumerate(case[0] for case in capture_cases(1)):
            measured = subprocess.run(
                [sys.executable, __file__, "--memory", str(n), str(index)],
                capture_output=True, text=True, check=True).stdout.strip()
            text = "not measurable here" if measured == "None" else (
                f"{float(measured) / n:5.2f} B/sample")
            print(f"{n:>12,}  {name:<44} {text}")


def measure_memory(n, index):
    fresh_mappings()
    _name, _signal, module_call, _pandas_call = capture_cases(n)[index]
    module_call()  # first-call costs are not the search's
    print(extra_bytes(module_call))


def bench_slow(n):
    signal = capture(n)
    items = dict(zip(signal.index, signal.to_numpy().tolist()))
    print(f"\nfind_all_slow over a dict of {n:,} items")
    module_call = lambda: impl.find_all_slow(items, "above", 5, "below")  # noqa: E731
    loop_call = lambda: walk_python(items.items(), 5, 5, "above", "below")  # noqa: E731
    assert module_call().equals(loop_call())
    module_s = best_of(module_call)
    loop_s = best_of(loop_call, repeat=max(1, REPEAT // 2))
    print(f"{'find_all_slow above 5 from below':<44} {module_s * 1e3:8.2f} ms   "
          f"python loop {loop_s * 1e3:8.2f} ms   loop/module {loop_s / module_s:6.1f}")


if __name__ == "__main__":
    if "--memory" in sys.argv:
        position = sys.argv.index("--memory")
        measure_memory(int(sys.argv[position + 1]), int(sys.argv[position + 2]))
        sys.exit(0)
    sizes = (1_000_000, 10_000_000)
    for size in sizes:
        bench_capture(size)
    bench_slow(1_000_000)
    bench_memory(sizes)
