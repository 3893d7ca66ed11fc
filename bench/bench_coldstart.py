"""What korvane's pytest plugin costs a run that calls nothing of the HIL side, and a HIL suite.

pytest loads the plugin (entry point pytest11) in every run of an environment
where korvane is installed. Wall time of the whole pytest process, with the
plugin and without it (-p no:korvane), alternating, best of the repeats:

1. `pytest --co -q` on 5 trivial tests (target: ratio <= 1.3).
2. A run of 1,000 trivial tests (target: ratio <= 1.3).
3. The example HIL suite (examples/hil_suite, --report-plots all, the report
   generator replaced by a no-op): as pytest runs it, against the same run
   with the companion modules, pyplot and the plugin's decorators imported
   before pytest starts, the way loading the plugin once imported them
   (target: ratio about 1; the suite's own time does not change).

For 1 and 2 the same preloaded run is timed beside them, for reference: what
the plugin's load used to cost. Also printed: the modules that a plain run
holds with the plugin beyond those it holds without it.

Run: .venv/bin/python bench/bench_coldstart.py [--repeats N]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITE = os.path.join(REPO, "examples", "hil_suite")
VENV_BIN = os.path.dirname(sys.executable)
REPEATS = int(sys.argv[sys.argv.index("--repeats") + 1]) if "--repeats" in sys.argv else 7

# What loading the plugin imported before it waited for the first import.
PRELOAD = ("import matplotlib.pyplot, korvane.allure_step, korvane.allure_commons, korvane.api.hil, "
           "korvane.test.capture, korvane.api.schematic_editor, korvane.test.signals, "
           "korvane.test.harmonic, korvane.test.rms, korvane.test.sources, "
           "korvane.pytest_korvane.decorators\n")
RUN = "import sys, pytest\nsys.exit(pytest.main(sys.argv[1:]))\n"

MODULES_TEST = """
import json, os, sys

def test_modules():
    with open(os.environ["BENCH_OUT"], "w") as out:
        json.dump(sorted(sys.modules), out)
"""


def environment(fake_bin=None):
    env = dict(os.environ, ALLURE_NO_ANALYTICS="true")
    env["PATH"] = os.pathsep.join(([fake_bin] if fake_bin else []) + [VENV_BIN, env.get("PATH", "")])
    env.pop("PYTEST_ADDOPTS", None)
    env.pop("MPLBACKEND", None)
    return env


def timed(directory, args, preload=False, env=None, ok=(0,)):
    code = (PRELOAD if preload else "") + RUN
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-c", code, "-p", "no:cacheprovider", *args], cwd=directory,
                            env=env or environment(), capture_output=True, text=True, timeout=1800)
    elapsed = time.perf_counter() - start
    if result.returncode not in ok:
        raise SystemExit(result.stdout[-3000:] + result.stderr[-3000:])
    return elapsed


def compare(title, directory, args, env=None, ok=(0,)):
    plugin, alone, preloaded = [], [], []
    for _ in range(REPEATS):
        alone.append(timed(directory, [*args, "-p", "no:korvane"], env=env, ok=ok))
        plugin.append(timed(directory, args, env=env, ok=ok))
        preloaded.append(timed(directory, args, preload=True, env=env, ok=ok))
    plugin, alone, preloaded = min(plugin), min(alone), min(preloaded)
    print(title)
    print("  without the plugin (-p no:korvane)     {:7.3f} s".format(alone))
    print("  with the plugin                        {:7.3f} s".format(plugin))
    print("  ratio with / without                   {:7.3f}     (target <= 1.3)".format(plugin / alone))
    print("  HIL side preloaded, as the plugin once loaded it: {:.3f} s, ratio {:.3f}".format(
        preloaded, preloaded / alone))


def trivial_suites():
    with tempfile.TemporaryDirectory() as directory:
        few = os.path.join(directory, "few")
        many = os.path.join(directory, "many")
        os.mkdir(few)
        os.mkdir(many)
        for number in range(5):
            with open(os.path.join(few, "test_trivial_{}.py".format(number)), "w") as out:
                out.write("def test_{}():\n    assert True\n".format(number))
        for file_number in range(10):
            with open(os.path.join(many, "test_trivial_{}.py".format(file_number)), "w") as out:
                for number in range(100):
                    out.write("def test_{}():\n    assert {} == {}\n\n".format(number, number, number))
        compare("pytest --co -q, 5 trivial tests (best of {}):".format(REPEATS), few, ["--co", "-q"])
        compare("1,000 trivial tests (best of {}):".format(REPEATS), many, ["-q"])
        modules = {}
        with open(os.path.join(few, "test_modules.py"), "w") as out:
            out.write(MODULES_TEST)
        for name, extra in (("plugin", []), ("alone", ["-p", "no:korvane"])):
            result_file = os.path.join(directory, name + ".json")
            env = dict(environment(), BENCH_OUT=result_file)
            timed(few, ["-q", "test_modules.py", *extra], env=env)
            with open(result_file) as handle:
                modules[name] = set(json.load(handle))
        extra = sorted(modules["plugin"] - modules["alone"])
        print("Modules a plain run holds with the plugin beyond those without it ({}):".format(len(extra)))
        print("  " + (", ".join(extra) or "none"))


def hil_suite():
    directory = tempfile.mkdtemp(prefix="bench coldstart ")
    try:
        fake_bin = os.path.join(directory, "fakebin")
        os.mkdir(fake_bin)
        with open(os.path.join(fake_bin, "korvane-allure"), "w") as out:
            out.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(fake_bin, "korvane-allure"), 0o755)
        env = environment(fake_bin)
        args = ["-q", SUITE, "--alluredir", "results", "--report-plots", "all"]
        repeats = max(2, REPEATS // 2)
        deferred, preloaded = [], []
        for _ in range(repeats):
            shutil.rmtree(os.path.join(directory, "results"), ignore_errors=True)
            preloaded.append(timed(directory, args, preload=True, env=env, ok=(0, 1)))
            shutil.rmtree(os.path.join(directory, "results"), ignore_errors=True)
            deferred.append(timed(directory, args, env=env, ok=(0, 1)))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print("Example HIL suite, --report-plots all, no-op report generator (best of {}):".format(repeats))
    print("  HIL side preloaded, as the plugin once loaded it {:7.3f} s".format(min(preloaded)))
    print("  as pytest runs it                                {:7.3f} s".format(min(deferred)))
    print("  ratio                                            {:7.3f}     (target about 1)".format(
        min(deferred) / min(preloaded)))


if __name__ == "__main__":
    trivial_suites()
    hil_suite()
