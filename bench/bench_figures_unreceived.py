"""What figures cost a HIL run that writes no Allure results.

The example suite (examples/hil_suite, whose conftest registers the console
step echo) runs without --alluredir, once under the default plotting level
(`--report-plots all`) and once with `--report-plots none`, alternating,
side by side. Nothing keeps the PNGs of such a run, so no figure should be
drawn: the target is a wall time ratio default / none <= 1.2. Printed: the
best and the median wall time of each, pytest's own session time, their
ratios, and how many attachments the step echo listed in each run (the echo
lists every figure whether drawn or not).

Run: .venv/bin/python bench/bench_figures_unreceived.py [--repeats N]
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITE = os.path.join(REPO, "examples", "hil_suite")
VENV_BIN = os.path.dirname(sys.executable)
REPEATS = int(sys.argv[sys.argv.index("--repeats") + 1]) if "--repeats" in sys.argv else 5

RUNS = {"default (all)": [], "none": ["--report-plots", "none"]}


def run_suite(options):
    """(wall time, pytest session time, attachment lines the echo printed) of one run."""
    directory = tempfile.mkdtemp(prefix="bench figures unreceived ")
    env = dict(os.environ, ALLURE_NO_ANALYTICS="true", PATH=os.pathsep.join([VENV_BIN, os.environ["PATH"]]))
    for variable in ("PYTEST_ADDOPTS", "MPLBACKEND"):
        env.pop(variable, None)
    try:
        start = time.perf_counter()
        # -s: the echo writes to the console, where its lines are counted.
        result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", SUITE]
                                + options, cwd=directory, env=env, capture_output=True, text=True, timeout=1800)
        wall = time.perf_counter() - start
        if result.returncode not in (0, 1):
            raise SystemExit(result.stdout[-3000:] + result.stderr[-3000:])
        if os.listdir(directory):
            raise SystemExit("a run without --alluredir wrote {}".format(os.listdir(directory)))
        summary = [line for line in result.stdout.splitlines() if re.search(r" in [0-9.]+s", line)][-1]
        session = float(re.search(r" in ([0-9.]+)s", summary).group(1))
        attachments = (result.stdout + result.stderr).count("[Attachment] ")
        return wall, session, attachments
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    times = {name: [] for name in RUNS}
    for _ in range(REPEATS):
        for name, options in RUNS.items():
            times[name].append(run_suite(options))
    print("example suite without --alluredir, {} runs each, alternating".format(REPEATS))
    print("{:<24}{:>10}{:>10}{:>16}{:>14}".format("--report-plots", "best", "median", "pytest session",
                                                  "attachments"))
    for name, runs in times.items():
        walls = [run[0] for run in runs]
        print("{:<24}{:>9.2f}s{:>9.2f}s{:>15.2f}s{:>14}".format(
            name, min(walls), statistics.median(walls), min(run[1] for run in runs),
            "/".join(sorted({str(run[2]) for run in runs}))))
    default, none = times["default (all)"], times["none"]
    print("{:<24}{:>10.2f}{:>10.2f}{:>16.2f}   (target: wall time ratio <= 1.2)".format(
        "ratio default / none", min(r[0] for r in default) / min(r[0] for r in none),
        statistics.median(r[0] for r in default) / statistics.median(r[0] for r in none),
        min(r[1] for r in default) / min(r[1] for r in none)))


if __name__ == "__main__":
    main()
