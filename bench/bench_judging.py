"""Timing of the judging functions on 1M-sample captures.

For each case three figures are measured in the same run:

* the compiled function of ``korvane.test.signals`` (title, result and the
  band Series in ``refsig`` included);
* the pandas form of the same algorithm (``pandas_form.py``);
* the floor: one numpy pass over the same samples, ``float(x.sum())``.

Printed per case: the best time of each, the speed-up over the pandas form
(target: at least 20x) and the multiple of the floor (target: at most 5x for
the cases on the signal's own time grid).

Then each judging function on a fresh capture, as a HIL run meets it: every
call gets new Series over new sample and time arrays (copied beforehand,
outside the timing), so nothing is known about the capture yet and every
array the call makes is new memory. Its floor is one numpy pass over the
fresh samples, ``np.sum``. Targets: at most 8x the floor where the result
holds a full-length band (``refsig``), at most 5x where it does not, at 1M
and at 10M samples alike. Run on demand:

    .venv/bin/python bench/bench_judging.py [--samples N] [--repeat R]
        [--fresh-sizes 1000000,10000000] [--fresh-repeat R]
"""
import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import korvane.test.signals as signals  # noqa: E402
import pandas_form  # noqa: E402

STEP_NS = 10_000  # 10 us between samples: 1M samples span 10 s


