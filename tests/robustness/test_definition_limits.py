"""Definition files whose cost had no bound: YAML aliases that expand a few
hundred bytes into gigabytes, integers in base 60 built in quadratic time,
mappings whose keys hash alike, and front matter that the pattern found in
quadratic time."""

from __future__ import annotations

import contextlib
import logging
import re
import types
from pathlib import Path

import pytest
import yaml
from hypothesis import given
from hypothesis import strategies as st

from child_process import run_child
from hostile import expected_definition
from quorle.review import crewmint

_REFUSED = "Agent definition aliases expand beyond the allowed size in "
_KEYS_REFUSED = "Agent definition mapping exceeds the allowed number of keys that are not text in "


def _laughs(field: str, levels: int = 8) -> str:
    lines = ["l0: &l0 [" + ", ".join(['"lol"'] * 10) + "]"]
    lines += [f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]" for i in range(1, levels)]
    return "\n".join(lines) + f"\n{field}: *l{levels - 1}\n"


def _merge_bomb(levels: int = 9) -> str:
    # Each level merges ten copies of the one below: the loader's merge step
    # alone copies 10**levels entries.
    lines = ["m0: &m0 {" + ", ".join(f"k{i}: v" for i in range(10)) + "}"]
    lines += [f"m{i}: &m{i} {{<<: [" + ", ".join([f"*m{i - 1}"] * 10) + "]}" for i in range(1, levels)]
    return "\n".join(lines) + "\n"


# Each a definition that a few kilobytes of aliases blow up.
_BOMBS = {
    "version": ("name: laughs\n" + _laughs("version"), ".yaml"),
    "system-prompt": ("name: laughs\n" + _laughs("system_prompt"), ".yaml"),
    "unknown-key": ("name: laughs\n" + _laughs("extra"), ".yaml"),
    "nested-mapping": ("name: laughs\n" + _laughs("role").replace("role: *l7", "role: {x: *l7}"), ".yaml"),
    "front-matter": ("---\nname: laughs\n" + _laughs("focus_areas") + "---\nBody\n", ".md"),
    "merge-keys": ("name: merged\n" + _merge_bomb(), ".yaml"),
    "long-text": ("name: long\np: &p " + "x" * 100_000 + "\nall: [" + ", ".join(["*p"] * 3_000) + "]\n", ".yaml"),
}


def _refused_in_child(path, refusal):
    """Loads `path` in a fresh interpreter, which must refuse it within seconds."""
    run_child(f"""
        from quorle.review import crewmint
        try:
            crewmint.load_agent_definition({str(path)!r})
        except ValueError as error:
            assert str(error) == {refusal + str(path)!r}, error
        else:
            raise AssertionError("loaded")
    """, timeout=5)


@pytest.mark.parametrize("content, suffix", list(_BOMBS.values()), ids=list(_BOMBS))
def test_alias_bombs_are_refused_at_once(tmp_path, content, suffix):
    # The laughs file took 10 to 20 s and 700 MiB; the merge bomb more.
    path = tmp_path / f"bomb{suffix}"
    path.write_text(content)
    _refused_in_child(path, _REFUSED)


def _colliding_keys(count: int, first: int = 1) -> list[str]:
    # Every k * (2**61 - 1) hashes to 0.
    return [str(k * (2**61 - 1)) for k in range(first, first + count)]


def _indented(keys: list[str]) -> str:
    return "".join(f"  {key}: 0\n" for key in keys)


@pytest.mark.parametrize("refusal, yaml_text, markdown", [
    (_REFUSED, _BOMBS["version"][0], _BOMBS["front-matter"][0]),
    (_KEYS_REFUSED, "name: b\nx:\n" + _indented(_colliding_keys(1_001)),
     "---\nname: c\nx:\n" + _indented(_colliding_keys(1_001)) + "---\nBody\n"),
], ids=["aliases", "keys"])
def test_a_refused_custom_agent_is_skipped_with_a_warning(tmp_path, caplog, refusal, yaml_text, markdown):
    (tmp_path / "a.yaml").write_text("name: a\n")
    (tmp_path / "b.yaml").write_text(yaml_text)
    (tmp_path / "c.md").write_text(markdown)
    (tmp_path / "d.yaml").write_text("name: d\n")
    with caplog.at_level(logging.WARNING, logger=crewmint.__name__):
        loaded = crewmint.load_custom_agents(str(tmp_path))
    assert [record.name for record in loaded] == ["a", "d"]
    assert [(r.msg, r.args[0], str(r.args[1])) for r in caplog.records] == [
        ("Skipping invalid custom agent %s: %s", tmp_path / name, refusal + str(tmp_path / name))
        for name in ("b.yaml", "c.md")
    ]
    assert [agent.name for agent in crewmint.load_agents_from_dir(tmp_path, None)] == ["a", "d"]


