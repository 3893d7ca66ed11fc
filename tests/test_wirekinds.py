import enum

import pytest

from korvane.messaging import wirekinds
from korvane.messaging.wirekinds import MsgType, build_msg_type

MEMBERS = [
    ("MSG_KORVANE", "_#krv"),
    ("MSG_GENERAL", "_#krv.general"),
    ("MSG_INFO", "_#krv.general.info"),
    ("MSG_WARNING", "_#krv.general.warning"),
    ("MSG_ERROR", "_#krv.general.error"),
    ("MSG_COMP", "_#krv.compiler"),
    ("MSG_COMP_STARTED", "_#krv.compiler.started"),
    ("MSG_COMP_FINISHED", "_#krv.compiler.finished"),
    ("MSG_COMP_FINISHED_SUCCESS", "_#krv.compiler.finished.successfully"),
    ("MSG_COMP_FINISHED_INTERRUPTED", "_#krv.compiler.finished.interrupted"),
    ("MSG_COMP_FINISHED_ERROR", "_#krv.compiler.finished.error"),
    ("MSG_COMP_INFO", "_#krv.compiler.info"),
    ("MSG_COMP_INFO_2", "_#krv.compiler.info_2"),
    ("MSG_COMP_WARNING", "_#krv.compiler.warning"),
    ("MSG_COMP_WARNING_2", "_#krv.compiler.warning_2"),
    ("MSG_COMP_ERROR", "_#krv.compiler.error"),
    ("MSG_TEST_IDE", "_#krv.test_ide"),
    ("MSG_TEST_IDE_COLLECTION", "_#krv.test_ide.collection_finish"),
    ("MSG_TEST_IDE_SELECTED", "_#krv.test_ide.selected_tests"),
    ("MSG_TEST_IDE_DESELECTED", "_#krv.test_ide.deselected_tests"),
    ("MSG_TEST_IDE_RUN_REPORT", "_#krv.test_ide.run_report"),
    ("MSG_TEST_IDE_RUN", "_#krv.test_ide.run"),
    ("MSG_TEST_IDE_TEARDOWN_FAILED", "_#krv.test_ide.teardown_failed"),
    ("MSG_TEST_IDE_CAPLOG", "_#krv.test_ide.cap_log"),
    ("MSG_EMUX", "_#krv.emux"),
    ("MSG_EMUX_STARTED", "_#krv.emux.started"),
    ("MSG_EMUX_CAPTURE_STARTED", "_#krv.emux.capture_started"),
    ("MSG_EMUX_CAPTURE_FINISHED", "_#krv.emux.capture_stopped"),
    ("MSG_EMUX_ANNOUNCEMENT", "_#krv.emux.announcement"),
    ("MSG_EMUX_ANNOUNCEMENT_PORTS", "_#krv.emux.announcement.ports"),
    ("MSG_LOG", "_#krv.logging"),
    ("MSG_LOG_OS_DATA", "_#krv.logging.os_data"),
    ("MSG_LOG_SW_VERSION", "_#krv.logging.sw_version"),
    ("MSG_LOG_SIM", "_#krv.logging.simulation"),
    ("MSG_LOG_SIM_START", "_#krv.logging.simulation.start"),
    ("MSG_LOG_SIM_STOP", "_#krv.logging.simulation.stop"),
    ("MSG_LOG_SIM_FLAGS", "_#krv.logging.simulation.flags"),
    ("MSG_LOG_SIM_DEVICE_INFO", "_#krv.logging.simulation.device_info"),
    ("MSG_LOG_COMP", "_#krv.logging.compilation"),
    ("MSG_LOG_COMP_START", "_#krv.logging.compilation.start"),
    ("MSG_LOG_COMP_STOP", "_#krv.logging.compilation.stop"),
    ("MSG_LOG_COMP_ERRORS", "_#krv.logging.compilation.errors"),
    ("MSG_LOG_COMP_WARNINGS", "_#krv.logging.compilation.warnings"),
    ("MSG_LOG_USAGE", "_#krv.logging.usage"),
    ("MSG_LOG_USAGE_START", "_#krv.logging.usage.start"),
    ("MSG_LOG_USAGE_STOP", "_#krv.logging.usage.stop"),
]


def test_module_names():
    public = sorted(name for name in vars(wirekinds) if not name.startswith("_"))
    assert public == ["Enum", "MSG_SEP", "MsgType", "build_msg_type", "unique"]
    assert wirekinds.Enum is enum.Enum and wirekinds.unique is enum.unique
    assert wirekinds.MSG_SEP == "."


def test_members_in_definition_order():
    assert [(m.name, m.value) for m in MsgType] == MEMBERS
    assert len(MsgType) == 46


def test_enumeration_class():
    assert MsgType.__bases__ == (enum.Enum,)
    assert MsgType.__doc__ == " Common types of messages. "
    assert MsgType.__module__ == "korvane.messaging.wirekinds" and MsgType.__qualname__ == "MsgType"
    assert all(isinstance(m.value, str) and type(m.value) is str for m in MsgType)
    # unique: no member is an alias of another
    assert len(MsgType.__members__) == 46


@pytest.mark.parametrize("member, value", [
    (MsgType.MSG_EMUX_CAPTURE_FINISHED, "_#krv.emux.capture_stopped"),
    (MsgType.MSG_COMP, "_#krv.compiler"),
    (MsgType.MSG_LOG_COMP, "_#krv.logging.compilation"),
    (MsgType.MSG_TEST_IDE_RUN, "_#krv.test_ide.run"),
], ids=["capture-stopped", "compiler", "compilation", "run"])
def test_member_by_value_and_not_equal_to_it(member, value):
    assert member.value == value
    assert MsgType(value) is member
    assert member != value


@pytest.mark.parametrize("args, kwargs, expected", [
    (("_#krv.general", "info"), {}, "_#krv.general.info"),
    ((), {"parent_msg_type": "_#krv.general", "msg_type_name": "info"}, "_#krv.general.info"),
    (("", "x"), {}, ".x"),
    (("a", ""), {}, "a."),
    (("a.b", "c.d"), {}, "a.b.c.d"),
], ids=["positional", "keywords", "empty-parent", "empty-word", "separators-kept"])
def test_build_msg_type(args, kwargs, expected):
    assert build_msg_type(*args, **kwargs) == expected


def test_build_msg_type_joins_the_general_info_member():
    assert build_msg_type(MsgType.MSG_GENERAL.value, "info") == MsgType.MSG_INFO.value


@pytest.mark.parametrize("args, kwargs", [
    ((1, "x"), {}),
    (("x", 2.5), {}),
    (("x",), {}),
    (("x", "y", "z"), {}),
    (("x",), {"parent_msg_type": "y"}),
    (("x", "y"), {"word": "z"}),
], ids=["number-parent", "number-word", "too-few", "too-many", "given-twice", "unknown-keyword"])
def test_build_msg_type_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        build_msg_type(*args, **kwargs)


def test_separator_is_read_at_every_call(monkeypatch):
    monkeypatch.setattr(wirekinds, "MSG_SEP", "/")
    assert build_msg_type("a", "b") == "a/b"
    assert MsgType.MSG_INFO.value == "_#krv.general.info"


def test_docstring():
    doc = build_msg_type.__doc__
    assert "Builds a new message type." in doc
    assert "parent_msg_type (str)" in doc and "msg_type_name (str)" in doc
