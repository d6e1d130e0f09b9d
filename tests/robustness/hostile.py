"""Generators of hostile input, and plain-Python models of the documented
outcomes that the generated input is checked against."""

from __future__ import annotations

import contextlib
import json
import logging
import math
import os
import re
import sys
from pathlib import Path

import yaml
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import plain_consolidate  # noqa: E402 - found through the bench folder

FENCE = "`" * 3

# The sanitizer run unwinds the whole stack at every allocation, so nesting
# near the recursion limit costs minutes there.
SANITIZED = os.environ.get("QUORLE_LEAK_CHECK") == "1"


@contextlib.contextmanager
def shallow_recursion(headroom: int = 120):
    """A recursion limit just above the current depth: deep input fails fast,
    with the same error as at the default limit."""
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + headroom)
    try:
        yield
    finally:
        sys.setrecursionlimit(saved)

# --- text and JSON -------------------------------------------------------------

# Characters that stress the text handling: quotes, escapes, JSON punctuation,
# every line boundary splitlines() knows, wide and astral characters, and
# letters whose case mapping changes their length.
_AWKWARD = list('"\\,{}[]:` \t\r\n\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029\x00\ufeff') + [
    "\u0130", "\u00df", "\ufb03", "\U0001f600", "\ud800", "NaN", "Infinity", "-Infinity", "null", "true",
]

texts = st.one_of(
    st.text(max_size=20),
    st.lists(st.sampled_from(_AWKWARD + ["a", "x", "1", "0.5", " "]), max_size=12).map("".join),
)

_floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 0.5, 12.0, 12.9, -3.5, 1e308, 5e-324]),
)
_ints = st.one_of(st.integers(-20, 20), st.integers(), st.sampled_from([2**53, 2**63, -(2**64), 10**30]))

json_scalars = st.one_of(st.none(), st.booleans(), _ints, _floats, texts)

json_values = st.recursive(
    json_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.dictionaries(texts, inner, max_size=5)),
    max_leaves=25,
)


def json_objects(keys: list[str], value=json_values):
    """JSON objects that mostly use the given keys, with odd values."""
    return st.dictionaries(st.one_of(st.sampled_from(keys), texts), value, max_size=len(keys) + 2)


@st.composite
def spoiled(draw, good: dict, odd=json_values):
    """A well-formed object with some keys dropped or given odd values."""
    obj = dict(good)
    for key in good:
        spoil = draw(st.sampled_from(["keep"] * 6 + ["drop", "odd"]))
        if spoil == "drop":
            del obj[key]
        elif spoil == "odd":
            obj[key] = draw(odd)
    return obj


@st.composite
def reply_texts(draw, payload):
    """A model reply around a drawn payload: the JSON text in several layouts,
    or, about every other time, damaged by trailing commas, fences in every
    position, prose, odd line ends or truncation; now and then no JSON at all."""
    if draw(st.integers(0, 9)) == 0:
        return draw(st.one_of(st.text(max_size=60), st.sampled_from(["", "   ", FENCE, FENCE * 2, "null"])))
    value = draw(payload)
    text = json.dumps(
        value,
        ensure_ascii=draw(st.booleans()),
        indent=draw(st.sampled_from([None, 0, 2, "\t"])),
        allow_nan=True,
    )
    if not draw(st.booleans()):
        fence = draw(st.sampled_from(["none", "plain", "json"]))
        if fence != "none":
            text = f"{FENCE}{'json' if fence == 'json' else ''}\n{text}\n{FENCE}"
        return draw(st.sampled_from(["", "\n "])) + text + draw(st.sampled_from(["", "\n"]))
    if draw(st.booleans()):
        # trailing commas before closing brackets, outside and inside strings
        text = text.replace("]", draw(st.sampled_from([",]", ", \n]", ",,]", "]"]))).replace(
            "}", draw(st.sampled_from([",}", ",\r\n}", "}"]))
        )
    fence = draw(st.sampled_from(["none", "tagged", "same-line", "unclosed", "prose-before", "twice"]))
    if fence == "tagged":
        text = f"{FENCE}json\n{text}\n  {FENCE}  \nThat is all."
    elif fence == "same-line":
        text = f"{FENCE}\n{text}{FENCE}"
    elif fence == "unclosed":
        text = f"{FENCE}json\n{text}"
    elif fence == "prose-before":
        text = f"Here you go:\n{FENCE}\n{text}\n{FENCE}"
    elif fence == "twice":
        text = f"{FENCE}\n{text}\n{FENCE}\n{FENCE}\n[]\n{FENCE}"
    if draw(st.booleans()):
        text = text.replace("\n", draw(st.sampled_from(["\r\n", "\r", "\u2028", "\x85"])))
    if draw(st.integers(0, 3)) == 0:
        text = text[: draw(st.integers(0, len(text)))]
    return draw(st.sampled_from(["", " ", "\n\t"])) + text + draw(st.sampled_from(["", "\n", "  \r\n"]))