_PROMPT = "Review the change. " * 11_000  # about 200 KB

# Real definitions that share values through anchors: each loads as before.
_SHARED = {
    "shared-lists": "name: shared\nfocus_areas: &areas [security, errors, naming]\n"
                    "trigger_patterns: *areas\nextra: {a: *areas, b: *areas}\n",
    "big-prompt": f"name: big\nsystem_prompt: &p {_PROMPT}\nrole: *p\n",
    "big-front-matter": f"---\nname: big\nrole: &r {_PROMPT}\ndisplay_name: *r\n---\n{_PROMPT}\n",
    "merge-keys": "name: merged\nbase: &b {x: 1, y: [a, b]}\nover: {<<: *b, y: 2}\nversion: {<<: [*b, *b]}\n",
    "self-reference": "name: r\nfocus_areas: &a [*a, *a]\nversion: &b {k: *b}\n",
    # The rule's edges: ten times the written size, and the floor below which
    # nothing is refused.
    "ratio-kept": "name: r\np: &p " + "x" * 200_000 + "\nl: [" + ", ".join(["*p"] * 8) + "]\n",
    "floor-kept": "name: r\np: &p " + "x" * 50_000 + "\nl: [" + ", ".join(["*p"] * 15) + "]\n",
}


@pytest.mark.parametrize("content", list(_SHARED.values()), ids=list(_SHARED))
def test_definitions_that_share_values_load_as_before(tmp_path, content):
    path = tmp_path / ("agent.md" if content.startswith("---") else "agent.yaml")
    path.write_text(content)
    expected = expected_definition(crewmint, path)
    assert expected[0] == "ok"
    assert ("ok", repr(crewmint.load_agent_definition(path))) == expected


def test_the_ratio_is_the_edge(tmp_path):
    path = tmp_path / "agent.yaml"
    path.write_text(_SHARED["ratio-kept"].replace(", ".join(["*p"] * 8), ", ".join(["*p"] * 11)))
    with pytest.raises(ValueError, match=re.escape(_REFUSED + str(path))):
        crewmint.load_agent_definition(path)


def test_a_host_safe_load_is_called_as_it_is(tmp_path, monkeypatch):
    path = tmp_path / "agent.yaml"
    path.write_text(_BOMBS["version"][0])
    calls = []

    def safe_load(stream):
        calls.append(stream.read())
        return {"name": "host"}

    monkeypatch.setattr(yaml, "safe_load", safe_load)
    assert crewmint.load_agent_definition(path).name == "host"
    assert calls == [_BOMBS["version"][0]]


# --- integers in base 60 ---------------------------------------------------

# The loader builds one with a big-number step per part: time quadratic in its
# length (160 KB took 4 s, 1 MB minutes).
_BASE60_REFUSED = "Agent definition integer in base 60 exceeds the allowed length in "
_LONG_BASE60 = "1" + ":1" * 200_000
_LONG_BASE60_FILES = {
    "field": (f"name: n\nrole: {_LONG_BASE60}\n", ".yaml"),
    "nested": (f"name: n\nextra: [a, {{k: {_LONG_BASE60}}}]\n", ".yml"),
    "explicit-tag": (f"name: n\nversion: !!int '{_LONG_BASE60}'\n", ".yaml"),
    "front-matter": (f"---\nname: n\nrole: {_LONG_BASE60}\n---\nBody\n", ".md"),
}


@pytest.mark.parametrize("content, suffix", list(_LONG_BASE60_FILES.values()), ids=list(_LONG_BASE60_FILES))
def test_long_base60_integers_are_refused_at_once(tmp_path, content, suffix):
    path = tmp_path / f"agent{suffix}"
    path.write_text(content)
    _refused_in_child(path, _BASE60_REFUSED)


@pytest.mark.parametrize("content", [
    # the longest kept: 1,000 parts
    "name: n\nrole: 1" + ":59" * 999 + "\nversion: 1" + ":0" * 999 + "\n",
    # colons in a text, not an integer
    f"name: n\nrole: a{_LONG_BASE60}\nversion: '{_LONG_BASE60}'\n",
], ids=["bound", "texts"])
def test_base60_integers_within_the_bound_and_texts_load_as_before(tmp_path, content):
    path = tmp_path / "agent.yaml"
    path.write_text(content)
    expected = expected_definition(crewmint, path)
    assert expected[0] == "ok"
    assert ("ok", repr(crewmint.load_agent_definition(path))) == expected


