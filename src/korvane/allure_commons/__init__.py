"""Stand-in for the companion package ``korvane.allure_commons``.

Simulates the Allure helpers of the HIL platform that korvane relies on:

* ``step(title)`` and ``empty_step(title)``: Allure report steps;
* ``AllureCatchLogs``: a context that captures the log records of one test
  phase and attaches them to the Allure report;
* ``stepecho``: the compiled step echo module of this package.
"""

import logging

import allure

from . import stepecho


def step(title):
    """An Allure step titled ``title``, as ``allure.step`` makes it.

    Works as a context manager (``with step("Open"):``) and as a decorator;
    given a function instead of a title, it decorates that function with a
    step named after it.
    """
    return allure.step(title)


def empty_step(title):
    """Record an Allure step titled ``title`` that has no body."""
    with allure.step(title):
        pass


class _RecordList(logging.Handler):
    """Keeps the records it is handed."""

    def __init__(self):
        logging.Handler.__init__(self)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class AllureCatchLogs(object):
    """Captures the log records that reach the root logger while entered.

    On leaving, the records captured since entering are attached to the
    Allure report as one text attachment named "Log" (nothing is attached
    when there were none). The context can be entered again after it has been
    left; each entry starts an empty capture. Exceptions are never suppressed.
    """

    attachment_name = "Log"
    formatter = logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s")

    def __init__(self):
        self._handler = None

    def __enter__(self):
        self._handler = _RecordList()
        logging.getLogger().addHandler(self._handler)
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        handler, self._handler = self._handler, None
        logging.getLogger().removeHandler(handler)
        if handler is not None and handler.records:
            text = "\n".join(self.formatter.format(record) for record in handler.records)
            allure.attach(text, self.attachment_name, attachment_type=allure.attachment_type.TEXT)
        return False