# --- the documented reply cleaning of plyfold ------------------------------------------


def _repair_trailing_commas(text: str) -> str:
    # A comma outside JSON strings, then whitespace, then a closing bracket.
    out = []
    in_string = escaped = False
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == ",":
            j = i + 1
            while j < n and text[j].isspace():
                j += 1
            if j < n and text[j] in "}]":
                i = j
                continue
        out.append(c)
        i += 1
    return "".join(out)


def clean_plyfold_reply(raw: str) -> str:
    clean = raw.strip()
    if clean.startswith(FENCE):
        inner = clean.splitlines()[1:]
        close = next((i for i, line in enumerate(inner) if line.strip() == FENCE), len(inner))
        clean = "\n".join(inner[:close]).strip()
    return _repair_trailing_commas(clean)


def expected_synthesis_entries(raw: str) -> list:
    """What _parse_synthesis_response returns for a text reply."""
    try:
        data = json.loads(clean_plyfold_reply(raw))
    except json.JSONDecodeError:
        return []
    return data if isinstance(data, list) else []


def expected_thread_decisions(raw: str):
    """The decoded list, or the ValueError message, for a text reply."""
    try:
        data = json.loads(clean_plyfold_reply(raw))
    except json.JSONDecodeError:
        return ValueError("TaviConsolidator: AI returned malformed JSON (first 500 chars): " + raw[:500])
    if isinstance(data, list):
        return data
    return ValueError(f"TaviConsolidator: AI returned non-list JSON (type={type(data).__name__}): {str(data)[:200]}")


def same_json(left, right) -> bool:
    """Equality of decoded JSON that also holds for NaN."""
    return repr(left) == repr(right)


# --- the documented parse of a definition file (crewmint) -----------------------------

_FRONTMATTER = re.compile(r"^---\s*\n(.*?)\n---\s*\n(.*)", re.DOTALL)


def expected_definition(crewmint, path):
    """The documented outcome of loading one definition file: ('ok', record
    repr) or ('raised', type, message), the message None for decoding and YAML
    errors (their texts name the stream)."""
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        return ("raised", UnicodeDecodeError, None)
    body = ""
    if path.suffix == ".md":
        match = _FRONTMATTER.match(text)
        if not match:
            return ("raised", ValueError, f"No YAML front-matter found in {path}")
        text, body = match.group(1), match.group(2).strip()
    try:
        data = yaml.safe_load(text)
    except Exception as error:  # the YAML reader's own error; its text names the stream
        return ("raised", type(error), None)
    data = data or {}
    try:
        if path.suffix == ".md" and "system_prompt" not in data and body:
            data["system_prompt"] = body
        name = data.get("name", "")
        if not name:
            return ("raised", ValueError, f"Agent definition missing required 'name' field in {path}")
        record = crewmint.AgentDefinition(
            name=name,
            display_name=data.get("display_name", name.title()),
            role=data.get("role", ""),
            system_prompt=data.get("system_prompt", ""),
            focus_areas=list(data.get("focus_areas", [])),
            trigger_patterns=list(data.get("trigger_patterns", [])),
            severity_default=data.get("severity_default", "minor"),
            enabled=bool(data.get("enabled", True)),
            version=str(data.get("version", "1.0")),
        )
    except Exception as error:
        return ("raised", type(error), str(error))
    return ("ok", repr(record))


