"""Figures of long captures: korvane's figures against what the figure costs.

    MPLBACKEND=agg .venv/bin/python bench/bench_figures.py

For a 1M- and a 10M-sample capture, times `capture_plot` and
`AnalysisResult.plot` (of `is_constant`) into a PNG buffer against baselines
drawn in the same run: the same figure drawn from a 2,000-point capture (what
the figure costs whatever the data: axes, text, PNG encoding; for
`capture_plot` its plain-matplotlib equivalent, for `AnalysisResult.plot` the
method itself and, for comparison, a plain-matplotlib figure of the line and
the band), and plain matplotlib drawing the full series (the result figure's
only at 1M: at 10M it takes minutes). Prints best times and the ratios; the
goal is within 1.3x of the 2,000-point figure. Last, `AnalysisResult.plot` of a
1.2M-sample capture (60 s at 20 kHz) to a PNG buffer, whose goal is < 1 s.
"""

import io
import time

import matplotlib

matplotlib.use("agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import korvane.test.signals as signals  # noqa: E402
from korvane.test.ranges import around  # noqa: E402
from korvane.utils import plotting  # noqa: E402


def best(func, repeat):
    func()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def capture(n, rate=20_000.0, seed=1):
    t = pd.to_timedelta(np.arange(n) / rate, unit="s")
    rng = np.random.default_rng(seed)
    values = np.where(np.arange(n) > n // 3, 10.0, 0.0) + rng.normal(0.0, 0.05, n)
    return pd.DataFrame({"vout": values}, index=pd.TimedeltaIndex(t))


def plain_capture_figure(frame):
    """What capture_plot draws, in plain matplotlib, with every sample."""
    buffer = io.BytesIO()
    series = frame["vout"]
    plt.plot(series.index.values, series.values, label="vout")
    plt.title("vout", fontsize=7)
    plt.grid()
    plt.margins(x=0.1, y=0.1)
    plt.tight_layout()
    ax = plt.gca()
    ticks = ax.get_xticks().tolist()
    ax.xaxis.set_major_locator(matplotlib.ticker.FixedLocator(ticks))
    ax.set_xticklabels(plotting.td_labels(ticks))
    plt.savefig(buffer, bbox_inches="tight")
    plt.clf()


def plain_result_figure(result):
    """What AnalysisResult.plot draws for a constant check, in plain matplotlib."""
    buffer = io.BytesIO()
    series = result.series
    plt.plot(series.index.values, series.values, label=series.name)
    ref = result.refsig
    plt.fill_between(ref["upper_ref"].index.values.astype(float), ref["upper_ref"].values,
                     ref["lower_ref"].values, label=ref["name"])
    ax = plt.gca()
    ax.margins(x=0.1, y=0.1)
    ax.grid()
    plt.title(result.title, fontsize=7)
    plt.legend(loc="best", prop={"size": 8})
    plt.tight_layout()
    ticks = ax.get_xticks().tolist()
    ax.xaxis.set_major_locator(matplotlib.ticker.FixedLocator(ticks))
    ax.set_xticklabels(plotting.td_labels(ticks))
    plt.savefig(buffer, bbox_inches="tight")
    plt.clf()


def main():
    small = capture(2_000, rate=2_000 / 50.0)
    small_result = signals.is_constant(small["vout"], around(10, 1))
    capture_floor = best(lambda: plain_capture_figure(small), 5)
    result_floor = best(lambda: small_result.plot(buffer=io.BytesIO()), 5)
    plain_result_floor = best(lambda: plain_result_figure(small_result), 5)
    print(f"2,000-point figures: capture_plot (plain) {capture_floor * 1e3:.1f} ms   "
          f"AnalysisResult.plot {result_floor * 1e3:.1f} ms   "
          f"plain line and band {plain_result_floor * 1e3:.1f} ms")
    for n in (1_000_000, 10_000_000):
        frame = capture(n)
        repeat = 5 if n <= 1_000_000 else 3
        module = best(lambda: plotting.capture_plot(frame, dest="memory"), repeat)
        plain = best(lambda: plain_capture_figure(frame), repeat)
        print(f"capture_plot {n:>10,} samples: {module * 1e3:8.1f} ms   plain matplotlib {plain * 1e3:8.1f} ms"
              f"   ÷ 2,000-point {module / capture_floor:5.2f}   plain ÷ module {plain / module:5.1f}")

        result = signals.is_constant(frame["vout"], around(10, 1))
        module = best(lambda: result.plot(buffer=io.BytesIO()), repeat)
        if n <= 1_000_000:
            plain = best(lambda: plain_result_figure(result), 1)
            plain_text = f"   plain matplotlib {plain * 1e3:8.1f} ms   plain ÷ module {plain / module:5.1f}"
        else:
            plain_text = ""
        print(f"AnalysisResult.plot {n:>10,}: {module * 1e3:8.1f} ms   ÷ 2,000-point {module / result_floor:5.2f}"
              f"   ÷ plain 2,000-point line and band {module / plain_result_floor:5.2f}{plain_text}")

    minute = capture(1_200_000)
    result = signals.is_step(minute["vout"], around(0, 0.5), around(10, 0.5), around(20.0, 0.1))
    start = time.perf_counter()
    result.plot(buffer=io.BytesIO())
    print(f"AnalysisResult.plot of 60 s at 20 kHz (first call): {time.perf_counter() - start:.3f} s (goal < 1 s)")


if __name__ == "__main__":
    main()
