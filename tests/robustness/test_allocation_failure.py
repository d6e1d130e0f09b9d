"""Allocation failure anywhere inside a call of the modules: the call raises
the pending MemoryError (or passes on the host code's own error), never a
SystemError, and the clean-ups still run: definition files are closed, YAML
loaders disposed of, and a custom folder's other files still load.

Each entry path runs in a child process, with one allocation failing at each
step of a sweep over the whole call (see starved.py).
"""

from __future__ import annotations

from pathlib import Path

import pytest

from child_process import run_child
from hostile import SANITIZED

_HERE = Path(__file__).resolve().parent

_SETUP = f"""
import contextlib, io, json, json.scanner, logging, sys, tempfile, types
from pathlib import Path
sys.path.insert(0, {str(_HERE)!r})
import yaml
import starved
from quorle.review import ai_client, crewmint, models, plyfold

FOLDER = Path(tempfile.mkdtemp())
BUILTIN, CUSTOM = FOLDER / "builtin", FOLDER / "custom"
BUILTIN.mkdir()
CUSTOM.mkdir()
(BUILTIN / "a.yaml").write_text("name: alpha\\nsystem_prompt: Look.\\n")
(BUILTIN / "b.md").write_text("---\\nname: beta\\n---\\nBody.\\n")
(BUILTIN / "c.yaml").write_text("name: [unhashable]\\n")
(CUSTOM / "a.yaml").write_text("name: alpha\\nversion: 2\\n")
(CUSTOM / "bad.yaml").write_text(":\\n  - [\\n")
(CUSTOM / "e.md").write_text("---\\nname: epsilon\\n---\\nPrompt.\\n")
GOOD_CUSTOM = {{"a.yaml", "e.md"}}


class Config:
    custom_agents_dir = str(CUSTOM)


class Strategy:
    def are_duplicates(self, a, b):
        return a.line_number == b.line_number and a.agent_name == b.agent_name


def finding(agent, severity="high", issue="a b", confidence=0.9):
    return models.AIReview("f.py", 1, severity, issue, "", confidence, agent)


SPLIT = [finding("a"), finding("b", "low", "c d", 0.5), finding("a", "high", "a b", 0.7)]
SYNTHESIS = json.dumps([{{"file": "f.py", "line": 1, "issue": "merged", "suggestion": "s"}}])
REVIEW = json.dumps([{{"file_path": "a.py", "line_number": 3, "severity": "major", "issue": "x",
                      "confidence": 0.5, "category": "Security"}}, {{"severity": "minor"}}])
THREADS = [{{"fingerprint": f"fp{{i}}", "replies": ["done"]}} for i in range(3)]
DECISIONS = json.dumps([{{"fingerprint": "fp0", "decision": "acknowledged_fixed", "reply_draft": "ok"}}])

# The interpreter's JSON decoder in C can lose the error it raises when
# memory runs out; its pure-Python one cannot.
_decoder = json.JSONDecoder()
_decoder.scan_once = json.scanner.py_make_scanner(_decoder)
plyfold.json = types.SimpleNamespace(loads=_decoder.decode, dumps=json.dumps, JSONDecodeError=json.JSONDecodeError)


class Loaders:
    made = disposed = 0


def _disposed(loader):
    Loaders.disposed += 1
    return _DISPOSE(loader)


def _made(loader, *args):
    _INIT(loader, *args)
    # Bound beforehand: looking dispose up needs no memory, so that the
    # count sees every call of it.
    loader.dispose = types.MethodType(_disposed, loader)
    Loaders.made += 1


_INIT, _DISPOSE = yaml.SafeLoader.__init__, yaml.SafeLoader.dispose
yaml.SafeLoader.__init__ = _made


def loaders_disposed(call):
    def counted():
        Loaders.made = Loaders.disposed = 0
        try:
            return call()
        finally:
            assert Loaders.made == Loaders.disposed, (Loaders.made, Loaders.disposed)
    return counted


class Skipped(logging.Handler):
    def __init__(self):
        super().__init__()
        self.files = []

    def emit(self, record):
        self.files.append(Path(record.args[0]).name)


SKIPPED = Skipped()
logging.getLogger(crewmint.__name__).addHandler(SKIPPED)
for _logger in (logging.getLogger(crewmint.__name__), logging.getLogger(plyfold.__name__)):
    _logger.addHandler(logging.NullHandler())
    _logger.propagate = False


def custom_files_kept(call):
    def kept():
        SKIPPED.files.clear()
        result = call()
        loaded = {{Path(d.name).name for d in result}}
        # Every good file loaded, or skipped with its warning.
        assert len(result) + len(GOOD_CUSTOM & set(SKIPPED.files)) == len(GOOD_CUSTOM), (loaded, SKIPPED.files)
        return [repr(d) for d in result]
    return kept


def agents(result):
    return [(a.name, repr(a.definition)) for a in result]


def analysed():
    agent = crewmint.LoadedAgent(crewmint.AgentDefinition("pimsa", "P", "r", "p"), ai_client.ScriptedClient([REVIEW]))
    with contextlib.redirect_stdout(io.StringIO()):
        return agent.analyse([models.FileChange("a.py", "+x")], None)


def imported(name):
    import dataclasses, importlib.util, typing
    # dataclass() and the classes of typing.Protocol's metaclass crash in the
    # interpreter's own code when memory runs out; stand-ins (a dataclass that
    # leaves the class as built, a plain Protocol) keep the sweep on the
    # module body.
    if isinstance(sys.modules["dataclasses"], types.ModuleType):
        sys.modules["dataclasses"] = types.SimpleNamespace(dataclass=lambda cls: cls, field=dataclasses.field)
        sys.modules["typing"] = types.SimpleNamespace(
            Protocol=type("Protocol", (), {{}}), Any=typing.Any, TYPE_CHECKING=False)
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return sorted(vars(module))
"""

