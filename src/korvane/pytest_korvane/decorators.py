"""Stand-in for the companion report-decorator module ``korvane.pytest_korvane.decorators``.

Wrappers that the pytest plugin puts around the HIL and test interfaces:

- plot-and-attach wrappers: call the function, draw what it returned with
  ``korvane.utils.plotting`` (or ``AnalysisResult.plot``) into a PNG and
  attach that to the current Allure step or test. While allure-pytest writes
  results (``--alluredir``), the attachment is recorded at once and the PNG is
  drawn by a small pool of worker processes while the tests go on (see
  ``korvane.pytest_korvane.figure_pool``); otherwise it is drawn in the test's own process, one
  figure at a time, and only when an Allure plugin keeps the bytes (see
  ``_bytes_received``);
- ``step_with_alias_decorator``: record each call as an Allure step titled by
  the function and its arguments, values that carry an alias shown with it;
- ``decorate_module_public_attr``: apply a decorator, in place, to the public
  functions of a module or class.
"""

import functools
import inspect
import io
import sys
import threading
import types
import warnings

import allure
import allure_commons
import matplotlib
import pandas as pd

from korvane.utils import plotting
from korvane.pytest_korvane.figure_pool import (  # noqa: F401  (the pool's names, as they were here)
    _FigurePool, _Job, _pool_size, _settle_ended, _settle_pending, _withdraw_written, close_figure_pool)

_PNG = allure.attachment_type.PNG


# ---------------------------------------------------------------------------
# Figures: what each wrapper draws, by kind. The same functions run in the
# test's process (no results to write) and in the pool's workers, so both
# give the same PNGs. Each returns the PNGs as a list of buffers.

def _draw_capture(frame):
    return plotting.capture_plot(frame, dest="memory")


def _draw_frequency_content(content):
    buffer = io.BytesIO()
    plotting.harmonic_plot(content, output=buffer)
    return [buffer]


def _draw_grid_change(frame):
    return [plotting.df_plot([frame], dest="memory")]


def _draw_stepinfo(record):
    return [plotting.stepinfo_plot(record, dest="memory")]


def _draw_analysis(result):
    buffer = io.BytesIO()
    result.plot(buffer=buffer)
    return [buffer]


_DRAW = {
    "capture": _draw_capture,
    "frequency content": _draw_frequency_content,
    "grid change": _draw_grid_change,
    "stepinfo": _draw_stepinfo,
    "analysis": _draw_analysis,
}


# pyplot's current figure and its list of figures are one state per process,
# not per thread: figures requested by several test threads at once drew onto
# each other's axes or closed each other's figures. Reentrant, so that a
# drawing that somehow asks for another one does not deadlock.
_drawing = threading.RLock()


def _draw(kind, subject):
    """The PNGs of `subject` drawn as figures of `kind`, as a list of buffers.

    Each drawing starts on a new figure of the default size and closes every
    figure it made, so that a PNG does not depend on what was drawn before
    it in the process (the size of a figure that df_plot made, layout
    settings that tight_layout left on a reused figure), nor disturbs the
    figure the caller had current. Drawings in one process run one at a time.
    """
    import matplotlib.pyplot as plt
    with _drawing:
        before = set(plt.get_fignums())
        plt.figure()
        try:
            return _DRAW[kind](subject)
        finally:
            for number in set(plt.get_fignums()) - before:
                plt.close(number)


def _bytes_received(besides=()):
    """Whether a plugin registered with Allure, other than those in `besides`, would keep
    the bytes of an attached PNG.

    Every implementation of Allure's `attach_data` hook counts (allure-pytest's
    listener writing results, a user's own plugin), except that of korvane's
    console step echo (`korvane.allure_realtime.listener`), which only logs
    the attachment's name. A subclass of the echo that implements the hook
    anew counts as well.
    """
    echo = sys.modules.get("korvane.allure_realtime.listener")
    names_only = getattr(getattr(echo, "AllurePytestLoggerListener", None), "attach_data", None)
    for hook in allure_commons.plugin_manager.hook.attach_data.get_hookimpls():
        if any(hook.plugin is plugin for plugin in besides):
            continue
        if names_only is None or getattr(hook.function, "__func__", None) is not names_only:
            return True
    return False


def _announce(names, leave_out=()):
    """Tell the Allure plugins but `leave_out` of the PNG attachments `names`, without their bytes."""
    announce = allure_commons.plugin_manager.subset_hook_caller("attach_data", remove_plugins=leave_out)
    for name in names:
        announce(body=b"", name=str(name), attachment_type=_PNG, extension=None)


def _attach_figures(kind, subject, names):
    """Draw `subject` as figures of `kind` and attach them as PNGs under `names`.

    While Allure results are written, a figure that cannot be drawn is left
    out with a warning, wherever it was drawn; otherwise its error reaches
    the caller. When no Allure plugin would keep the PNG, nothing is drawn:
    the plugins (the console step echo) hear of the attachment all the same.
    """
    __tracebackhide__ = True
    pool = _FigurePool.for_current_results()
    if pool is None:
        if not _bytes_received():
            _announce(names)
            return
        buffers = _draw(kind, subject)
    elif pool.submit(kind, subject, names):
        return
    else:
        try:
            buffers = _draw(kind, subject)
        except Exception as error:
            _warn_undrawn(names, error)
            return
    for buffer, name in zip(buffers, names):
        allure.attach(buffer.getvalue(), name=str(name), attachment_type=_PNG)