# --- consolidation: the plain scan and the built-in strategies (bench/plain_consolidate.py) --


def reference_consolidate(plyfold, findings, strategies=None, min_confidence=0.0):
    """(ordered findings, duplicates_removed, original_count) of the plain scan,
    with plyfold's own default strategies and rank table as they are now."""
    active = plyfold._DEFAULT_STRATEGIES if strategies is None else strategies
    return plain_consolidate.consolidate(findings, active, min_confidence, plyfold._SEVERITY_ORDER)


def reference_same_file_line(a, b):
    answer = plain_consolidate.SameFileLine().are_duplicates(a, b)
    bool(answer)  # the built-in strategy takes the truth of the last comparison too
    return answer


def reference_similar_issue(self, a, b):
    """The rule with the settings of `self`, plyfold's strategy object."""
    return plain_consolidate.SimilarIssue.are_duplicates(self, a, b)


def outcome(call):
    """('ok', value) or ('raised', type, message) of a call."""
    try:
        return ("ok", call())
    except Exception as error:  # noqa: BLE001 - the error is the outcome
        return ("raised", type(error), str(error))


def same_outcome(native, reference) -> bool:
    if native[0] != reference[0]:
        return False
    if native[0] == "raised":
        return native[1:] == reference[1:]
    left, right = native[1], reference[1]
    if isinstance(left, float) and isinstance(right, float) and math.isnan(left):
        return math.isnan(right)
    return type(left) is type(right) and left == right


# --- odd values for finding attributes ------------------------------------------------


class Unruly:
    """A value whose comparisons, arithmetic, hashing and truth all fail."""

    def __init__(self, tag: int) -> None:
        self.tag = tag

    def _fail(self, *_):
        raise ValueError(f"unruly {self.tag}")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _fail
    __sub__ = __rsub__ = __neg__ = __abs__ = __hash__ = __bool__ = _fail

    def __repr__(self) -> str:
        return f"Unruly({self.tag})"


class Vague:
    """Compares as a value whose truth cannot be decided."""

    def _answer(self, *_):
        return Unruly(0)

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _answer
    __hash__ = object.__hash__


class Word(str):
    """A text subclass: equal to the plain text, but not a plain text."""


attribute_values = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-5, 5),
    st.sampled_from([12, 12.0, 2**70, float("nan"), float("inf"), -0.0, 0.6, 1j]),
    st.sampled_from(["a.py", "b.py", "", "high", "low", "critical", "HIGH", "oddo", "the null pointer"]),
    st.builds(Word, st.sampled_from(["a.py", "high", "null pointer here"])),
    st.builds(Unruly, st.integers(0, 3)),
    st.builds(Vague),
    st.lists(st.integers(0, 2), max_size=2),
    st.tuples(st.integers(0, 2)),
)


# --- quiet host output --------------------------------------------------------------


class _Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


class _Drop(logging.Handler):
    def emit(self, record):
        # Formatting runs the record's arguments and traceback like a real handler.
        self.format(record)


@contextlib.contextmanager
def quiet(*loggers: logging.Logger):
    """Progress lines and log records go nowhere (and are not kept)."""
    saved = [(logger, logger.propagate, list(logger.handlers)) for logger in loggers]
    handler = _Drop()
    for logger in loggers:
        logger.propagate = False
        logger.handlers = [handler]
    try:
        with contextlib.redirect_stdout(_Sink()):
            yield
    finally:
        for logger, propagate, handlers in saved:
            logger.propagate = propagate
            logger.handlers = handlers
