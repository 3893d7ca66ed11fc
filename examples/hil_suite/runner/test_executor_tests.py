"""Test scripts written for the test runner, each run as one pytest test."""

import pytest

from korvane.utils.runbox import run_test


@pytest.mark.parametrize("setpoint", [5.0, 12.0])
def test_output_voltage_script(setpoint, request, capsys):
    run_test(["scripts/output_voltage_check.py", setpoint], request, capsys)
