"""Each compiled module binds its names in the order its Python form would.

A module written in Python binds its imports and definitions one statement at
a time, so `vars(module)` lists them in that order; code that walks a module's
namespace (documentation tools, `from module import *` checks, the stub
generator) sees the compiled module exactly so. A new module gets one row.
"""

import builtins
import datetime
import functools
import importlib
import importlib.machinery
import io
import os
import subprocess
import sys
import typing
import uuid

import allure_commons
import future.standard_library
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import peakutils
import psutil
import pytest

import korvane.allure_commons
import korvane.test.transformations
import korvane.utils
from korvane.types.alias import AliasTuple, HasAlias
from korvane.types.durspan import Durspan
from korvane.utilities.abstract import Identifiable, Nameable
from test_signatures import COMPILED

# module, the names it binds in order (dunder names aside), the names that
# must be the very objects given, and the names bound on their first read
# (declared in the order but absent from the namespace until then).
MODULES = [
    ("korvane.utilities.abstract",
     ["uuid", "Singleton", "CoreIdType", "Identifiable", "Parentable", "Nameable"],
     {"uuid": uuid, "CoreIdType": str}, ()),
    ("korvane.types.alias",
     ["python_2_unicode_compatible", "super", "str", "standard_library", "with_metaclass",
      "abc", "logging", "PY2", "sizeof_fmt", "HasAlias", "AliasFloat", "AliasTuple"],
     {"super": builtins.super, "str": builtins.str, "PY2": False}, ()),
    ("korvane.utilities.bits",
     ["test_bit", "set_bit", "clear_bit", "toggle_bit", "split_int64", "split_int", "split_bits"],
     {}, ()),
    ("korvane.utilities.collections", ["update_ordered_dict_key"], {}, ()),
    ("korvane.utilities.dotquad", ["is_dotquad_valid"], {}, ()),
    ("korvane.types.durspan",
     ["standard_library", "HasAlias", "warnings", "pandas", "new_td_repr", "accept_castable",
      "_coerce_scalar_to_timedelta_type", "is_integer", "is_float", "is_timedelta64_dtype",
      "_maybe_cast_slice_bound", "patch_pandas", "Durspan", "to_durspan"],
     {"HasAlias": HasAlias, "pandas": pd}, ()),
    ("korvane.utilities.environment",
     ["contextlib", "os", "platform", "socket", "sys", "psutil", "get_os", "get_host_data",
      "except_hook", "modify_env"],
     {"psutil": psutil}, ()),
    ("korvane.utilities.func",
     ["fn", "identity", "compose", "for_each", "get_calling_func_name"],
     {"fn": functools}, ()),
    ("korvane.utilities.loggers",
     ["io", "sys", "datetime", "PREFIX_WITH_SW_VER", "PREFIX", "_Logger", "StdOutLogger",
      "StdErrorLogger", "UnbufferedStreamWrapper"],
     {"io": io, "datetime": datetime}, ()),
    ("korvane.utilities.loops",
     ["Sequence", "TypeVar", "T", "is_last_element"],
     {"Sequence": typing.Sequence, "TypeVar": typing.TypeVar}, ()),
    ("korvane.types.phasors",
     ["_super", "standard_library", "np", "aliasmod", "generic_op", "transformations", "Phasor",
      "Phasors3ph"],
     {"_super": builtins.super, "np": np, "transformations": korvane.test.transformations}, ()),
    # peakutils is declared between os and np but bound on its first read.
    ("korvane.utils.plotting",
     ["str", "dict", "standard_library", "plt", "warnings", "io", "time", "os", "peakutils", "np",
      "pd", "td", "PY2", "df_plot", "stepinfo_plot", "capture_plot", "harmonic_plot", "td_labels",
      "plot_phasors"],
     {"str": builtins.str, "dict": builtins.dict, "standard_library": future.standard_library,
      "plt": plt, "td": Durspan, "PY2": korvane.utils.PY2, "peakutils": peakutils},
     ("peakutils",)),
    ("korvane.test.ranges",
     ["standard_library", "td", "AliasTuple", "around", "before", "after"],
     {"td": Durspan, "AliasTuple": AliasTuple}, ()),
    ("korvane.utilities.singleton",
     ["instances", "register_instance", "unregister_instance", "singleton"], {}, ()),
    ("korvane.utilities.task",
     ["Nameable", "Identifiable", "Task"],
     {"Nameable": Nameable, "Identifiable": Identifiable}, ()),
    # The imports first, then the definitions in the order of the source.
    ("korvane.test.signals.impl",
     ["zip", "str", "next", "standard_library", "pd", "durspan", "td", "korvane",
      "check_if_internal_capture", "utils", "plotting", "plt", "textwrap", "collections",
      "itertools", "inspect", "np", "logging", "attr", "warnings", "logger",
      "_float", "_get_func_with_args_str", "_calc_transition_region", "AnalysisResult", "assert_analysis",
      "find", "find_all_slow", "find_all", "find_edges", "is_constant", "is_first_order", "is_step", "is_ramp",
      "follows_reference", "_follows_reference", "assert_is_step", "assert_is_constant",
      "assert_is_first_order", "assert_follows_reference", "assert_is_ramp", "StepInfo", "stepinfo"],
     {}, ()),
    ("korvane.allure_realtime.listener",
     ["standard_library", "pytest", "allure_commons", "AllureCatchLogs", "stepecho",
      "AllurePytestLoggerListener"],
     {"standard_library": future.standard_library, "pytest": pytest, "allure_commons": allure_commons,
      "AllureCatchLogs": korvane.allure_commons.AllureCatchLogs, "stepecho": korvane.allure_commons.stepecho},
     ()),
]