# Entry path: the call swept, as Python source over the names above.
_ENTRY_PATHS = {
    "consolidate": "plyfold.consolidate(SPLIT)",
    "consolidate with strategies and a client": (
        "plyfold.consolidate(SPLIT, [Strategy(), plyfold.SimilarIssueStrategy()], 0.6,"
        " ai_client.ScriptedClient([SYNTHESIS]))"
    ),
    "consolidate with a failing client": (
        "plyfold.consolidate(SPLIT, None, 0.0, ai_client.ScriptedClient([RuntimeError('down')]))"
    ),
    "synthesis reply": "plyfold._parse_synthesis_response('```json\\n' + SYNTHESIS[:-1] + ',]\\n```')",
    "unreadable synthesis reply": "plyfold._parse_synthesis_response('not json')",
    "reply threads": "plyfold.TaviConsolidator(ai_client.ScriptedClient([DECISIONS])).analyse_reply_threads(THREADS)",
    "reply threads of a failing client": (
        "plyfold.TaviConsolidator(ai_client.ScriptedClient([RuntimeError('down')])).analyse_reply_threads(THREADS)"
    ),
    "analyse": "analysed()",
    "load_agents_from_dir": "agents(loaders_disposed(lambda: crewmint.load_agents_from_dir(BUILTIN, None))())",
    "load_custom_agents": "loaders_disposed(custom_files_kept(lambda: crewmint.load_custom_agents(str(CUSTOM))))()",
    "load_all_agents": "agents(loaders_disposed(lambda: crewmint.load_all_agents(Config(), None, str(BUILTIN)))())",
    "load_agent_definition .yaml": "loaders_disposed(lambda: crewmint.load_agent_definition(BUILTIN / 'a.yaml'))()",
    "load_agent_definition .md": "loaders_disposed(lambda: crewmint.load_agent_definition(BUILTIN / 'b.md'))()",
    "import plyfold": "imported('quorle.review.plyfold')",
    "import crewmint": "imported('quorle.review.crewmint')",
}


@pytest.mark.parametrize("call", list(_ENTRY_PATHS.values()), ids=list(_ENTRY_PATHS))
def test_allocation_failure_gives_memory_error_and_cleans_up(call):
    done = run_child(
        _SETUP + f"steps, kinds = starved.sweep(lambda: {call})\nprint(steps, dict(kinds))\n",
        timeout=600 if SANITIZED else 120,
    )
    steps, kinds = done.stdout.split(" ", 1)
    # The sweep reached well into the call, and failed it with MemoryError.
    assert int(steps) > 30 and "MemoryError" in kinds, done.stdout
