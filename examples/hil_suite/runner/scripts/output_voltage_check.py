"""Checks the converter's output at a setpoint, without load and with 2 A."""

import korvane.api.hil as hil


def test(setpoint):
    hil.load_model(file="converter_bench")
    hil.start_simulation()
    hil.set_source_constant_value("Vset", setpoint)
    hil.wait_sec(0.1)
    unloaded = hil.read_analog_signal("Vconv")
    hil.set_source_constant_value("Iload", 2.0)
    hil.wait_sec(0.1)
    loaded = hil.read_analog_signal("Vconv")
    hil.stop_simulation()
    print("setpoint {} V: {:.3f} V without load, {:.3f} V at 2 A".format(setpoint, unloaded, loaded))
    return abs(unloaded - setpoint) < 0.01 and abs(loaded - (setpoint - 0.1)) < 0.01
