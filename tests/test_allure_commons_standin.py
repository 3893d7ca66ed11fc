"""The companion stand-in's Allure helpers: steps and the log-capture context."""

import logging

import allure_commons
import pytest

import korvane.allure_commons as helpers


class Recorder(object):
    def __init__(self):
        self.events = []

    @allure_commons.hookimpl
    def start_step(self, uuid, title, params):
        self.events.append(("start", title))

    @allure_commons.hookimpl
    def stop_step(self, uuid, exc_type, exc_val, exc_tb):
        self.events.append(("stop", exc_type))

    @allure_commons.hookimpl
    def attach_data(self, body, name, attachment_type, extension):
        self.events.append(("attach", name, body))


@pytest.fixture
def recorder():
    plugin = Recorder()
    allure_commons.plugin_manager.register(plugin)
    yield plugin
    allure_commons.plugin_manager.unregister(plugin)


def test_step_as_context_and_decorator(recorder):
    with helpers.step("context"):
        pass

    @helpers.step("decorated {0}")
    def act(x):
        return x * 2

    assert act(4) == 8
    helpers.empty_step("nothing inside")
    assert recorder.events == [("start", "context"), ("stop", None), ("start", "decorated 4"), ("stop", None),
                               ("start", "nothing inside"), ("stop", None)]


def test_catch_logs_is_reenterable(recorder):
    catch = helpers.AllureCatchLogs()
    log = logging.getLogger("korvane.test.catch")
    for phase in ("setup", "call"):
        with catch as entered:
            assert entered is catch
            log.warning("during %s", phase)
        log.warning("outside")
    with catch:
        pass   # nothing captured, nothing attached
    attachments = [event for event in recorder.events if event[0] == "attach"]
    assert [name for _, name, _ in attachments] == ["Log", "Log"]
    assert "during setup" in attachments[0][2] and "during call" not in attachments[0][2]
    assert "during call" in attachments[1][2] and "outside" not in attachments[1][2]
    assert not [h for h in logging.getLogger().handlers if type(h).__name__ == "_RecordList"]


def test_catch_logs_never_suppresses():
    with pytest.raises(KeyError):
        with helpers.AllureCatchLogs():
            raise KeyError("k")


def test_stepecho_attribute():
    from korvane.allure_commons import stepecho
    assert helpers.stepecho is stepecho
