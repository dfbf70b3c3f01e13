"""Whitespace stripping of char input equals Python's str.strip() for every code point of the BMP that
can be encoded, through a char plan with trim_whitespace (the default)."""

import sys

from tests.test_validate import DECLINED, native_outcome

CHAR = {"type": "char", "allow_blank": True}


def test_strip_matches_python_for_every_bmp_code_point():
    mismatches = []
    for cp in range(1, 0x10000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        text = f"{c}{c}a{c}b{c}"
        result = native_outcome(CHAR, text)
        if result is DECLINED:
            continue
        if result != text.strip():
            mismatches.append(hex(cp))
    assert mismatches == []
    spaces = [cp for cp in range(sys.maxunicode + 1) if chr(cp).isspace()]
    assert len(spaces) == 29  # the set the native stripper knows


def test_whitespace_only_text_is_blank():
    assert native_outcome(CHAR, "\x1c\x1d\x1e\x1f \u2028\u3000") == ""
    assert native_outcome(CHAR, "\u200b") == "\u200b"
    assert native_outcome(CHAR, "\ufeffa\ufeff") == "\ufeffa\ufeff"
