"""Stand-in for the companion report-decorator module ``korvane.pytest_korvane.decorators``.

Wrappers that the pytest plugin puts around the HIL and test interfaces:

- plot-and-attach wrappers: call the function, draw what it returned with
  ``korvane.utils.plotting`` (or ``AnalysisResult.plot``) into an in-memory
  PNG and attach that to the current Allure test;
- ``step_with_alias_decorator``: record each call as an Allure step titled by
  the function and its arguments, values that carry an alias shown with it;
- ``decorate_module_public_attr``: apply a decorator, in place, to the public
  functions of a module or class.
"""

import functools
import inspect
import io
import types

import allure
import pandas as pd

from korvane.utils import plotting

_PNG = allure.attachment_type.PNG


def _attach_png(buffer, name):
    allure.attach(buffer.getvalue(), name=str(name), attachment_type=_PNG)


def allure_plot_and_attach_capture_decorator(func):
    """Attach one figure per captured channel to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        if isinstance(result, pd.DataFrame):
            for buffer in plotting.capture_plot(result, dest="memory"):
                _attach_png(buffer, buffer.name)
        return result
    return wrapper


def allure_plot_and_attach_fft_decorator(func):
    """Attach the figure of a frequency content to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        buffer = io.BytesIO()
        plotting.harmonic_plot(result, output=buffer)
        _attach_png(buffer, buffer.name)
        return result
    return wrapper


def plot_and_attach_grid_changes(func):
    """Attach the phase voltages around a grid change to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        if hasattr(result, "preview"):
            buffer = plotting.df_plot([result.preview()], dest="memory")
            _attach_png(buffer, "Grid change")
        return result
    return wrapper


def plot_and_attach_stepinfo(func):
    """Attach the step-response figure of a StepInfo record to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        buffer = plotting.stepinfo_plot(result, dest="memory")
        _attach_png(buffer, buffer.name)
        return result
    return wrapper


def allure_plot_and_attach_analysis_decorator(func):
    """Attach the figure of an analysis result to the Allure test."""
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        __tracebackhide__ = True
        result = func(*args, **kwargs)
        buffer = io.BytesIO()
        result.plot(buffer=buffer)
        _attach_png(buffer, result.title)
        return result
    return wrapper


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
