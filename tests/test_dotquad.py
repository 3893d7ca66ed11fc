
import pytest

import korvane.utilities.dotquad as dotquad_module
from korvane.utilities.dotquad import is_dotquad_valid


def test_docstrings_and_annotations():
    assert "IP address" in dotquad_module.__doc__
    assert is_dotquad_valid.__annotations__ == {"dotquad": "str", "return": "bool"}
    assert "Validates an IP address" in is_dotquad_valid.__doc__


ARABIC_INDIC = "".join(chr(0x660 + int(c)) if c.isdigit() else c for c in "192.0.2.1")
DEVANAGARI_HIGH = "".join(chr(0x966 + int(c)) if c.isdigit() else c for c in "300.0.2.1")

CASES = [
    ("192.0.2.1", True), ("0.0.0.0", True), ("255.255.255.255", True), ("01.002.003.004", True),
    ("1.2.3.4\n", True), (ARABIC_INDIC, True),
    ("256.0.0.1", False), ("999.999.999.999", False), ("1.2.3.256", False), (DEVANAGARI_HIGH, False),
    (None, False), ("", False),
    ("1.2.3", None), ("1.2.3.4.5", None), ("1.2.3.4.", None), ("1.2.3.1234", None), ("a.b.c.d", None),
    (" 1.2.3.4", None), ("1.2.3.4 ", None), ("1.2\n.3.4", None), ("1.2.3.4\n\n", None),
    ("\n1.2.3.4", None), ("1.2.3.4.5.6.7.8.9", None), ("１.2.3.4x", None), ("1.2.3.²", None),
]


@pytest.mark.parametrize("text, expected", CASES, ids=repr)
def test_verdicts(text, expected):
    assert is_dotquad_valid(text) is expected
    assert is_dotquad_valid(dotquad=text) is expected


def test_verdicts_agree_with_the_pattern_rule():
    import re

    def rule(text):
        match = re.match(r"^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$", text)
        if not match:
            return match
        return all(0 <= n < 256 for n in map(int, text.split(".")))

    for text, _ in CASES:
        if text:
            assert is_dotquad_valid(text) is rule(text), text


class Text(str):
    pass


@pytest.mark.parametrize("value, type_name", [
    (["1.2.3.4"], "list"), (1234, "int"), (b"1.2.3.4", "bytes"), (Text("1.2.3.4"), "Text"),
], ids=["list", "int", "bytes", "str-subclass"])
def test_other_types_are_refused(value, type_name):
    with pytest.raises(TypeError) as info:
        is_dotquad_valid(value)
    assert str(info.value) == (
        f"Argument 'dotquad' has incorrect type (expected str, got {type_name})")


def test_wrong_calls():
    with pytest.raises(TypeError):
        is_dotquad_valid()
    with pytest.raises(TypeError):
        is_dotquad_valid("1.2.3.4", "x")
