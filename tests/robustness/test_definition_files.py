"""Generated definition files: every outcome is a record or the documented error."""

from __future__ import annotations

import codecs
import logging
import itertools
import tempfile
from pathlib import Path

import pytest
import yaml
from hypothesis import given
from hypothesis import strategies as st

from hostile import SANITIZED, expected_definition, json_values, shallow_recursion, texts
from quorle.review import crewmint

_KEYS = ["name", "display_name", "role", "system_prompt", "focus_areas", "trigger_patterns",
         "severity_default", "enabled", "version"]
_counter = itertools.count()


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory() as name:
        yield Path(name)


def _write(folder: Path, suffix: str, content: bytes) -> Path:
    path = folder / f"agent{next(_counter)}{suffix}"
    path.write_bytes(content)
    return path


def _actual(path: Path):
    try:
        record = crewmint.load_agent_definition(path)
    except Exception as error:
        return ("raised", type(error), str(error))
    assert type(record) is crewmint.AgentDefinition
    return ("ok", repr(record))


def _check(path: Path):
    expected, actual = expected_definition(crewmint, path), _actual(path)
    if expected[0] == "raised" and expected[2] is None:
        # Decoding and YAML errors: same kind (their texts name the stream).
        assert actual[:2] == expected[:2], (path.read_bytes()[:200], actual)
    else:
        assert actual == expected, path.read_bytes()[:200]


# A definition-ish mapping: mostly the known keys, with values of every type.
definition_mappings = st.dictionaries(
    st.one_of(st.sampled_from(_KEYS), texts),
    st.one_of(texts, json_values, st.sampled_from(["reviewer", "code-reviewer", "SECURITY", "x2y"])),
    max_size=8,
)
yaml_documents = st.one_of(definition_mappings, json_values)


def _dump(document, flow: bool) -> str:
    return yaml.safe_dump(document, default_flow_style=flow, allow_unicode=True)


@given(st.binary(max_size=300), st.sampled_from([".yaml", ".yml", ".md"]))
def test_random_bytes(folder, content, suffix):
    _check(_write(folder, suffix, content))


@given(yaml_documents, st.booleans(), st.sampled_from([".yaml", ".yml"]))
def test_yaml_documents_of_every_type(folder, document, flow, suffix):
    _check(_write(folder, suffix, _dump(document, flow).encode("utf-8", "surrogatepass")))


@given(
    yaml_documents,
    st.sampled_from(["---\n", "---  \n", "--- \t\n\n", "----\n", "--- x\n", "\n---\n", "\ufeff---\n", "---"]),
    st.sampled_from(["---\n", "---   \n", "----\n---\n", "--- x\n---\n", "---", "\n---\n"]),
    st.one_of(st.sampled_from(["", "   \n", "Review carefully.\n---\nmore\n"]), texts),
    st.sampled_from(["\n", "\r\n", "\r"]),
)
def test_front_matter_variants(folder, document, opening, closing, body, newline):
    text = opening + _dump(document, False).rstrip("\n") + "\n" + closing + body
    _check(_write(folder, ".md", text.replace("\n", newline).encode("utf-8", "surrogatepass")))


@pytest.mark.parametrize(
    "codec", ["utf-16", "utf-16-le", "utf-32", "latin-1", "utf-8-sig", "cp1252", "shift_jis"]
)
@pytest.mark.parametrize("suffix", [".yaml", ".md"])
def test_odd_encodings(folder, codec, suffix):
    text = "---\nname: r\u00e9viseur\ndisplay_name: \u00c9\n---\nBody \u00e9\n"
    if suffix == ".yaml":
        text = text.split("---\n")[1]
    _check(_write(folder, suffix, codecs.encode(text, codec, errors="replace")))


# Sizes well past every limit; the sanitizer run (minutes per megabyte of
# YAML) takes smaller ones that still pass the recursion limit.
_DEEP, _LONG, _MANY = (300, 3_000, 200) if SANITIZED else (5_000, 300_000, 5_000)


@pytest.mark.parametrize("suffix", [".yaml", ".md"])
@pytest.mark.parametrize(
    "document",
    [
        pytest.param("[" * _DEEP + "]" * _DEEP + "\n", id="deep-flow-list"),
        pytest.param("".join(f"{'  ' * i}k:\n" for i in range(600)) + "  " * 600 + "v\n", id="deep-block-map"),
        pytest.param("name: big\nrole: " + "x" * _LONG + "\n", id="huge-value"),
        pytest.param("name: many\n" + "".join(f"key{i}: {i}\n" for i in range(_MANY)), id="many-keys"),
        pytest.param("name: &a [*a]\nversion: &b [*b]\n", id="self-referencing-name"),
        pytest.param("name: r\nfocus_areas: &a [*a, *a]\nversion: &b {k: *b}\n", id="self-referencing-values"),
        pytest.param("name: r\nfocus_areas: " + "1" * 5000 + "\n", id="huge-integer"),
        pytest.param("name: r\nversion: 2001-02-30\n", id="impossible-date"),
        pytest.param("name: r\n? [a, b]\n: c\n", id="unhashable-key"),
        pytest.param("name: !!python/object:os.system echo\n", id="unsafe-tag"),
    ],
)
def test_large_deep_and_odd_documents(folder, suffix, document):
    content = document if suffix == ".yaml" else f"---\n{document}---\nbody\n"
    with shallow_recursion():
        _check(_write(folder, suffix, content.encode()))


class _Warnings(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.msg, record.args))


_contents = st.one_of(
    st.binary(max_size=80),
    yaml_documents.map(lambda document: _dump(document, False).encode("utf-8", "surrogatepass")),
    st.builds(
        lambda name, enabled: f"---\nname: {name}\nenabled: {enabled}\n---\nBody\n".encode(),
        st.sampled_from(["oddo", "x", "''", "[1]"]),
        st.sampled_from(["true", "false", "0", "'no'"]),
    ),
)


@given(
    st.lists(
        st.tuples(st.sampled_from(["Zed", "alpha", ".hidden", "a b", "\u00e9t\u00e9"]),
                  st.sampled_from([".yaml", ".yml", ".md", ".txt", ".MD"]), _contents),
        max_size=6,
        unique_by=lambda entry: entry[0] + entry[1],
    )
)
def test_folders_load_the_good_files_and_skip_the_rest(entries):
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        for stem, suffix, content in entries:
            (folder / (stem + suffix)).write_bytes(content)
        expected_records, expected_warnings = [], []
        for path in sorted(folder.iterdir()):
            if path.suffix not in (".yaml", ".yml", ".md"):
                continue
            expected = expected_definition(crewmint, path)
            if expected[0] == "ok":
                expected_records.append(expected[1])
            else:
                expected_warnings.append(path)

        logger = logging.getLogger(crewmint.__name__)
        handler = _Warnings()
        logger.addHandler(handler)
        try:
            custom = crewmint.load_custom_agents(name)
            agents = crewmint.load_agents_from_dir(name, None)
        finally:
            logger.removeHandler(handler)

    assert [repr(record) for record in custom] == expected_records
    assert [repr(agent.definition) for agent in agents] == [repr(r) for r in custom if r.enabled]
    assert [(level, msg, args[0]) for level, msg, args in handler.records] == [
        (logging.WARNING, "Skipping invalid custom agent %s: %s", path) for path in expected_warnings
    ]