def best_of(func, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def make_captures(n, seed=1):
    rng = np.random.default_rng(seed)
    index = pd.to_timedelta(np.arange(n, dtype=np.int64) * STEP_NS, unit="ns")
    t = np.arange(n) * STEP_NS / 1e9
    duration = t[-1]
    noise = rng.normal(0, 0.002, n)

    reference = np.sin(2 * np.pi * t / duration)
    follower = pd.Series(reference + noise, index=index, name="Vout")
    # The reference on the signal's grid (its own index, built from its own
    # array, so the grids are compared), and on a grid shifted by half a step
    # (every row of it falls between two samples).
    same_index = pd.to_timedelta(np.arange(n, dtype=np.int64) * STEP_NS, unit="ns")
    ref_same = pd.Series(reference, index=same_index, name="Vref")
    shifted_index = pd.to_timedelta(np.arange(n, dtype=np.int64) * STEP_NS + STEP_NS // 2, unit="ns")
    ref_shifted = pd.Series(np.sin(2 * np.pi * (t + STEP_NS / 2e9) / duration), index=shifted_index,
                            name="Vref")

    ramp = pd.Series(1.0 + 2.0 * t + noise, index=index, name="Vramp")
    tau = duration / 5
    first_order = pd.Series(5.0 + (0.0 - 5.0) * np.exp(-t / tau) + noise, index=index, name="Vfo")
    constant = pd.Series(1.0 + noise, index=index, name="Vdc")
    step_values = np.where(t < duration / 2, 0.0, 10.0) + noise
    step = pd.Series(step_values, index=index, name="Vstep")
    at_t = (pd.Timedelta(seconds=duration / 2 - 0.01), pd.Timedelta(seconds=duration / 2 + 0.01))
    return dict(follower=follower, ref_same=ref_same, ref_shifted=ref_shifted, ramp=ramp,
                first_order=first_order, tau=tau, constant=constant, step=step, at_t=at_t)


def cases(c):
    time_tol = 5 * STEP_NS / 1e9  # a window of ten rows
    return [
        ("follows_reference, same grid", True,
         lambda m: m.follows_reference(c["follower"], c["ref_same"], 0.01), c["follower"]),
        ("follows_reference, same grid, time_tol", True,
         lambda m: m.follows_reference(c["follower"], c["ref_same"], 0.01, time_tol=time_tol), c["follower"]),
        ("follows_reference, shifted grid", False,
         lambda m: m.follows_reference(c["follower"], c["ref_shifted"], 0.01), c["follower"]),
        ("follows_reference, shifted grid, time_tol", False,
         lambda m: m.follows_reference(c["follower"], c["ref_shifted"], 0.01, time_tol=time_tol),
         c["follower"]),
        ("is_ramp", True, lambda m: m.is_ramp(c["ramp"], 2.0, 0.01), c["ramp"]),
        ("is_ramp, time_tol", True, lambda m: m.is_ramp(c["ramp"], 2.0, 0.01, time_tol=time_tol), c["ramp"]),
        ("is_first_order", True,
         lambda m: m.is_first_order(c["first_order"], c["tau"], 0.0, 5.0, 0.01, None, 1), c["first_order"]),
        ("is_constant", True, lambda m: m.is_constant(c["constant"], (0.99, 1.01)), c["constant"]),
        ("is_step", True, lambda m: m.is_step(c["step"], (-0.01, 0.01), (9.99, 10.01), c["at_t"]), c["step"]),
    ]


def fresh_copy(series):
    """A new Series over new copies of the samples and the time index."""
    index = pd.TimedeltaIndex(series.index.to_numpy().copy(), name=series.index.name)
    return pd.Series(series.to_numpy().copy(), index=index, name=series.name)


def fresh_cases(c):
    """(name, holds a band, call, the Series the call takes) per judging function."""
    time_tol = 5 * STEP_NS / 1e9  # a window of ten rows
    return [
        ("follows_reference, same grid", True,
         lambda s, r: signals.follows_reference(s, r, 0.01), (c["follower"], c["ref_same"])),
        ("follows_reference, same grid, time_tol", True,
         lambda s, r: signals.follows_reference(s, r, 0.01, time_tol=time_tol), (c["follower"], c["ref_same"])),
        ("is_ramp", True, lambda s: signals.is_ramp(s, 2.0, 0.01), (c["ramp"],)),
        ("is_ramp, time_tol", True, lambda s: signals.is_ramp(s, 2.0, 0.01, time_tol=time_tol), (c["ramp"],)),
        ("is_first_order", True,
         lambda s: signals.is_first_order(s, c["tau"], 0.0, 5.0, 0.01, None, 1), (c["first_order"],)),
        ("is_constant", True, lambda s: signals.is_constant(s, (0.99, 1.01)), (c["constant"],)),
        ("is_step", False, lambda s: signals.is_step(s, (-0.01, 0.01), (9.99, 10.01), c["at_t"]), (c["step"],)),
    ]


def best_fresh(call, series, repeat):
    """Best time of `call` over fresh copies of `series`, one set per call."""
    best = float("inf")
    for _ in range(repeat):
        arguments = [fresh_copy(s) for s in series]
        start = time.perf_counter()
        call(*arguments)
        best = min(best, time.perf_counter() - start)
        del arguments
    return best


def bench_fresh(sizes, repeat):
    misses = []
    for n in sizes:
        captures = make_captures(n)
        print()
        print("fresh captures of {:,} samples; best of {}".format(n, repeat))
        header = "{:<44} {:>10} {:>9} {:>10} {:>9} {:>7}".format(
            "case", "compiled", "floor", "ns/sample", "vs floor", "target")
        print(header)
        print("-" * len(header))
        for name, holds_band, call, series in fresh_cases(captures):
            t_floor = best_fresh(lambda s: float(np.sum(s.to_numpy())), series[:1], repeat)
            t_ours = best_fresh(call, series, repeat)
            target = 8 if holds_band else 5
            over_floor = t_ours / t_floor
            print("{:<44} {:>8.2f}ms {:>7.3f}ms {:>10.2f} {:>8.1f}x {:>6}x".format(
                name, t_ours * 1e3, t_floor * 1e3, t_ours / n * 1e9, over_floor, target))
            if over_floor > target:
                misses.append("{:,} samples, {}: {:.1f}x the floor (target {}x)".format(
                    n, name, over_floor, target))
        del captures
    return misses


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--pandas-repeat", type=int, default=3)
    parser.add_argument("--fresh-sizes", default="1000000,10000000",
                        help="comma-separated capture lengths for the fresh-capture figures; empty: none")
    parser.add_argument("--fresh-repeat", type=int, default=7)
    args = parser.parse_args()

    captures = cases(make_captures(args.samples))
    print("{} samples per capture; best of {} (compiled, floor) and {} (pandas form)".format(
        args.samples, args.repeat, args.pandas_repeat))
    header = "{:<44} {:>10} {:>10} {:>9} {:>11} {:>10}".format(
        "case", "compiled", "pandas", "floor", "vs pandas", "vs floor")
    print(header)
    print("-" * len(header))
    misses = []
    for name, own_grid, call, signal in captures:
        ours = call(signals)
        theirs = call(pandas_form)
        if bool(ours) != bool(theirs) or ours.msg != theirs.msg:
            raise SystemExit("{}: verdicts differ: {!r} / {!r}".format(name, ours.msg, theirs.msg))
        samples = signal.values
        t_floor = best_of(lambda: float(samples.sum()), args.repeat)
        t_ours = best_of(lambda: call(signals), args.repeat)
        t_pandas = best_of(lambda: call(pandas_form), args.pandas_repeat)
        speedup = t_pandas / t_ours
        over_floor = t_ours / t_floor
        print("{:<44} {:>8.2f}ms {:>8.2f}ms {:>7.3f}ms {:>10.1f}x {:>9.1f}x".format(
            name, t_ours * 1e3, t_pandas * 1e3, t_floor * 1e3, speedup, over_floor))
        if speedup < 20:
            misses.append("{}: {:.1f}x the pandas form (target 20x)".format(name, speedup))
        if own_grid and over_floor > 5:
            misses.append("{}: {:.1f}x the floor (target 5x)".format(name, over_floor))
    del captures
    sizes = [int(n) for n in args.fresh_sizes.split(",") if n.strip()]
    misses += bench_fresh(sizes, args.fresh_repeat)
    print()
    print("targets missed:" if misses else "all targets met")
    for miss in misses:
        print("  " + miss)


if __name__ == "__main__":
    main()
