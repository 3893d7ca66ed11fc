"""The pytest plugin's cost against allure-pytest alone, and its step wrapper against allure.step.

1. Suite: a 1,000-test trivial suite run with --alluredir, once with korvane's
   plugin and once with allure-pytest alone (-p no:korvane), alternating, best
   of the repeats (target: ratio <= 1.10). The plugin's report generator is
   replaced by a no-op `korvane-allure` so that the ratio is the plugin's own
   cost; one run with the real generator is timed beside it for reference.
2. Step wrapper: inside a test of an allure run, a cheap HIL call wrapped by
   the plugin (an Allure step titled by the call) against the same call inside
   a hand-written `with allure.step(...)` (target: ratio <= 1.2).

Run: .venv/bin/python bench/bench_plugin.py [--quick]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

VENV_BIN = os.path.dirname(sys.executable)
QUICK = "--quick" in sys.argv


def pytest_run(directory, *args, path_first=None, env_extra=None):
    env = dict(os.environ)
    env.pop("PYTEST_ADDOPTS", None)
    env["PATH"] = os.pathsep.join(([path_first] if path_first else []) + [VENV_BIN, env.get("PATH", "")])
    env.update(env_extra or {})
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                            cwd=directory, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(result.stdout[-2000:] + result.stderr[-2000:])
    # pytest's own duration: collection, the test loop and its wrappers, not
    # the interpreter's start and the loading of plugins.
    session = float(re.search(r" in ([0-9.]+)s", result.stdout.splitlines()[-1]).group(1))
    return elapsed, session


def suite_overhead():
    with tempfile.TemporaryDirectory() as directory:
        for file_number in range(10):
            with open(os.path.join(directory, "test_trivial_{}.py".format(file_number)), "w") as out:
                for test_number in range(100):
                    out.write("def test_{}():\n    assert {} == {}\n\n".format(test_number, test_number, test_number))
        fake_bin = os.path.join(directory, "fakebin")
        os.mkdir(fake_bin)
        with open(os.path.join(fake_bin, "korvane-allure"), "w") as out:
            out.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(fake_bin, "korvane-allure"), 0o755)
        repeats = 2 if QUICK else 5
        plugin, alone = [], []
        for _ in range(repeats):
            # A fresh results directory each time: pytest walks it at collection.
            alone.append(pytest_run(directory, "-p", "no:korvane", "--alluredir", "res alone"))
            shutil.rmtree(os.path.join(directory, "res alone"))
            plugin.append(pytest_run(directory, "--alluredir", "res plugin", path_first=fake_bin))
            shutil.rmtree(os.path.join(directory, "res plugin"))
        with_generator = pytest_run(directory, "--alluredir", "res generated")[0]
        load = min(timed_import() for _ in range(repeats))
    best = lambda runs, i: min(run[i] for run in runs)
    print("1,000 trivial tests with --alluredir (best of {}):".format(repeats))
    print("                               whole process   pytest session")
    print("  allure-pytest alone          {:9.3f} s    {:9.3f} s".format(best(alone, 0), best(alone, 1)))
    print("  with korvane's plugin        {:9.3f} s    {:9.3f} s".format(best(plugin, 0), best(plugin, 1)))
    print("  ratio plugin / alone         {:9.3f}      {:9.3f}      (target <= 1.10)".format(
        best(plugin, 0) / best(alone, 0), best(plugin, 1) / best(alone, 1)))
    print("  importing the plugin module: {:.3f} s".format(load))
    print("  with the real report generator (one run, for reference): {:.3f} s".format(with_generator))


def timed_import():
    code = "import time; t = time.perf_counter(); import korvane.pytest_korvane.plugin; print(time.perf_counter() - t)"
    return float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout)


STEP_TEST = '''
import json, os, time
import allure
import korvane.api.hil as hil


def test_step_cost():
    hil.load_model()
    wrapped = hil.set_source_constant_value
    plain = wrapped.__wrapped__
    calls, blocks = int(os.environ["BENCH_CALLS"]), int(os.environ["BENCH_BLOCKS"])
    best_wrapped = best_hand = float("inf")
    for block in range(blocks):
        # Alternate which loop goes first: both add steps to the same test.
        for kind in (("wrapped", "hand") if block % 2 == 0 else ("hand", "wrapped")):
            start = time.perf_counter()
            if kind == "wrapped":
                for _ in range(calls):
                    wrapped("Vin", 1.0)
                best_wrapped = min(best_wrapped, (time.perf_counter() - start) / calls)
            else:
                for _ in range(calls):
                    with allure.step("set_source_constant_value(name='Vin', value=1.0)"):
                        plain("Vin", 1.0)
                best_hand = min(best_hand, (time.perf_counter() - start) / calls)
    start = time.perf_counter()
    for _ in range(calls):
        plain("Vin", 1.0)
    bare = (time.perf_counter() - start) / calls
    with open(os.environ["BENCH_OUT"], "w") as out:
        json.dump({"wrapped": best_wrapped, "hand": best_hand, "bare": bare}, out)
'''


def step_wrapper():
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "test_step_cost.py"), "w") as out:
            out.write(STEP_TEST)
        result_file = os.path.join(directory, "out.json")
        fake_bin = os.path.join(directory, "fakebin")
        os.mkdir(fake_bin)
        with open(os.path.join(fake_bin, "korvane-allure"), "w") as out:
            out.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(fake_bin, "korvane-allure"), 0o755)
        pytest_run(directory, "--alluredir", "res", path_first=fake_bin,
                   env_extra={"BENCH_OUT": result_file, "BENCH_CALLS": "1000" if QUICK else "3000",
                              "BENCH_BLOCKS": "3" if QUICK else "7"})
        with open(result_file) as handle:
            times = json.load(handle)
    print("Cheap HIL call as an Allure step, inside an allure run (best block):")
    print("  bare call                    {:7.2f} us".format(times["bare"] * 1e6))
    print("  hand-written allure.step     {:7.2f} us".format(times["hand"] * 1e6))
    print("  plugin's step wrapper        {:7.2f} us".format(times["wrapped"] * 1e6))
    print("  ratio wrapper / hand-written {:7.3f}   (target <= 1.2)".format(times["wrapped"] / times["hand"]))


if __name__ == "__main__":
    suite_overhead()
    step_wrapper()