@pytest.mark.parametrize("name, order, same, on_first_read", MODULES, ids=[row[0] for row in MODULES])
def test_module_is_compiled_and_binds_its_names_in_load_order(name, order, same, on_first_read):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    bound = [n for n in vars(module) if not n.startswith("__") and n not in on_first_read]
    assert bound == [n for n in order if n not in on_first_read]
    for lazy in on_first_read:
        assert lazy in dir(module)
        getattr(module, lazy)
        assert lazy in vars(module)
    for attribute, expected in same.items():
        assert getattr(module, attribute) is expected, attribute
        assert vars(module)[attribute] is expected, attribute


# A module imported again after it left sys.modules is a new module whose
# namespace is a copy of the first one's: a name declared for the first read
# must still read (the same object, every time) from both modules.
LAZY_NAMES = [
    ("korvane.pytest_korvane.plugin", "plt", "matplotlib.pyplot", ""),
    ("korvane.pytest_korvane.plugin", "decorators", "korvane.pytest_korvane.decorators", ""),
    ("korvane.pytest_korvane.plugin", "step", "korvane.allure_commons", "step"),
    ("korvane.pytest_korvane.plugin", "empty_step", "korvane.allure_commons", "empty_step"),
    ("korvane.pytest_korvane.deskfeed", "zmq", "zmq", ""),
    ("korvane.utils.plotting", "peakutils", "peakutils", ""),
]

_REIMPORTED = """
import importlib, sys
module_name, name, source, attribute, order = sys.argv[1:]
first = importlib.import_module(module_name)
del sys.modules[module_name]
again = importlib.import_module(module_name)
assert again is not first
expected = importlib.import_module(source)
if attribute:
    expected = getattr(expected, attribute)
modules = [again, again, first, first] if order == "new-first" else [first, first, again, again]
print([getattr(module, name) is expected for module in modules], name in vars(again), name in vars(first))
"""


@pytest.mark.parametrize("order", ["new-first", "old-first"])
@pytest.mark.parametrize("module_name, name, source, attribute", LAZY_NAMES,
                         ids=[f"{row[0]}.{row[1]}" for row in LAZY_NAMES])
def test_names_bound_on_first_read_read_after_the_module_is_imported_again(
        module_name, name, source, attribute, order):
    run = subprocess.run([sys.executable, "-c", _REIMPORTED, module_name, name, source, attribute, order],
                         capture_output=True, text=True, timeout=120, env={**os.environ, "MPLBACKEND": "agg"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[0] == "[True, True, True, True] True True"


# Ctrl+C while a module loads: the first import that its load makes of a
# module not yet loaded is interrupted, as a key pressed then would be.
_INTERRUPTED_LOAD = """
import importlib, sys
target = sys.argv[1]

class Interrupting(object):
    armed = False

    def find_spec(self, name, path=None, module=None):
        if name == target:
            Interrupting.armed = True
        elif Interrupting.armed:
            raise KeyboardInterrupt
        return None

sys.meta_path.insert(0, Interrupting())
try:
    importlib.import_module(target)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("loaded")
"""


@pytest.mark.parametrize("name", COMPILED)
def test_ctrl_c_while_a_module_loads_is_a_keyboard_interrupt(name):
    """pybind11 would turn the KeyboardInterrupt into ImportError("initialization failed"), which
    pytest reports as an internal error instead of an interrupted run."""
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED_LOAD, name], capture_output=True, text=True,
                         timeout=120, env={**os.environ, "MPLBACKEND": "agg"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() in ("KeyboardInterrupt", "loaded")
