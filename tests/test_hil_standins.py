"""The simulated HIL behind the companion stand-ins, and the report decorators."""

import math
import sys
import types

import allure_commons
import numpy as np
import pandas as pd
import pytest

import korvane.api.hil as hil
import korvane.api.schematic_editor as schematic_editor
import korvane.pytest_korvane.decorators as decorators
import korvane.test.capture as capture
import korvane.test.harmonic as harmonic
import korvane.test.rms as rms
import korvane.test.signals.impl as impl
import korvane.test.sources as sources
from korvane.types.alias import AliasFloat


@pytest.fixture
def sim():
    hil.load_model()
    hil.start_simulation()
    yield hil
    hil.stop_simulation()
    hil.raise_exceptions(False)


def grab(signals, duration, rate, before=None):
    capture.start_capture(duration, rate, signals)
    if before:
        before()
    return capture.get_capture_results()


# ---------------------------------------------------------------------------
# Simulation


def test_capture_is_a_frame_of_named_channels_at_the_rate(sim):
    frame = grab(["Vout", "Vin"], 0.05, 2000)
    assert list(frame.columns) == ["Vout", "Vin"]
    assert isinstance(frame.index, pd.TimedeltaIndex) and len(frame) == 100
    assert frame.index[0] == pd.Timedelta(0) and frame.index[1] == pd.Timedelta("500us")
    assert not capture.capture_running()
    assert hil.get_sim_time() == pytest.approx(0.05)


def test_rc_low_pass_follows_its_time_constant(sim):
    def step():
        hil.wait_sec(0.01)
        hil.set_source_constant_value("Vin", 2.0)

    frame = grab(["Vin", "Vout"], 0.1, 10000, step)
    at = lambda s: frame.loc[pd.Timedelta(seconds=s)]
    assert at(0.0099)["Vout"] == 0.0 and at(0.01)["Vin"] == 2.0
    assert at(0.01 + hil.RC_TIME_CONSTANT)["Vout"] == pytest.approx(2.0 * (1 - math.exp(-1)), rel=1e-9)
    assert frame["Vout"].iloc[-1] == pytest.approx(2.0, rel=1e-3)


def test_second_order_loop_overshoots(sim):
    hil.set_source_constant_value("Ref", 1.0)
    loop = grab(["Loop"], 0.1, 50000)["Loop"]
    zeta = hil.LOOP_DAMPING
    assert loop.max() - 1.0 == pytest.approx(math.exp(-zeta * math.pi / math.sqrt(1 - zeta * zeta)), rel=1e-3)
    assert loop.iloc[-1] == pytest.approx(1.0, abs=1e-3)


def test_converter_soft_starts_and_droops_under_load(sim):
    def steps():
        hil.wait_sec(0.01)
        hil.set_source_constant_value("Vset", 12.0)
        hil.wait_sec(0.1)
        hil.set_source_constant_value("Iload", 4.0)

    vconv = grab(["Vconv"], 0.3, 10000, steps)["Vconv"]
    at = lambda s: vconv.loc[pd.Timedelta(seconds=s)]
    slew_time = 12.0 / hil.CONVERTER_SLEW
    assert at(0.0099) == 0.0 and at(0.01 + slew_time / 2) == pytest.approx(6.0)
    assert at(0.01 + slew_time) == pytest.approx(12.0) and at(0.1) == pytest.approx(12.0)
    droop = 4.0 * hil.CONVERTER_DROOP
    zeta = hil.LOOP_DAMPING
    after_load = vconv[pd.Timedelta(seconds=0.11):]
    assert 12.0 - after_load.min() == pytest.approx(
        droop * (1 + math.exp(-zeta * math.pi / math.sqrt(1 - zeta * zeta))), rel=1e-3)
    assert vconv.iloc[-1] == pytest.approx(12.0 - droop, abs=1e-4)
    assert hil.get_analog_signals().count("Vconv") == 1


