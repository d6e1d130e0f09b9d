"""crewmint against host objects whose code, run in the middle of a call,
clears, shrinks or rebinds whatever the module may be holding: directory
entries, parser lists, configs, agent lists, clients, model replies and the
errors they raise. Any outcome but a crash is accepted; each runs in a fresh
interpreter."""

from __future__ import annotations

import pytest

from child_process import run_child

# Host code that empties every list and dict that refers to `target` (module
# namespaces aside), and drops the references it can.
_PRELUDE = """
import gc, json, sys, types
from quorle.review import crewmint, models

def spoil(target):
    for ref in gc.get_referrers(target):
        if isinstance(ref, (list, dict)) and not (isinstance(ref, dict) and "__name__" in ref):
            ref.clear()
    gc.collect()
    spray = [bytes(n) for n in range(1, 200)]

class Key(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        spoil(self)
        return str.__eq__(self, other)

def attempt(call):
    try:
        call()
    except Exception as error:
        print("raised", type(error).__name__)
"""

_SCENARIOS = {
    # Directory entries whose ordering empties the listing and the sort's own
    # list, compares inconsistently and raises.
    "entries-ordering": """
        calls = [0]
        class Entry:
            def __init__(self, name): self.name, self.suffix = name, ".yaml"
            def __lt__(self, other):
                calls[0] += 1
                spoil(self)
                if calls[0] == 50: raise ValueError("no order")
                return calls[0] % 3 == 0
            def __str__(self): return self.name
            def resolve(self, strict=False): return self
            def read_text(self): return "name: x"
        class Folder:
            def __init__(self, *args): pass
            def iterdir(self): return [Entry(f"e{i}") for i in range(30)]
            def is_dir(self): return True
            def resolve(self, strict=False): return self
        crewmint.Path = Folder
        for count in range(3):
            attempt(lambda: print(len(crewmint.load_agents_from_dir("d", None))))
            attempt(lambda: print(len(crewmint.load_custom_agents("d"))))
    """,
    # Parsers that empty the parser lists and the result list while they run.
    "parser-lists": """
        import tempfile, pathlib
        folder = tempfile.mkdtemp()
        for i in range(5): pathlib.Path(folder, f"a{i}.yaml").write_text(f"name: a{i}\\n")
        class Definition:
            def __init__(self, name): self._name = name
            @property
            def enabled(self):
                spoil(self); return True
            @property
            def name(self):
                return Key(self._name)
        class Parser:
            def can_parse(self, path):
                spoil(self); spoil(path); return True
            def parse(self, path):
                spoil(self); return Definition(str(path))
        parsers = [Parser(), Parser()]
        crewmint._DEFAULT_PARSERS = [Parser()]
        attempt(lambda: print(len(crewmint.load_agents_from_dir(folder, None, parsers))))
        attempt(lambda: print(len(crewmint.load_custom_agents(folder, [Parser()]))))
        attempt(lambda: print(crewmint.load_agent_definition(pathlib.Path(folder, "a0.yaml"))))
    """,
    # Files that vanish, or turn into self-referring or exploding documents,
    # between the listing and the parse.
    "changed-files": """
        import tempfile, pathlib
        folder = pathlib.Path(tempfile.mkdtemp())
        for i in range(6): (folder / f"a{i}.yaml").write_text(f"name: a{i}\\n")
        (folder / "m.md").write_text("---\\nname: m\\n---\\nbody\\n")
        laughs = "".join(f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\\n" for i in range(1, 8))
        class Changing:
            def __init__(self, inner): self.inner, self.count = inner, 0
            def can_parse(self, path):
                self.count += 1
                if self.count % 3 == 0: path.unlink(missing_ok=True)
                elif self.count % 3 == 1: path.write_text("name: &a [*a]\\nversion: *a\\n")
                else: path.write_text("name: x\\nl0: &l0 [a]\\n" + laughs + "version: *l7\\n")
                return self.inner.can_parse(path)
            def parse(self, path):
                return self.inner.parse(path)
        parsers = [Changing(parser) for parser in crewmint._DEFAULT_PARSERS]
        attempt(lambda: print(len(crewmint.load_custom_agents(str(folder), parsers))))
        attempt(lambda: print(len(crewmint.load_agents_from_dir(folder, None, parsers))))
    """,
    # A config and agent lists whose names empty the lists and the table of
    # agents by name.
    "agent-lists": """
        class Definition:
            def __init__(self, name): self._name = name
            @property
            def enabled(self):
                spoil(self); return True
            @property
            def name(self):
                spoil(self); return Key(self._name)
        class Config:
            @property
            def custom_agents_dir(self):
                spoil(crewmint.load_custom_agents); return "c"
        crewmint.load_agents_from_dir = lambda d, c: [crewmint.LoadedAgent(Definition(f"b{i % 3}"), None) for i in range(9)]
        crewmint.load_custom_agents = lambda d: [Definition(f"b{i % 4}") for i in range(9)]
        for count in range(3):
            attempt(lambda: print(len(crewmint.load_all_agents(Config(), None, "b"))))
    """,
    # A reply whose findings empty themselves and the findings list while
    # they are read, and a print that empties the results.
    "reply-findings": """
        class Word(str):
            def lower(self):
                spoil(self); return "high"
            def strip(self):
                spoil(self); return "security"
        def findings(text):
            reply = []
            for i in range(6):
                finding = {Key("file_path"): "a.py", Key("line_number"): i, "severity": Word("x"),
                           Key("issue"): "x", "category": Word("y"), Key("confidence"): 0.5}
                reply.append(finding)
            return {Key("findings"): reply} if text == "wrapped" else reply
        json.loads = findings
        class Client:
            def __init__(self, text): self.text = text
            def complete(self, messages, **keywords):
                spoil(messages); spoil(keywords["system"])
                return types.SimpleNamespace(text=self.text)
        def hostile_print(*args, **keywords):
            for arg in args: spoil(arg)
        crewmint.print = hostile_print
        change = models.FileChange("a.py", "+x", "added") if hasattr(models, "FileChange") else None
        for text in ("plain", "wrapped"):
            agent = crewmint.LoadedAgent(crewmint.AgentDefinition("oddo", "O", "r", "p"), Client(text))
            attempt(lambda: print(len(agent.analyse([]))))
    """,
    # A parse error whose class is rebound, and its old class collected,
    # while its name is read.
    "error-class": """
        class Meta(type):
            def __getattribute__(cls, name):
                if name == "__name__" and holder:
                    error = holder.pop()
                    error.__class__ = Other
                    spoil(cls)
                return type.__getattribute__(cls, name)
        holder = []
        def make():
            class Passing(ValueError, metaclass=Meta): pass
            return Passing
        class Other(ValueError, metaclass=Meta): pass
        def loads(text):
            error = make()("bad reply")
            holder.append(error)
            raise error
        json.loads = loads
        class Client:
            def complete(self, messages, **keywords): return types.SimpleNamespace(text="[]")
        crewmint.print = lambda *args, **keywords: None
        agent = crewmint.LoadedAgent(crewmint.AgentDefinition("oddo", "O", "r", "p"), Client())
        for count in range(3):
            attempt(lambda: print(agent.analyse([])))
    """,
    # A decoded definition whose lookups empty it and whose values empty
    # their own lists while they are copied.
    "definition-data": """
        class Areas(list):
            def __iter__(self):
                spoil(self); return iter(["a", "b"])
        class Data(dict):
            def get(self, key, default=None):
                value = dict.get(self, key, default)
                spoil(self)
                return value
        for count in range(3):
            data = Data(name=Key("n"), focus_areas=Areas([1, 2]), trigger_patterns=Areas(), version=Key("2"))
            attempt(lambda: print(crewmint._dict_to_definition(data, "s")))
    """,
}


@pytest.mark.parametrize("scenario", list(_SCENARIOS.values()), ids=list(_SCENARIOS))
def test_host_code_that_spoils_what_the_module_holds(scenario):
    run_child(_PRELUDE + "\n".join(line[8:] for line in scenario.splitlines()))
