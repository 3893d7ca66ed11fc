"""A HIL test suite over the simulated HIL device.

The device holds a DC/DC converter (setpoint "Vset", load current "Iload",
output "Vconv"), an RC filter ("Vin" -> "Vout"), a regulated loop
("Ref" -> "Loop") and a three-phase grid source ("Va", "Vb", "Vc").

Run it with the console echo of every step:

    pytest -s --alluredir results --report-plots all
"""

import logging

import allure_commons
import pytest

import korvane.api.hil as hil
from korvane.allure_realtime.listener import AllurePytestLoggerListener

MODEL = "converter_bench"


def pytest_configure(config):
    listener = AllurePytestLoggerListener()
    allure_commons.plugin_manager.register(listener)        # Allure steps and attachments
    config.pluginmanager.register(listener, "step-echo")    # test phases and fixtures

    console = logging.StreamHandler()
    console.setFormatter(logging.Formatter("%(indentation)s%(message)s"))
    echo = logging.getLogger("alluretestlogger")
    echo.addHandler(console)
    echo.setLevel(logging.INFO)


@pytest.fixture
def sim(test_info):
    """The model loaded and the simulation running; stopped after the test."""
    logging.getLogger(__name__).info("%s: loading %s", test_info["test_id"], MODEL)
    hil.load_model(file=MODEL, seed=7)
    hil.start_simulation()
    yield hil
    hil.stop_simulation()
