"""Reply cleaning and decoding of the synthesis reply parser."""

from __future__ import annotations

import json
import logging
import random
import re
import sys
import types

import pytest

from quorle.review import plyfold

F = "`" * 3  # the code-fence marker
LOGGER = "quorle.review.plyfold"


@pytest.fixture
def cleaned(monkeypatch):
    """The text the parser hands to the decoder, seen through a stand-in `json`."""
    stand_in = types.SimpleNamespace(loads=lambda text: [text], JSONDecodeError=json.JSONDecodeError)
    monkeypatch.setattr(plyfold, "json", stand_in)
    return lambda raw: plyfold._parse_synthesis_response(raw)[0]


def parser_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


# --- fences and line ends -------------------------------------------------------


@pytest.mark.parametrize(
    ("raw", "text"),
    [
        pytest.param(f'  {F}json\n[{{"a": 1}}]\n{F}\nThat is all.\n', '[{"a": 1}]', id="tagged-fence-prose-after"),
        pytest.param(f"{F}\n[1,\n 2]", "[1,\n 2]", id="never-closed"),
        pytest.param(f"{F}json [9]\n[1]\n{F}", "[1]", id="json-on-opening-line-lost"),
        pytest.param(f"Here:\n{F}json\n[1]\n{F}", f"Here:\n{F}json\n[1]\n{F}", id="text-before-fence"),
        pytest.param(f"{F}\n[1]{F}", f"[1]{F}", id="close-on-json-line"),
        pytest.param(f"{F}\n[1]\n \t{F}  \n[2]", "[1]", id="close-with-blanks"),
        pytest.param(f"{F}\n[1]\n{F}`\n[2]", f"[1]\n{F}`\n[2]", id="four-backticks-not-close"),
        pytest.param(f"{F}\n[1]\n{F} end\n[2]", f"[1]\n{F} end\n[2]", id="fence-with-text-not-close"),
        pytest.param(f"{F}[1]{F}", "", id="one-line"),
        pytest.param(f"{F}\n[1]\n{F}\n{F}\n[2]", "[1]", id="first-close-wins"),
        pytest.param(f"{F}json\r\n[1,\r\n2]\r\n{F}\r\n", "[1,\n2]", id="crlf-fenced"),
        pytest.param("[1,\r\n2]\r\n", "[1,\r\n2]", id="crlf-unfenced"),
        pytest.param(f"{F}\n\n  [1]  \n\n{F}", "[1]", id="inner-stripped"),
        pytest.param("\u2028 [1] \u3000", "[1]", id="unicode-blanks-stripped"),
    ],
)
def test_fence_removal(cleaned, raw, text):
    assert cleaned(raw) == text


@pytest.mark.parametrize("boundary", ["\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"])
def test_every_host_line_boundary_splits_a_fenced_reply(cleaned, boundary):
    assert cleaned(f"{F}json{boundary}[1,{boundary}2]{boundary}{F}{boundary}junk") == "[1,\n2]"


@pytest.mark.parametrize("separator", ["\x85", "\u2028", "\u2029"])
def test_odd_separator_inside_a_string_breaks_only_a_fenced_reply(capture_logs, separator):
    body = f'["a{separator}b"]'
    assert plyfold._parse_synthesis_response(body) == [f"a{separator}b"]
    assert plyfold._parse_synthesis_response(f"{F}\n{body}\n{F}") == []
    assert [r.getMessage() for r in parser_records(capture_logs)] == ["_parse_synthesis_response: JSON decode failed"]


# --- trailing commas ------------------------------------------------------------


@pytest.mark.parametrize(
    ("raw", "text"),
    [
        pytest.param('[{"a": [1, 2,],}, {"b": {"c": 3, },},\n]', '[{"a": [1, 2]}, {"b": {"c": 3}}]', id="nested"),
        pytest.param("[1,\r\n\t \u3000\u2028\x1c]", "[1]", id="any-whitespace-between"),
        pytest.param("[1,,]", "[1,]", id="two-commas-second-goes"),
        pytest.param("[1, ,]", "[1, ]", id="two-commas-apart"),
        pytest.param("[1, 2]", "[1, 2]", id="inner-commas-kept"),
        pytest.param("a, b,", "a, b,", id="comma-at-end-kept"),
        pytest.param('{"s": "{\\"a\\": 1,}", "t": "[1, 2,]",}', '{"s": "{\\"a\\": 1,}", "t": "[1, 2,]"}',
                     id="inside-strings-kept"),
        pytest.param('["a,]", "b\\\\",]', '["a,]", "b\\\\"]', id="escaped-backslash-ends-string"),
        pytest.param('["a\\",]",]', '["a\\",]"]', id="escaped-quote-stays-in-string"),
        pytest.param('["a,]', '["a,]', id="unterminated-string"),
    ],
)
def test_trailing_comma_repair(cleaned, raw, text):
    assert cleaned(raw) == text


def test_repair_keeps_quoted_code_in_decoded_values():
    reply = '[{"file": "a.py", "line": 3, "issue": "x", "suggestion": "use {\\"a\\": 1,} or [1, 2,]",},]'
    assert plyfold._parse_synthesis_response(reply) == [
        {"file": "a.py", "line": 3, "issue": "x", "suggestion": 'use {"a": 1,} or [1, 2,]'}
    ]


