"""Benchmark of korvane.utils.plotting against the same work in plain Python.

    MPLBACKEND=agg .venv/bin/python bench/bench_plotting.py

Prints, for each case, the best time of the module function, of the baseline
written here with plain Python and matplotlib calls, and their ratio (module /
baseline; below 1 means the module is faster).
"""

import io
import statistics
import time

import matplotlib

matplotlib.use("agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.ticker import FixedLocator  # noqa: E402

from korvane.types.durspan import Durspan  # noqa: E402
from korvane.utils import plotting  # noqa: E402


def best_of(func, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def report(name, module_func, baseline_func, repeat):
    # interleave a warm-up of each so that neither pays first-call costs
    module_func()
    baseline_func()
    module_best, module_median = best_of(module_func, repeat)
    base_best, base_median = best_of(baseline_func, repeat)
    print(
        f"{name:<40} module {module_best * 1e3:9.2f} ms (median {module_median * 1e3:9.2f})"
        f"   baseline {base_best * 1e3:9.2f} ms (median {base_median * 1e3:9.2f})"
        f"   ratio {module_best / base_best:6.3f}"
    )


# --- td_labels over 10k tick positions ---------------------------------------

positions = (np.arange(10_000) * 123_456_789.5 - 3e11).tolist()


def labels_baseline():
    return [str(Durspan(t, unit="ns")) for t in positions]


assert plotting.td_labels(positions) == labels_baseline()

# --- capture_plot of a 1M-sample capture into a PNG buffer -------------------

n = 1_000_000
index = pd.to_timedelta(np.arange(n, dtype=np.int64) * 10_000, unit="ns")  # 10 s at 100 kHz
signal = pd.Series(np.sin(np.arange(n) * 2 * np.pi * 50 / 100_000), index=index, name="Vgrid")
capture = {"Vgrid": signal}


def capture_baseline():
    files = []
    for signal_name in capture:
        output = io.BytesIO()
        output.name = signal_name
        plt.plot(capture[signal_name].index.values, capture[signal_name], label=signal_name)
        plt.title(signal_name, fontsize=7)
        plt.grid()
        plt.margins(x=0.1, y=0.1)
        plt.tight_layout()
        ax = plt.gca()
        xticks = ax.get_xticks().tolist()
        ax.xaxis.set_major_locator(FixedLocator(xticks))
        ax.set_xticklabels([str(Durspan(t, unit="ns")) for t in xticks])
        for tick in ax.get_xticklabels():
            tick.set_rotation(45)
        plt.savefig(output, bbox_inches="tight")
        files.append(output)
        plt.clf()
    return files


def capture_module():
    return plotting.capture_plot(capture, dest="memory")


if __name__ == "__main__":
    report("td_labels, 10k positions", lambda: plotting.td_labels(positions), labels_baseline, 20)
    report("capture_plot, 1M samples to PNG buffer", capture_module, capture_baseline, 5)
