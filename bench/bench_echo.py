"""Console step echo overhead in a real pytest run with allure-pytest.

One test opens 10,000 Allure steps, nested ten deep (1,000 chains), and times
them; a second does the same with steps that carry two parameters (an
``@allure.step`` function), which echo three lines each. Both run under
pytest with --alluredir in each configuration, every round:

- allure-pytest alone (the baseline);
- the echo listener registered with both plugin managers and a console
  handler on "alluretestlogger" writing to a null stream (the target case);
- the listener registered but no handler and no level on the logger, so the
  echo lines are not shown (what the listener and step echo cost by themselves);
- the target case with pytest's log capture plugin off (pytest otherwise also
  attaches its capture handlers to every non-propagating logger).

Prints the best time per step of each over the rounds and its ratio to the
baseline (target: echo to a null console <= 1.3 for the plain steps).

Run: .venv/bin/python bench/bench_echo.py [--quick]
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

CONFTEST = """
    import logging
    import os

    import allure_commons

    MODE = os.environ.get("BENCH_MODE", "alone")

    if MODE != "alone":
        from korvane.allure_realtime.listener import AllurePytestLoggerListener

        def pytest_configure(config):
            listener = AllurePytestLoggerListener()
            allure_commons.plugin_manager.register(listener)
            config.pluginmanager.register(listener, "korvane-step-echo")
            if MODE != "silent":
                handler = logging.StreamHandler(open(os.devnull, "w"))
                handler.setFormatter(logging.Formatter("%(indentation)s%(message)s"))
                logger = logging.getLogger("alluretestlogger")
                logger.addHandler(handler)
                logger.setLevel(logging.INFO)
"""

TESTS = """
    import json
    import os
    import time
    from contextlib import ExitStack

    import allure

    CHAINS = int(os.environ["BENCH_CHAINS"])
    DEPTH = 10


    def record(name, seconds):
        with open(os.environ["BENCH_OUT"], "a") as out:
            out.write(json.dumps({"case": name, "seconds": seconds}) + "\\n")


    def test_nested_steps():
        start = time.perf_counter()
        for chain in range(CHAINS):
            with ExitStack() as stack:
                for level in range(DEPTH):
                    stack.enter_context(allure.step("level {}".format(level)))
        record("plain", time.perf_counter() - start)


    @allure.step("set {name} to {value}")
    def set_value(name, value, rest):
        if rest:
            set_value(name, value + 1, rest - 1)


    def test_nested_steps_with_parameters():
        start = time.perf_counter()
        for chain in range(CHAINS):
            set_value("gain", 0, DEPTH - 1)
        record("parameters", time.perf_counter() - start)
"""


# (label, BENCH_MODE, extra pytest options)
CONFIGS = [
    ("allure-pytest alone", "alone", []),
    ("echo to a null console", "echo", []),
    ("listener, echo not shown", "silent", []),
    ("echo, pytest log capture off", "echo", ["-p", "no:logging"]),
]
BASELINE, TARGET = CONFIGS[0][0], CONFIGS[1][0]


def run_once(project, mode, options, chains):
    out = os.path.join(project, "times.jsonl")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, BENCH_MODE=mode, BENCH_CHAINS=str(chains), BENCH_OUT=out)
    subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"] + options +
        ["--alluredir", os.path.join(project, "results"), "--clean-alluredir", "test_bench_steps.py"],
        cwd=project, env=env, check=True, stdout=subprocess.DEVNULL, timeout=600)
    with open(out) as times:
        return {entry["case"]: entry["seconds"] for entry in map(json.loads, times)}


def main():
    quick = "--quick" in sys.argv
    rounds = 2 if quick else 3
    chains = 200 if quick else 1000
    with tempfile.TemporaryDirectory() as project:
        with open(os.path.join(project, "conftest.py"), "w") as f:
            f.write(textwrap.dedent(CONFTEST))
        with open(os.path.join(project, "test_bench_steps.py"), "w") as f:
            f.write(textwrap.dedent(TESTS))
        best = {}
        for _ in range(rounds):
            for label, mode, options in CONFIGS:
                for case, seconds in run_once(project, mode, options, chains).items():
                    key = (case, label)
                    best[key] = min(best.get(key, seconds), seconds)
    steps = chains * 10
    print("{} nested steps (10 deep), best of {} runs each; time per step, ratio to {}".format(
        steps, rounds, BASELINE))
    for case in ("plain", "parameters"):
        print("steps: {}".format(case))
        alone = best[(case, BASELINE)]
        for label, _, _ in CONFIGS:
            seconds = best[(case, label)]
            print("  {:<32} {:>9.2f} us {:>7.3f}".format(label, seconds / steps * 1e6, seconds / alone))
    print("ratio ({}, plain steps): {:.3f} (target <= 1.3)".format(
        TARGET, best[("plain", TARGET)] / best[("plain", BASELINE)]))


if __name__ == "__main__":
    main()