# --- keys that hash alike ----------------------------------------------------

# 40,000 keys k * (2**61 - 1), all hashing to 0, took 15 s (1.2 MB). Each
# shape below puts `n` keys that are not text into one mapping as the loader
# fills it: 1,000 load, 1,001 refuse the file.
def _merged(n: int) -> str:
    # Copied in through a merge of a merge, the rest the mapping's own.
    half = _colliding_keys(n // 2)
    rest = _colliding_keys(n - n // 2, first=n // 2 + 1)
    return (f"name: n\na: &a {{{', '.join(f'{key}: 0' for key in half)}}}\nb: &b {{<<: *a}}\n"
            f"x:\n  <<: [*b]\n{_indented(rest)}")


_KEY_SHAPES = {
    "nested": (lambda n: "name: n\nx:\n" + _indented(_colliding_keys(n)), ".yaml"),
    "top-level": (lambda n: "name: n\n" + "".join(f"{key}: 0\n" for key in _colliding_keys(n)), ".yml"),
    "front-matter": (lambda n: "---\nname: n\nx:\n" + _indented(_colliding_keys(n)) + "---\nBody\n", ".md"),
    "set": (lambda n: "name: n\nx: !!set\n" + "".join(f"  ? {key}\n" for key in _colliding_keys(n)), ".yaml"),
    "flow": (lambda n: "name: n\nx: [{" + ", ".join(f"{key}: 0" for key in _colliding_keys(n)) + "}]\n", ".yaml"),
    "negative": (lambda n: "name: n\nx:\n" + _indented(["-" + key for key in _colliding_keys(n)]), ".yaml"),
    "floats": (lambda n: "name: n\nx:\n" + _indented([f"{k}.5" for k in range(n)]), ".yaml"),
    # hex, octal, base 60, exponent, timestamp, explicit tag (`1e3` alone is text)
    "other-forms": (lambda n: "name: n\nx:\n" + _indented([
        [f"0x{k:x}", f"0{k:o}", f"{k}:30", f"{k}.0e+3", f"{1000 + k}-01-01", f"!!int '{k}'"][k % 6]
        for k in range(1, n + 1)]), ".yaml"),
    "merges": (_merged, ".yaml"),
    # each merge key costs the loader a pass over the mapping's entries
    "merge-keys": (lambda n: "name: n\nx:\n" + "  <<: {}\n" * n, ".yaml"),
}


@pytest.mark.parametrize("shape, suffix", list(_KEY_SHAPES.values()), ids=list(_KEY_SHAPES))
def test_mappings_of_too_many_keys_that_are_not_text_are_refused(tmp_path, shape, suffix):
    kept, refused = tmp_path / f"kept{suffix}", tmp_path / f"refused{suffix}"
    kept.write_text(shape(1_000))
    refused.write_text(shape(1_001))
    expected = expected_definition(crewmint, kept)
    assert expected[0] == "ok"
    assert ("ok", repr(crewmint.load_agent_definition(kept))) == expected
    _refused_in_child(refused, _KEYS_REFUSED)


def test_text_keys_and_a_self_merge_are_counted_as_the_loader_fills_them(tmp_path):
    # Text keys are never counted, however many; a mapping merged into itself
    # copies its own keys once more.
    path = tmp_path / "agent.yaml"
    path.write_text("name: n\nx:\n" + "".join(f"  {key!r}: 0\n  !!str {key}1: 0\n  a{key}: 0\n"
                                              for key in _colliding_keys(2_000)))
    assert crewmint.load_agent_definition(path).name == "n"
    path.write_text("name: n\nx: &x {<<: *x, " + ", ".join(f"{k}: 0" for k in range(501)) + "}\n")
    _refused_in_child(path, _KEYS_REFUSED)


# --- front matter -----------------------------------------------------------

_PATTERN = r"^---\s*\n(.*?)\n---\s*\n(.*)"
_SPACES = [" ", "\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0",
           "\u1680", "\u2000", "\u2028", "\u2029", "\u3000"]
_PIECES = st.one_of(
    st.lists(st.sampled_from(_SPACES), max_size=6).map("".join),
    st.sampled_from(["---", "----", "-", "\n---\n", "\n---", " ---", "name: a", "x", "\u2028---", "\ufeff"]),
    st.text(max_size=4),
)
# Runs and closings weighted towards line feeds and proper closing lines.
_RUNS = st.lists(st.sampled_from(_SPACES + ["\n"] * 6), max_size=5).map("".join)
_CLOSINGS = st.sampled_from(["\n---"] * 6 + ["\n----", "\n ---", "---", "\n---x", "\r\n---", ""])


@st.composite
def _blocks(draw):
    """An opening line, then lines that close it, nearly close it, or are
    missing, doubled or indented, each with a whitespace run after it."""
    parts = ["---", draw(_RUNS)]
    for _ in range(draw(st.integers(0, 3))):
        parts += [draw(st.sampled_from(["", "name: a", "x", "\n", "-"])), draw(_CLOSINGS), draw(_RUNS)]
    parts.append(draw(st.sampled_from(["", "body", "\n", " body \n", "\n---\n"])))
    return "".join(parts)


# Mostly texts that open with the hyphens, so the closing rule is exercised.
_TEXTS = st.one_of(
    _blocks(),
    _blocks(),
    st.lists(_PIECES, max_size=12).map(lambda pieces: "---" + "".join(pieces)),
    st.lists(_PIECES, max_size=12).map("".join),
)


class _TextPath:
    def __init__(self, text):
        self.text = text

    def read_text(self):
        return self.text

    def __str__(self):
        return "fm.md"


@contextlib.contextmanager
def _front_matter_parser():
    """The parser's front matter and stripped body for a text, or None: the
    YAML step and the record step replaced by recorders."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(crewmint, "yaml", types.SimpleNamespace(safe_load=lambda front: {"front": front}))
        patch.setattr(crewmint, "_dict_to_definition", lambda data, source="": data)
        parser = crewmint.MarkdownAgentParser()

        def parse(text):
            try:
                data = parser.parse(_TextPath(text))
            except ValueError as error:
                assert str(error) == "No YAML front-matter found in fm.md"
                return None
            return data["front"], data.get("system_prompt", "")

        yield parse


@pytest.fixture
def groups():
    with _front_matter_parser() as parse:
        yield parse


@given(_TEXTS)
def test_front_matter_groups_are_the_patterns(text):
    # The body is only ever used stripped.
    match = re.compile(_PATTERN, re.DOTALL).match(text)
    with _front_matter_parser() as groups:
        assert groups(text) == (match and (match.group(1), match.group(2).strip()))


@pytest.mark.parametrize("text", [
    "---\n\n---\nbody", "---\n---\n", "---\n  \n---\n", "---\nname: a\n---", "---\nname: a\n---\n",
    "---\r\nname: a\r\n---\r\nbody", "--- \t\nname: a\n--- \n\n body \n", "---\nname: a\n ---\n",
    "---\nname: a\n----\nb\n---\nbody\n---\nmore", "---\n\n\n---\n\n---\nx", "\n---\nname: a\n---\n",
    "---\u2028\nname: a\n---\x85\nbody", "---\nname: a\n---\u2029\u3000\nbody",
])
def test_front_matter_edge_cases(groups, text):
    match = re.compile(_PATTERN, re.DOTALL).match(text)
    assert groups(text) == (match and (match.group(1), match.group(2).strip()))


def test_a_host_pattern_is_applied(groups, monkeypatch):
    class Match:
        def group(self, number):
            return {1: "front", 2: " body "}[number]

    seen = []
    monkeypatch.setattr(crewmint, "_FRONTMATTER_RE", types.SimpleNamespace(match=lambda t: seen.append(t) or Match()))
    assert groups("no hyphens") == ("front", "body")
    assert seen == ["no hyphens"]
    # An equal pattern that is not the module's own is applied too.
    monkeypatch.setattr(crewmint, "_FRONTMATTER_RE", re.compile("(x)(y)"))
    assert groups("xy") == ("x", "y")


def _outcome(path):
    try:
        return repr(crewmint.load_agent_definition(path))
    except Exception as error:
        return f"{type(error).__name__}: {error}"


@pytest.mark.parametrize("tail", ["", "---\n", "x\n---\n\n---\nbody\n"])
@pytest.mark.parametrize("run", ["\n", " \n", "\r\n\t", "\u2028\n"])
def test_long_whitespace_after_the_hyphens_is_read_in_linear_time(tmp_path, run, tail):
    # A megabyte took the pattern more than an hour; a short run gives the
    # same outcome at once.
    short, path = tmp_path / "short.md", tmp_path / "agent.md"
    short.write_text("---" + run * 3 + tail, newline="")
    path.write_text("---" + run * (1_000_000 // len(run)) + tail, newline="")
    expected = _outcome(short).replace(str(short), str(path))
    done = run_child(f"""
        from quorle.review import crewmint
        try:
            print(repr(crewmint.load_agent_definition({str(path)!r})))
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
    """, timeout=10)
    assert done.stdout == expected + "\n"