def test_repair_matches_the_whitespace_class_of_the_host_regex(cleaned):
    # Outside strings the repair is the regex ",\s*([}\]])"; every code point is tried as the gap.
    chars = [chr(c) for c in range(0x110000) if chr(c) != '"']
    text = "".join(f",{c}]" for c in chars)
    assert cleaned(text) == re.sub(r",\s*([}\]])", r"\1", text)


def test_repair_matches_the_host_regex_on_quote_free_text(cleaned):
    rng = random.Random(7)
    alphabet = [",", ",", "]", "}", "[", " ", "\n", "\u3000", "\x85", "a", "1", "\\", "é", "\U0001f600"]
    for _ in range(400):
        text = "[" + "".join(rng.choice(alphabet) for _ in range(rng.randrange(30))) + "]"
        assert cleaned(text) == re.sub(r",\s*([}\]])", r"\1", text), text


@pytest.mark.parametrize("raw", ["[1,\u3000]", "[1,\U0001f600]", "é,\u2028}"])
def test_repaired_text_is_an_ordinary_string(cleaned, raw):
    # Dropping the only wide character must still give a text equal to its narrow spelling.
    assert cleaned(raw) == re.sub(r",\s*([}\]])", r"\1", raw)


# --- decoding --------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw",
    ["", "  \n\t ", "Sure! Here you go.", "[1] and more", f"Result:\n{F}json\n[1]\n{F}", f"{F}[1]{F}", "[1,,]"],
)
def test_undecodable_reply_logs_the_decode_error(capture_logs, raw):
    assert plyfold._parse_synthesis_response(raw) == []
    (record,) = parser_records(capture_logs)
    assert (record.levelno, record.msg, record.args) == (
        logging.ERROR,
        "_parse_synthesis_response: JSON decode failed",
        (),
    )
    assert record.exc_info[0] is json.JSONDecodeError


@pytest.mark.parametrize(
    ("raw", "type_name"),
    [('{"a": 1}', "dict"), ("null", "NoneType"), ('"x"', "str"), ("3", "int"), ("NaN", "float"), ("true", "bool")],
)
def test_non_array_reply_is_logged_by_type(capture_logs, raw, type_name):
    assert plyfold._parse_synthesis_response(raw=raw) == []
    (record,) = parser_records(capture_logs)
    assert (record.levelno, record.msg, record.args, record.exc_info) == (
        logging.ERROR,
        f"_parse_synthesis_response: expected list, got {type_name}",
        (),
        None,
    )


@pytest.mark.parametrize(("raw", "data"), [("[]", []), ("[3, 1.5, -Infinity, 2]", [3, 1.5, float("-inf"), 2])])
def test_array_reply_is_returned_as_decoded(capture_logs, raw, data):
    assert plyfold._parse_synthesis_response(raw) == data
    assert parser_records(capture_logs) == []


def test_decoded_list_itself_is_returned(monkeypatch):
    class Entries(list):
        pass

    decoded = Entries([1])
    monkeypatch.setattr(plyfold, "json", types.SimpleNamespace(loads=lambda text: decoded, JSONDecodeError=ValueError))
    assert plyfold._parse_synthesis_response("anything") is decoded


def test_decode_error_class_and_logger_are_read_at_call_time(monkeypatch):
    class Refused(Exception):
        pass

    def loads(text):
        raise Refused(text)

    seen = []
    monkeypatch.setattr(plyfold, "json", types.SimpleNamespace(loads=loads, JSONDecodeError=Refused))
    logger = types.SimpleNamespace(exception=lambda *args: seen.append((args, sys.exception())))
    monkeypatch.setattr(plyfold, "_log", logger)
    assert plyfold._parse_synthesis_response("[1]") == []
    ((args, handled),) = seen
    assert args == ("_parse_synthesis_response: JSON decode failed",)
    assert isinstance(handled, Refused)


def host_error(operation):
    try:
        operation()
    except Exception as error:
        return error
    raise AssertionError("the host operation did not fail")


@pytest.mark.parametrize(
    ("raw", "host_operation"),
    [(None, lambda: None.strip()), (b"[1]", lambda: b"[1]".startswith(F))],
    ids=["none", "bytes"],
)
def test_non_text_reply_raises_the_host_error(capture_logs, raw, host_operation):
    expected = host_error(host_operation)
    with pytest.raises(type(expected)) as raised:
        plyfold._parse_synthesis_response(raw)
    assert str(raised.value) == str(expected)
    assert parser_records(capture_logs) == []


@pytest.mark.parametrize(
    "raw",
    ["[" * 100_000 + "]" * 100_000, "[" + "9" * 5000 + "]"],
    ids=["deep-nesting", "huge-integer"],
)
def test_replies_the_decoder_cannot_take_are_logged_like_decode_errors(capture_logs, raw):
    assert plyfold._parse_synthesis_response(raw) == []
    (record,) = parser_records(capture_logs)
    assert (record.levelname, record.getMessage()) == ("ERROR", "_parse_synthesis_response: JSON decode failed")
    assert record.exc_info is not None


def test_large_reply_decodes():
    entries = [{"file": f"f{i}.py", "line": i, "issue": "x" * 50, "suggestion": "y,]" * 10} for i in range(20_000)]
    raw = F + "json\n" + json.dumps(entries, indent=2).replace("\n  }", ",\n  }") + "\n" + F
    assert plyfold._parse_synthesis_response(raw) == entries