def _undrawn_text(names, reason):
    """The line that says that the figures `names` are left out of the report; `reason` is an exception or a
    text."""
    if isinstance(reason, BaseException):
        reason = "{}: {}".format(type(reason).__name__, reason)
    names = [repr(str(name)) for name in names]
    text = ("the report figure {} could not be drawn ({}); it is left out of the report" if len(names) == 1
            else "the report figures {} could not be drawn ({}); they are left out of the report")
    return text.format(", ".join(names), reason)


def _warn_undrawn(names, reason, said=None):
    """Say that the figures `names` are left out of the report: into the list `said`, or as a warning."""
    text = _undrawn_text(names, reason)
    if said is not None:
        said.append(text)
    else:
        warnings.warn(text[0].upper() + text[1:] + ".", RuntimeWarning, stacklevel=3)


def allure_plot_and_attach_capture_decorator(func):
    """Attach one figure per captured channel to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        if isinstance(result, pd.DataFrame):
            if result.columns.is_unique:
                # One job per channel, so that the workers share a capture's figures.
                for position, name in enumerate(result.columns):
                    _attach_figures("capture", result.iloc[:, [position]], [name])
            else:
                _attach_figures("capture", result, list(result))
        return result
    return wrapper


def allure_plot_and_attach_fft_decorator(func):
    """Attach the figure of a frequency content to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        _attach_figures("frequency content", result, ["Frequency Content"])
        return result
    return wrapper


def plot_and_attach_grid_changes(func):
    """Attach the phase voltages around a grid change to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        if hasattr(result, "preview"):
            _attach_figures("grid change", result.preview(), ["Grid change"])
        return result
    return wrapper


def plot_and_attach_stepinfo(func):
    """Attach the step-response figure of a StepInfo record to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        _attach_figures("stepinfo", result, ["signal_stepinfo"])
        return result
    return wrapper


def allure_plot_and_attach_analysis_decorator(func):
    """Attach the figure of an analysis result to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        _attach_figures("analysis", result, [result.title])
        return result
    return wrapper


# ---------------------------------------------------------------------------
# Drawing off the test's path
#
# A figure costs 100-200 ms of drawing (matplotlib lays it out for
# tight_layout, again for the tight bounding box of savefig, then renders
# it), against about a millisecond for the judgement it shows. While
# allure-pytest writes results, the wrappers record the attachment on the
# current step at once, under the file name allure-pytest would give it, and
# a worker process draws the PNG and writes it to that file while the tests
# go on. Every PNG is written before the last test of the process ends (the
# results of a pytest-xdist worker before that worker finishes), and so
# before the report is generated.
#
_PLAIN_TYPES = frozenset((str, int, float, bool, type(None)))


def _value_text(value):
    if type(value) in _PLAIN_TYPES:
        return repr(value)
    if hasattr(value, "alias"):
        return str(value)
    if isinstance(value, pd.Series):
        return str(value.name)
    if isinstance(value, pd.DataFrame):
        return "DataFrame({})".format(", ".join(map(str, value.columns)))
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _parameter_names(func):
    try:
        parameters = list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return (), False
    names = tuple(p.name for p in parameters
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD))
    return names, bool(names) and names[0] == "self"


def step_with_alias_decorator(func):
    """Record each call of `func` as an Allure step "name(arguments)"."""
    names, method = _parameter_names(func)
    label = (func.__qualname__.split(".<locals>.")[-1] if method else func.__name__) + "("
    prefixes = tuple(name + "=" for name in (names[1:] if method else names))
    step = allure.step
    text = _value_text

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        shown = args[1:] if method else args
        parts = [prefix + text(value) for prefix, value in zip(prefixes, shown)]
        if len(shown) > len(prefixes):
            parts += [text(value) for value in shown[len(prefixes):]]
        if kwargs:
            parts += [key + "=" + text(value) for key, value in kwargs.items()]
        with step(label + ", ".join(parts) + ")"):
            return func(*args, **kwargs)
    return wrapper


def _defined_in(value, target):
    if isinstance(target, type):
        return True
    module = getattr(value, "__module__", None)
    return isinstance(module, str) and (module == target.__name__
                                        or module.startswith(target.__name__ + "."))


def decorate_module_public_attr(target, decorator, inclusion_list=None, exclusion_list=None):
    """Replace public functions of `target` (a module or class) by `decorator` applied to them.

    Without a list: every public function defined in the target (a module's
    own functions and those of its submodules it exposes; a class's own
    methods), never submodules, classes or other values. `inclusion_list`:
    only the listed names, whatever they are, as long as they are callable;
    `exclusion_list`: all but those. Listed names the target lacks are
    ignored.
    """
    namespace = vars(target)
    if inclusion_list is not None:
        names = [n for n in inclusion_list if n in namespace and callable(getattr(target, n))]
    else:
        excluded = set(exclusion_list or ())
        names = []
        for name, value in list(namespace.items()):
            if name.startswith("_") or name in excluded:
                continue
            if isinstance(value, (staticmethod, classmethod)):
                continue
            if isinstance(value, (type, types.ModuleType)) or not callable(value):
                continue
            if _defined_in(value, target):
                names.append(name)
    for name in names:
        setattr(target, name, decorator(getattr(target, name)))