def test_grid_change_steps_amplitude_and_frequency(sim):
    change = sources.change_grid(rms=120.0, frequency=60.0)
    assert change.before == {"rms": 230.0, "frequency": 50.0, "phase": 0.0}
    assert change.after["rms"] == 120.0 and change.after["frequency"] == 60.0
    frame = grab(["Va", "Vb", "Vc"], 0.1, 20000)
    assert rms.rms(frame["Va"]) == pytest.approx(120.0, rel=1e-3)
    assert (frame["Va"] + frame["Vb"] + frame["Vc"]).abs().max() < 1e-9
    content = harmonic.frequency_content(frame["Va"], fundamental=60.0)
    peak = int(np.argmax(np.abs(content.fft)))
    assert content.freqs[peak] == pytest.approx(60.0)
    assert abs(content.fft[peak]) == pytest.approx(120.0 * math.sqrt(2), rel=1e-6)
    assert harmonic.thd(frame["Va"], fundamental=60.0) < 1e-6
    preview = change.preview(cycles=2)
    assert list(preview.columns) == ["Va", "Vb", "Vc"]


def test_phase_step_is_continuous_without_one(sim):
    hil.wait_sec(0.0123)
    sources.change_grid(rms=230.0)  # same settings: no jump in the waveform
    frame = grab(["Va"], 0.002, 100000)
    assert frame["Va"].diff().abs().max() < 230 * math.sqrt(2) * 2 * math.pi * 50 * 1e-5 * 1.01


def test_moving_rms_is_a_series(sim):
    frame = grab(["Va"], 0.1, 10000)
    moving = rms.rms(frame["Va"], window=0.02)
    assert moving.index.equals(frame.index) and moving.iloc[:199].isna().all()
    assert moving.iloc[-1] == pytest.approx(230.0, rel=1e-6)


@pytest.mark.parametrize("seeds, same", [((3, 3), True), ((3, 4), False)], ids=["same-seed", "other-seed"])
def test_noise_is_deterministic_for_a_seed(seeds, same):
    runs = []
    for seed in seeds:
        hil.load_model(seed=seed, noise=0.01)
        hil.start_simulation()
        runs.append(grab(["Vin"], 0.01, 1000)["Vin"].to_numpy())
    assert np.array_equal(runs[0], runs[1]) == same


@pytest.mark.parametrize("call", [
    lambda: hil.set_source_constant_value("Nope", 1.0),
    lambda: hil.wait_sec(-1),
    lambda: capture.get_capture_results(),
    lambda: capture.start_capture(0.1, 1000, ["Nope"]),
], ids=["unknown-source", "negative-wait", "no-capture", "unknown-signal"])
def test_failures_raise_or_report_by_the_switch(sim, capsys, call):
    assert hil.exceptions_raised() is False
    assert call() is False
    assert "HIL error:" in capsys.readouterr().err
    hil.raise_exceptions(True)
    assert hil.exceptions_raised() is True
    with pytest.raises(hil.HilError):
        call()


def test_schematic_model_switch():
    model = schematic_editor.model
    try:
        model.raise_exceptions(True)
        assert model.exceptions_raised() is True
        model.close_model()
        with pytest.raises(schematic_editor.SchematicError):
            model.compile()
        model.raise_exceptions(False)
        assert model.exceptions_raised() is False
        assert model.load("rc.tse") and model.compile()
        assert model.get_property_value("R1", "resistance") == 1000.0
    finally:
        model.raise_exceptions(False)


# ---------------------------------------------------------------------------
# Decorators


@pytest.fixture
def target():
    """A module with its own functions, a submodule, a class, a constant and an imported function."""
    module = types.ModuleType("fake_target")
    sub = types.ModuleType("fake_target.impl")
    exec("def deep(x):\n    '''Deep.'''\n    return x\n", sub.__dict__)
    exec("def own(a, b=2):\n    '''Own function.'''\n    return a + b\n"
         "def _private():\n    return 0\n"
         "class Thing(object):\n    pass\n"
         "LIMIT = 3\n", module.__dict__)
    module.impl = sub
    module.deep = sub.deep
    module.sqrt = math.sqrt
    module.dumps = __import__("json").dumps
    return module


def mark(func):
    def wrapper(*args, **kwargs):
        return ("marked", func(*args, **kwargs))
    wrapper.__wrapped__ = func
    return wrapper


@pytest.mark.parametrize("kwargs, wrapped", [
    ({}, {"own", "deep"}),
    ({"exclusion_list": ["own", "missing"]}, {"deep"}),
    ({"inclusion_list": ["own", "Thing", "LIMIT", "missing"]}, {"own", "Thing"}),
], ids=["all-own-functions", "exclusion", "inclusion"])
def test_decorate_module_public_attr_selects(target, kwargs, wrapped):
    before = dict(vars(target))
    decorators.decorate_module_public_attr(target, mark, **kwargs)
    changed = {name for name, value in vars(target).items() if value is not before.get(name)}
    assert changed == wrapped
    assert target.impl is before["impl"] and target.LIMIT == 3


def test_decorate_class_methods():
    class Api(object):
        def load(self, name):
            return name

        def raise_exceptions(self, flag):
            return flag

        def _hidden(self):
            return 1

    decorators.decorate_module_public_attr(Api, mark, exclusion_list=["raise_exceptions"])
    assert Api().load("x") == ("marked", "x")
    assert Api().raise_exceptions(True) is True and Api()._hidden() == 1


@pytest.fixture
def steps(monkeypatch):
    titles = []

    class Step(object):
        def __init__(self, title):
            titles.append(title)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(decorators.allure, "step", Step)
    return titles


def test_step_title_shows_arguments_and_aliases(steps):
    def set_level(name, value, window=None):
        """Sets a level."""
        return value

    wrapped = decorators.step_with_alias_decorator(set_level)
    signal = pd.Series([1.0], name="Vout")
    assert wrapped("Vin", AliasFloat(2.5, alias="nominal"), window=signal) == 2.5
    assert wrapped.__name__ == "set_level" and wrapped.__doc__ == "Sets a level."
    assert steps == ["set_level(name='Vin', value=nominal [2.50], window=Vout)"]


def test_step_title_of_a_method_leaves_self_out(steps):
    class Api(object):
        def compile(self, fast=False):
            return fast

    decorators.decorate_module_public_attr(Api, decorators.step_with_alias_decorator)
    assert Api().compile(True) is True
    assert steps == ["Api.compile(fast=True)"]


def test_step_title_of_a_compiled_function(steps):
    wrapped = decorators.step_with_alias_decorator(impl.find)
    index = pd.to_timedelta(np.arange(4), unit="s")
    signal = pd.Series([0.0, 0.0, 1.0, 1.0], index=index, name="V")
    wrapped(signal, "above", 0.5)
    assert steps[0].startswith("find(") and steps[0].endswith(")")
    assert all(part in steps[0] for part in ("V", "'above'", "0.5"))


@pytest.fixture
def attached():
    """(name, first bytes, type) of each attachment, as an Allure plugin that keeps them receives it."""
    found = []

    class Keeper(object):
        @allure_commons.hookimpl
        def attach_data(self, body, name, attachment_type, extension):
            found.append((name, body[:8], attachment_type))

    keeper = Keeper()
    allure_commons.plugin_manager.register(keeper)
    yield found
    allure_commons.plugin_manager.unregister(keeper)


def test_analysis_and_capture_figures_are_attached_as_png(sim, attached):
    png = b"\x89PNG\r\n\x1a\n"
    kind = decorators.allure.attachment_type.PNG
    frame = decorators.allure_plot_and_attach_capture_decorator(grab)(["Vin", "Vout"], 0.02, 1000)
    is_step = decorators.allure_plot_and_attach_analysis_decorator(impl.is_step)
    result = is_step(frame["Vin"], 0.0, 0.0, (0.0, 0.01))
    assert attached == [("Vin", png, kind), ("Vout", png, kind), (result.title, png, kind)]
