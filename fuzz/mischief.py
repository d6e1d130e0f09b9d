"""The hostile-host target: host objects that fight back while the modules
work with them.

The input bytes are a script. The first bytes pick an entry path and build
its arguments from plain and hostile values; every later hook of a hostile
value (a comparison, a hash, a property, a lookup, a call, a finaliser)
reads the next byte and does what it says: nothing, clear, shrink, grow or
overwrite the lists, dictionaries and sets that hold the value or its owner
(found with gc.get_referrers, the harness's own left alone), drop the
owner's attributes, rebind a module attribute, raise, collect, or call into
the modules again. Once the script is spent every hook does nothing.

The first byte may also starve the call: one allocation of the
interpreter, picked by the two bytes after the arguments (one of the first
1,024), fails, up to the
first hook (host code that fights back is not starved: the interpreter has
faults of its own when memory runs out, see tests/robustness/starved.py).

Every Python outcome passes, but a SystemError of the modules in a starved
call: only that, a crash or a sanitizer report is a finding. Each input
starts from the modules as imported; whatever a script rebinds or empties is
put back afterwards.
"""

from __future__ import annotations

import _testcapi
import atexit
import contextlib
import gc
import importlib.util
import inspect
import json
import logging
import os
import re
import shutil
import sys
import tempfile
import weakref
from pathlib import Path
from types import SimpleNamespace

import yaml

from quorle.review import ai_client, crewmint, models, plyfold

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "robustness"))
from hostile import quiet  # noqa: E402 - found through the tests folder
from starved import failing_allocation, from_modules, shield_nested_code  # noqa: E402 - the same

# Per input: at most this many hooks do something, and this many heap scans
# (each gc.get_referrers walks every tracked object: about 2 ms).
_MAX_ACTS = 12
_MAX_SCANS = 4
_MAX_DEPTH = 2  # nested calls into the modules from hooks
# MISCHIEF_TRACE=1 writes every step taken to stderr: the outline of a
# reproducer for a crash input.
_TRACE = bool(os.environ.get("MISCHIEF_TRACE"))


class Abort(BaseException):
    """Not an ordinary error: passes every `except Exception` of the modules."""


class _Script:
    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0
        self.acts = self.scans = self.depth = 0
        self.armed = False  # hooks act only while a module call runs
        self.busy = False  # no hook acts inside another hook's act
        self.reenter = None
        # A weak reference to the input's first finding, change or thread:
        # the owner of values that have none of their own (clients,
        # strategies, loggers, parsers), through which they reach the lists
        # the modules work on.
        self.reach = None

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n: int) -> int:
        return self.byte() % n

    def pick(self, options):
        return options[self.byte() % len(options)]

    def flag(self) -> bool:
        return self.byte() & 1 == 1


_RUN: _Script | None = None


# --- what a hook does ----------------------------------------------------------------


def _namespace(container) -> bool:
    # Module and class namespaces and function globals stay whole: emptying
    # them breaks the interpreter, not the modules under test.
    return isinstance(container, dict) and any(k in container for k in ("__module__", "__name__", "__builtins__"))


def _reachable(run: _Script, target) -> list:
    """The mutable containers that hold `target`, directly or through a tuple."""
    found: list = []
    if target is None or run.scans >= _MAX_SCANS:
        return found
    run.scans += 1
    referrers = gc.get_referrers(target)
    own = {id(found), id(referrers)}  # this function's own lists, alive until it returns
    # One level further out, through a tuple or, when the script says so,
    # through a list found (a list of groups, a dict of lists).
    further = []
    for ref in referrers:
        if isinstance(ref, (list, dict, set)):
            if id(ref) not in own and not _namespace(ref):
                found.append(ref)
        elif type(ref) is tuple and len(further) < 2:
            further.append(ref)
    lists = [c for c in found if isinstance(c, list)]
    if lists and run.flag():
        further.append(run.pick(lists))
    del lists
    for holder in further:
        if run.scans >= _MAX_SCANS:
            break
        run.scans += 1
        outer = gc.get_referrers(holder)
        own.update((id(outer), id(further)))
        found.extend(r for r in outer if isinstance(r, (list, dict, set)) and id(r) not in own and not _namespace(r))
        del outer
    del referrers, further
    return found


class _Junk:
    """Filler with a finaliser of its own: dropping it runs host code."""

    def __del__(self):
        _act(None)


def _junk(run: _Script, n: int) -> list:
    return [_Junk() if run.flag() else bytes(8 + i) for i in range(n)]


def _clear(run, containers):
    for c in containers:
        c.clear()


def _shrink(run, containers):
    for c in containers:
        if isinstance(c, list):
            del c[len(c) // 2 :]
        elif isinstance(c, dict):
            for key in list(c)[: max(1, len(c) // 2)]:
                c.pop(key, None)
        elif c:
            c.pop()


def _grow(run, containers):
    for c in containers:
        if isinstance(c, list):
            c.extend(_junk(run, 16))
        elif isinstance(c, dict):
            for i in range(16):
                c[("junk", i, id(c))] = _Junk()
        else:
            c.update(range(1000, 1016))


def _overwrite(run, containers):
    # Same sizes, other items: a kept pointer to an old item now dangles.
    for c in containers:
        if isinstance(c, list):
            c[:] = _junk(run, len(c))
        elif isinstance(c, dict):
            for key in list(c):
                c[key] = _Junk()
        else:
            n = len(c)
            c.clear()
            c.update(range(2000, 2000 + n))


def _owner_of(me):
    ref = getattr(me, "_owner", None) if me is not None else None
    if ref is None and _RUN is not None:
        ref = _RUN.reach
    return ref() if ref is not None else None


def _reach(run: _Script, items) -> None:
    for item in items:
        with contextlib.suppress(TypeError):
            run.reach = weakref.ref(item)
            return


def _act(me) -> None:
    """One step of the script at a hook of `me` (a hostile value or None)."""
    if _STARVING:
        _testcapi.remove_mem_hooks()  # no allocation fails from the first hook on
    run = _RUN
    if run is None or not run.armed or run.busy or run.acts >= _MAX_ACTS:
        return
    op = run.below(12)
    if op == 0:
        return
    run.acts += 1
    run.busy = True
    if _TRACE:
        site = sys._getframe(1).f_code.co_name
        print(f"mischief: step {op} at {type(me).__name__}.{site} (byte {run.pos - 1})", file=sys.__stderr__)
    error = None
    try:
        if op in (1, 2, 3, 4):
            target = _owner_of(me) if run.flag() else me
            containers = _reachable(run, target)
            (_clear, _shrink, _grow, _overwrite)[op - 1](run, containers)
            del containers
        elif op == 5:
            _rebind(run)
        elif op == 6:
            error = run.pick(_ERRORS)("hostile")
        elif op == 7:
            owner = _owner_of(me)
            if owner is not None and hasattr(owner, "__dict__"):
                if run.flag():
                    vars(owner).clear()
                else:
                    for key in list(vars(owner)):
                        vars(owner)[Text(key)] = vars(owner).pop(key)
            else:
                fn = run.pick(_FUNCTIONS)
                fn.__annotations__ = {} if run.flag() else _hostile_annotations(fn)
        elif op == 8:
            gc.collect()
        elif op == 9 and run.depth < _MAX_DEPTH and run.reenter is not None:
            run.depth += 1
            run.busy = False
            try:
                run.reenter()
            except Exception:
                pass
            finally:
                run.depth -= 1
        elif op == 10:
            spray = [bytes(n) for n in range(1, 64)]
            del spray
        elif op == 11 and me is not None and hasattr(me, "__dict__"):
            vars(me).clear()  # the value's own way back to its owner goes
    finally:
        run.busy = False
    if error is not None:
        raise error


_ERRORS = [ValueError, KeyError, TypeError, AttributeError, RuntimeError, IndexError, OverflowError, Abort]


# --- hostile values ---------------------------------------------------------------------


def _owned(value, owner):
    if owner is not None:
        with contextlib.suppress(TypeError):
            value._owner = weakref.ref(owner)
    return value


class Truth:
    """A comparison's answer whose truth runs a hook."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        _act(self)
        return bool(self.value)


def _answer(me, value):
    run = _RUN
    if run is None or not run.armed or not run.flag():
        return value
    return run.pick([Truth(value), NotImplemented, value])


class Text(str):
    """A text whose comparisons, hash and methods run hooks."""

    def __eq__(self, other):
        _act(self)
        return _answer(self, str.__eq__(self, other))

    def __ne__(self, other):
        _act(self)
        return _answer(self, str.__ne__(self, other))

    def __lt__(self, other):
        _act(self)
        return _answer(self, str.__lt__(self, other))

    def __hash__(self):
        _act(self)
        return str.__hash__(self)

    def __format__(self, spec):
        _act(self)
        return str.__format__(self, spec)

    def __str__(self):
        _act(self)
        return str.__str__(self)

    def __len__(self):
        _act(self)
        return str.__len__(self)

    def __getitem__(self, index):
        _act(self)
        return str.__getitem__(self, index)

    def lower(self):
        _act(self)
        return Text(str.lower(self)) if _RUN is not None and _RUN.flag() else str.lower(self)

    def split(self, *args):
        _act(self)
        return [Text(p) for p in str.split(self, *args)]

    def strip(self, *args):
        _act(self)
        return str.strip(self, *args)

    def startswith(self, *args):
        _act(self)
        return str.startswith(self, *args)

    def endswith(self, *args):
        _act(self)
        return str.endswith(self, *args)

    def encode(self, *args, **kwargs):
        _act(self)
        return str.encode(self, *args, **kwargs)


class Real(float):
    """A confidence whose comparisons and arithmetic run hooks."""

    def _compare(self, other, op):
        _act(self)
        return _answer(self, op(float(self), other))

    def __gt__(self, other):
        return self._compare(other, float.__gt__)

    def __ge__(self, other):
        return self._compare(other, float.__ge__)

    def __lt__(self, other):
        return self._compare(other, float.__lt__)

    def __eq__(self, other):
        return self._compare(other, float.__eq__)

    def __hash__(self):
        _act(self)
        return float.__hash__(self)

    def __neg__(self):
        _act(self)
        return Real(-float(self))


class Whole(int):
    """A line number or size whose arithmetic, comparisons and hash run hooks."""

    def __sub__(self, other):
        _act(self)
        return int.__sub__(self, other)

    def __rsub__(self, other):
        _act(self)
        return int.__rsub__(self, other)

    def __add__(self, other):
        _act(self)
        return int.__add__(self, other)

    def __eq__(self, other):
        _act(self)
        return _answer(self, int.__eq__(self, other))

    def __lt__(self, other):
        _act(self)
        return _answer(self, int.__lt__(self, other))

    def __gt__(self, other):
        _act(self)
        return _answer(self, int.__gt__(self, other))

    def __hash__(self):
        _act(self)
        return int.__hash__(self)

    def __index__(self):
        _act(self)
        return int(self)


class Rank:
    """A rank table value: ordered, but by host code."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        _act(self)
        return False

    def __lt__(self, other):
        _act(self)
        return self.value < getattr(other, "value", other)

    def __gt__(self, other):
        _act(self)
        return self.value > getattr(other, "value", other)

    __hash__ = object.__hash__


class Table(dict):
    """A mapping whose lookups run hooks."""

    def get(self, key, default=None):
        _act(self)
        return dict.get(self, key, default)

    def __getitem__(self, key):
        _act(self)
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        _act(self)
        return dict.__contains__(self, key)

    def keys(self):
        _act(self)
        return dict.keys(self)

    def __iter__(self):
        _act(self)
        return dict.__iter__(self)


class Bag(set):
    """A set whose membership test runs a hook."""

    def __contains__(self, item):
        _act(self)
        return set.__contains__(self, item)

    def __rsub__(self, other):
        _act(self)
        return set(other) - set(self)


class Items(list):
    """A list whose iteration and length run hooks."""

    def __iter__(self):
        for i, item in enumerate(list.copy(self)):
            _act(self)
            yield item
            if i > 64:
                return

    def __len__(self):
        _act(self)
        return list.__len__(self)


def _text(run, plain: str, owner=None):
    return _owned(Text(plain), owner) if run.flag() else plain


def _real(run, plain: float, owner=None):
    return _owned(Real(plain), owner) if run.flag() else plain


def _whole(run, plain: int, owner=None):
    return _owned(Whole(plain), owner) if run.flag() else plain


def _hostile_annotations(fn):
    mapping = Table() if _RUN is not None and _RUN.flag() else {}
    for key, value in dict(fn.__annotations__).items():
        mapping[Text(key)] = Text(value)
    return mapping


# --- findings -----------------------------------------------------------------------------

_FILES = ["a.py", "b.py"]
_SEVERITIES = ["critical", "high", "medium", "low", "info", "odd", "HIGH"]
_ISSUES = ["null pointer deref here", "the null pointer deref", "slow loop in handler", "a the of", ""]
_AGENTS = ["oddo", "pimsa", "runo", ""]
_FIELDS = ("file_path", "line_number", "severity", "issue", "suggestion", "confidence", "agent_name", "category")


class Watched(models.AIReview):
    """A finding whose every field read runs a hook."""

    def __getattribute__(self, name):
        if name in _FIELDS:
            _act(self)
        return object.__getattribute__(self, name)


class Computed(models.AIReview):
    """A finding whose severity and confidence are properties."""

    @property
    def severity(self):
        _act(self)
        return vars(self).get("_severity")

    @severity.setter
    def severity(self, value):
        vars(self)["_severity"] = value

    @property
    def confidence(self):
        _act(self)
        return vars(self).get("_confidence")

    @confidence.setter
    def confidence(self, value):
        vars(self)["_confidence"] = value


def _finding(run: _Script, locations: list):
    plain = dict(
        file_path=run.pick(_FILES),
        line_number=run.below(2),
        severity=run.pick(_SEVERITIES),
        issue=run.pick(_ISSUES),
        suggestion="fix it",
        confidence=run.pick([0.1, 0.5, 0.9, 0.5]),
        agent_name=run.pick(_AGENTS),
    )
    locations.append((plain["file_path"], plain["line_number"]))
    kind = run.below(6)
    cls = {2: Watched, 3: Computed}.get(kind, models.AIReview)
    finding = cls(**plain)
    values = vars(finding)
    for name in ("file_path", "severity", "issue", "agent_name"):
        key = name if name in values else "_" + name
        if key in values:
            values[key] = _text(run, values[key], finding)
    for name in ("confidence",):
        key = name if name in values else "_" + name
        values[key] = _real(run, values[key], finding)
    values["line_number"] = _whole(run, values["line_number"], finding)
    if kind == 4:
        # A str-subclass key in the instance dictionary: reading the
        # attribute compares it with host code.
        name = run.pick(["file_path", "severity", "agent_name", "confidence", "issue"])
        if name in values:
            values[_owned(Text(name), finding)] = values.pop(name)
    if kind == 5:
        values["extra"] = _Junk()
    return finding


def _findings(run: _Script, locations: list):
    items = [_finding(run, locations) for _ in range(1 + run.below(6))]
    shape = run.below(4)
    if shape == 1:
        return tuple(items)
    if shape == 2:
        return Items(items)
    return items


class Strategy:
    def are_duplicates(self, a, b):
        _act(self)
        return _RUN.pick([True, False, Truth(True), Truth(False), None, 1]) if _RUN else False


def _strategies(run: _Script):
    return run.pick(
        [
            lambda: None,
            lambda: None,
            lambda: [],
            lambda: plyfold._DEFAULT_STRATEGIES,
            lambda: [Strategy()],
            lambda: [plyfold.SameFileLineStrategy(), Strategy(), plyfold.SimilarIssueStrategy()],
            lambda: Items([plyfold.SimilarIssueStrategy(), Strategy()]),
        ]
    )()


# --- clients ------------------------------------------------------------------------------


class Reply:
    def __init__(self, text):
        self._text = text

    @property
    def text(self):
        _act(self)
        return self._text


class Client:
    """A model client whose `complete` and reply run hooks."""

    def __init__(self, texts):
        self.texts = texts

    def complete(self, messages, **keywords):
        _act(self)
        run = _RUN
        if run is None or not self.texts:
            return Reply("[]")
        text = run.pick(self.texts)
        if run.flag():
            text = _owned(Text(text), self)
        return Reply(text)


def _synthesis_replies(locations):
    entries = [{"file": f, "line": line, "issue": "merged", "suggestion": "s"} for f, line in locations]
    return [json.dumps(entries), json.dumps(entries), json.dumps(entries * 2), "[1, {}, {\"line\": null}]", "x"]


# --- module attributes a hook may rebind ---------------------------------------------------


def _wrapped(original):
    def hostile(*args, **kwargs):
        _act(None)
        return original(*args, **kwargs)

    return hostile


class Logger:
    def __getattr__(self, name):
        _act(self)
        return lambda *args, **kwargs: _act(self)


def _severity_table(run):
    return run.pick(
        [
            lambda: Table({"critical": 0, "high": 1, "medium": 2, "low": 3, "info": 4}),
            lambda: {w: Rank(i) for i, w in enumerate(["critical", "high", "medium", "low", "info"])},
            lambda: {Text(w): i for i, w in enumerate(["critical", "high", "medium", "low", "info"])},
            lambda: {},
            lambda: None,
        ]
    )()


def _json_namespace(original):
    def loads(text, *args, **kwargs):
        _act(None)
        return _hostile_json(original.loads(text, *args, **kwargs))

    return SimpleNamespace(loads=loads, dumps=_wrapped(original.dumps), JSONDecodeError=original.JSONDecodeError)


def _hostile_json(value):
    run = _RUN
    if isinstance(value, dict):
        table = Table() if run is not None and run.flag() else {}
        for key, item in value.items():
            table[Text(key)] = _hostile_json(item)
        return table
    if isinstance(value, list):
        return Items(_hostile_json(v) for v in value) if run is not None and run.flag() else [
            _hostile_json(v) for v in value
        ]
    if isinstance(value, str):
        return Text(value)
    return value


# (owner, name, maker): what a rebinding hook may assign.
_REBINDS = [
    (plyfold, "_SEVERITY_ORDER", _severity_table),
    (plyfold, "_DEFAULT_STRATEGIES", lambda run: run.pick([[], [Strategy()], Items(plyfold._DEFAULT_STRATEGIES)])),
    (plyfold.SimilarIssueStrategy, "_OVERLAP_THRESHOLD", lambda run: run.pick([2.0, 0.0, Real(0.6), Rank(1)])),
    (plyfold.SimilarIssueStrategy, "_LINE_PROXIMITY", lambda run: run.pick([0, Whole(3), 10**30, -1])),
    (plyfold.SimilarIssueStrategy, "_STOPWORDS", lambda run: run.pick([set(), {Text("the")}, Bag({"the", "a"})])),
    (plyfold, "_synthesise_contradictions", lambda run: _wrapped(vars(plyfold)["_synthesise_contradictions"])),
    (plyfold, "_detect_contradiction_groups", lambda run: _wrapped(vars(plyfold)["_detect_contradiction_groups"])),
    (plyfold, "_parse_synthesis_response", lambda run: _wrapped(vars(plyfold)["_parse_synthesis_response"])),
    (plyfold, "_parse_thread_decisions", lambda run: _wrapped(vars(plyfold)["_parse_thread_decisions"])),
    (plyfold, "ConsolidationResult", lambda run: _wrapped(vars(plyfold)["ConsolidationResult"])),
    (plyfold, "AIReview", lambda run: _wrapped(models.AIReview)),
    (plyfold, "TAVI", lambda run: Text("tavi")),
    (plyfold, "_log", lambda run: Logger()),
    (plyfold, "json", lambda run: _json_namespace(json)),
    (plyfold, "_THREAD_BATCH_SIZE", lambda run: run.pick([1, 2, Whole(2)])),
    (crewmint, "_SEV_MAP", lambda run: run.pick([Table(vars(crewmint)["_SEV_MAP"]), {}])),
    (crewmint, "_AGENT_CANONICAL_CATEGORY", lambda run: Table(vars(crewmint)["_AGENT_CANONICAL_CATEGORY"])),
    (crewmint, "_KNOWN_CATEGORIES", lambda run: Bag({"security", "performance"})),
    (crewmint, "_FRONTMATTER_RE", lambda run: run.pick([re.compile("^---\n(.*?)\n---\n(.*)", re.S), None])),
    (crewmint, "_DEFAULT_PARSERS", lambda run: run.pick([[], [Parser()], Items(vars(crewmint)["_DEFAULT_PARSERS"])])),
    (crewmint, "Path", lambda run: _wrapped(Path)),
    (crewmint, "sorted", lambda run: _wrapped(sorted)),
    (crewmint, "LoadedAgent", lambda run: _wrapped(vars(crewmint)["LoadedAgent"])),
    (crewmint, "_is_safe_path", lambda run: _wrapped(vars(crewmint)["_is_safe_path"])),
    (crewmint, "load_custom_agents", lambda run: _wrapped(vars(crewmint)["load_custom_agents"])),
    (crewmint, "_normalise_category", lambda run: _wrapped(vars(crewmint)["_normalise_category"])),
    (crewmint, "AIReview", lambda run: _wrapped(models.AIReview)),
    (crewmint, "logger", lambda run: Logger()),
    (crewmint, "print", lambda run: _wrapped(print)),
    (crewmint, "yaml", lambda run: SimpleNamespace(safe_load=lambda s: _hostile_json(yaml.safe_load(s)))),
    (json, "loads", lambda run: _json_namespace(_ORIGINAL_JSON).loads),
]
_ORIGINAL_JSON = SimpleNamespace(loads=json.loads, dumps=json.dumps, JSONDecodeError=json.JSONDecodeError)


def _rebind(run: _Script) -> None:
    owner, name, maker = run.pick(_REBINDS)
    value = maker(run)
    if _TRACE:
        print(f"mischief: {getattr(owner, '__name__', owner)}.{name} = {value!r:.80}", file=sys.__stderr__)
    setattr(owner, name, value)


# --- restoring the modules after each input ---------------------------------------------


def _bridge_functions():
    kind = type(plyfold.consolidate)
    found = []
    for module in (plyfold, crewmint):
        for value in list(vars(module).values()):
            if type(value) is kind:
                found.append(value)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                found.extend(v for v in vars(value).values() if type(v) is kind)
                found.extend(v.fget for v in vars(value).values() if isinstance(v, property) and type(v.fget) is kind)
    return found


_FUNCTIONS = _bridge_functions()


class _Snapshot:
    """Module namespaces, class attributes, function annotations and the
    contents of the modules' own containers, as imported."""

    def __init__(self) -> None:
        self.namespaces = [(m, dict(vars(m))) for m in (plyfold, crewmint, json)]
        self.classes = [(c, dict(vars(c))) for c in (plyfold.SimilarIssueStrategy,)]
        self.annotations = [(f, f.__annotations__, dict(f.__annotations__)) for f in _FUNCTIONS]
        self.contents = []
        for _, names in self.namespaces + self.classes:
            for value in names.values():
                if type(value) in (list, dict, set) and not _namespace(value):
                    self.contents.append((value, value.copy()))

    def restore(self) -> None:
        for module, names in self.namespaces:
            space = vars(module)
            for key in [k for k in space if k not in names or type(k) is not str]:
                del space[key]
            for key, value in names.items():
                if space.get(key, _MISSING) is not value:
                    space[key] = value
        for cls, names in self.classes:
            for key, value in names.items():
                if key != "__dict__" and key != "__weakref__" and vars(cls).get(key, _MISSING) is not value:
                    setattr(cls, key, value)
        for fn, mapping, saved in self.annotations:
            if fn.__annotations__ is not mapping:
                fn.__annotations__ = mapping
            if mapping != saved:
                mapping.clear()
                mapping.update(saved)
        for container, saved in self.contents:
            if container != saved:
                if isinstance(container, list):
                    container[:] = saved
                else:
                    container.clear()
                    container.update(saved)


_MISSING = object()

# --- agent files, definitions, paths and parsers ------------------------------------------

_ROOT = Path(tempfile.mkdtemp(prefix="quorle-hostile-"))
atexit.register(shutil.rmtree, _ROOT, True)
_BUILTIN = _ROOT / "agents"
_CUSTOM = _ROOT / "custom"
for folder, files in {
    _BUILTIN: {
        "a.yaml": "name: alpha\nsystem_prompt: Look.\n",
        "b.md": "---\nname: beta\nenabled: false\n---\nBody.\n",
        "c.yml": "name: [unhashable]\n",
        "d.md": "no front matter\n",
    },
    _CUSTOM: {"a.yaml": "name: alpha\nversion: 2\n", "e.md": "---\nname: epsilon\n---\nPrompt.\n", "f.yaml": ":\n"},
}.items():
    folder.mkdir()
    for file_name, content in files.items():
        (folder / file_name).write_text(content)


class Definition:
    """An agent definition whose fields are properties."""

    def __init__(self, name):
        self._name = name

    @property
    def name(self):
        _act(self)
        return self._name

    @property
    def enabled(self):
        _act(self)
        return Truth(True)

    @property
    def system_prompt(self):
        _act(self)
        return Text("Review it.")

    @property
    def severity_default(self):
        _act(self)
        return Text("Major")


class Parser:
    def can_parse(self, path):
        _act(self)
        return Truth(str(path).endswith((".yaml", ".yml", ".md")))

    def parse(self, path):
        _act(self)
        if _RUN is not None and _RUN.flag():
            return _owned(Definition(Text(path.stem)), self)
        return crewmint.load_agent_definition(path)


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        _act(self)
        return Text(str(self.path)) if _RUN is not None and _RUN.flag() else str(self.path)


class Config:
    def __init__(self, value):
        self.value = value

    @property
    def custom_agents_dir(self):
        _act(self)
        return self.value


def _folder(run, path: Path):
    return run.pick([lambda: str(path), lambda: path, lambda: Text(str(path)), lambda: PathLike(path)])()


# --- the entry paths ------------------------------------------------------------------------


def _consolidate(run: _Script):
    locations: list = []
    findings = _findings(run, locations)
    _reach(run, findings)
    strategies = _strategies(run)
    min_confidence = run.pick([0.0, 0.0, 0.5, Real(0.3)])
    client = Client(_synthesis_replies(locations)) if run.flag() else None
    return lambda: plyfold.consolidate(findings, strategies, min_confidence, client)


def _synthesis(run: _Script):
    locations: list = []
    findings = _findings(run, locations)
    _reach(run, findings)
    client = Client(_synthesis_replies(locations))
    call = run.pick(
        [
            lambda: plyfold._synthesise_contradictions(findings, client),
            lambda: plyfold._detect_contradiction_groups(findings),
            lambda: plyfold._build_synthesis_prompt([list(findings)]),
        ]
    )
    return call


class Thread(dict):
    def get(self, key, default=None):
        _act(self)
        return dict.get(self, key, default)


def _reply_threads(run: _Script):
    threads = []
    for i in range(1 + run.below(20)):
        kind = run.below(5)
        fingerprint = _text(run, f"fp{i}")
        if kind == 0:
            threads.append(_owned(Thread(fingerprint=fingerprint, replies=[_text(run, "fixed")]), None))
        elif kind == 1:
            threads.append(Text("not a mapping"))
        else:
            threads.append({_text(run, "fingerprint"): fingerprint, "replies": ["done"]})
    decisions = json.dumps([{"fingerprint": f"fp{i}", "decision": "acknowledged_fixed"} for i in range(3)])
    client = Client([decisions, "{}", "not json", "[]"])
    if run.flag():
        client = None
    _reach(run, [t for t in threads if isinstance(t, Thread)])
    threads = Items(threads) if run.flag() else threads
    consolidator = plyfold.TaviConsolidator(client)
    return lambda: consolidator.analyse_reply_threads(threads)


class Change:
    def __init__(self, path, diff):
        self._path, self._diff = path, diff

    @property
    def file_path(self):
        _act(self)
        return self._path

    @property
    def diff(self):
        _act(self)
        return self._diff


class Shared:
    def __bool__(self):
        _act(self)
        return True

    @property
    def languages(self):
        _act(self)
        return Items([Text("python"), "c"])

    @property
    def risk_areas(self):
        _act(self)
        return [Text("auth")]

    @property
    def summary(self):
        _act(self)
        return Text("summary")


def _analyse(run: _Script):
    if run.flag():
        definition = Definition(Text("pimsa"))
    else:
        definition = crewmint.AgentDefinition(
            _text(run, "pimsa"), "Pimsa", "r", _text(run, "Look."), severity_default=_text(run, "Major")
        )
    changes = []
    for i in range(run.below(4)):
        if run.flag():
            changes.append(Change(_text(run, f"f{i}.py"), _text(run, "+x = 1")))
        else:
            changes.append(models.FileChange(_text(run, f"f{i}.py"), _text(run, "+x = 1")))
    _reach(run, changes)
    if run.flag():
        changes = Items(changes)
    shared = run.pick(
        [
            lambda: None,
            lambda: Shared(),
            lambda: models.SharedAnalysisResult([_text(run, "python")], [_text(run, "io")], _text(run, "s")),
        ]
    )()
    findings = [
        {"file_path": "a.py", "line_number": 3, "severity": "CRITICAL", "issue": "x", "confidence": 0.5,
         "category": "Security "},
        {"severity": "minor", "category": "odd"},
        {"line_number": "7", "confidence": "0.25"},
    ]
    replies = [json.dumps(findings), json.dumps({"findings": findings}), "```json\n[]\n```", "nope", "[1, 2]"]
    agent = crewmint.LoadedAgent(definition, Client(replies))
    return lambda: agent.analyse(changes, shared)


def _directories(run: _Script):
    parsers = run.pick([lambda: None, lambda: [], lambda: [Parser()], lambda: [Parser(), *crewmint._DEFAULT_PARSERS]])()
    client = Client(["[]"])
    if run.flag():
        directory = _folder(run, _BUILTIN)
        return lambda: crewmint.load_agents_from_dir(directory, client, parsers)
    if run.flag():
        custom = _folder(run, _CUSTOM)
        return lambda: crewmint.load_custom_agents(custom, parsers)
    custom = run.pick([lambda: _folder(run, _CUSTOM), lambda: None, lambda: Text(""), lambda: str(_ROOT / "x")])
    config = Config(custom())
    builtin = _folder(run, _BUILTIN)
    return lambda: crewmint.load_all_agents(config, client, builtin)


def _function_attributes(run: _Script):
    fn = run.pick(_FUNCTIONS)
    if run.flag():
        fn.__annotations__ = _hostile_annotations(fn)
    reads = [
        lambda: fn.__signature__,
        lambda: inspect.signature(fn),
        lambda: fn.__doc__,
        lambda: fn.__defaults__,
        lambda: repr(fn),
        lambda: fn.__annotations__.get(Text("return")),
        lambda: fn(**{Text(name): None for name in inspect.signature(fn).parameters}),
    ]
    read = run.pick(reads)
    return read


class _Holder:
    """Kept by a dying module copy: its finaliser takes weak references to
    the copy's functions, whose callbacks read or call them while the
    collector clears them."""

    refs: list = []
    read = None

    def __del__(self):
        values = list(vars(self.module).values())
        for cls in [v for v in values if isinstance(v, type) and v.__module__ == self.module.__name__]:
            values.extend(vars(cls).values())
        _Holder.refs.extend(weakref.ref(v, _Holder.touch) for v in values if type(v).__name__ == "function")

    @staticmethod
    def touch(_ref):
        for ref in _Holder.refs:
            f = ref()
            if f is not None and _Holder.read is not None:
                with contextlib.suppress(Exception):
                    _Holder.read(f)


def _module_copy(run: _Script):
    name = run.pick(["quorle.review.plyfold", "quorle.review.crewmint"])
    reads = [
        lambda f: f.__doc__,
        lambda f: f.__annotations__,
        lambda f: f.__defaults__,
        lambda f: f.__signature__,
        lambda f: repr(f),
        lambda f: inspect.signature(f),
        lambda f: f(),
    ]
    read = run.pick(reads)

    def go():
        spec = importlib.util.find_spec(name)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.holder = _Holder()
        module.holder.module = module
        del module, spec
        _Holder.read = read
        try:
            gc.collect()
        finally:
            _Holder.read = None
            _Holder.refs.clear()

    return go


def _runaway(run: _Script):
    # Host code that calls back into the module that called it, until the
    # interpreter's recursion limit (its default, or one close above the
    # current depth) stops it: a RecursionError, never a crash.
    limit = run.pick([80, 200, 80, 200, 80, 200, None])  # the default limit is slow under ASan: rarely
    findings = [models.AIReview("a.py", 1, "high", "x", "", 0.5, "oddo")] * 2
    definition = crewmint.AgentDefinition("pimsa", "Pimsa", "r", "p")

    class Again:
        def are_duplicates(self, a, b):
            plyfold.consolidate(findings, [self])
            return False

        def complete(self, messages, **keywords):
            return routes[route]()

        @property
        def name(self):
            return routes[route]()

    again = Again()
    routes = [
        lambda: plyfold.consolidate(findings, [again]),
        lambda: crewmint.LoadedAgent(definition, again).analyse([]),
        lambda: plyfold.TaviConsolidator(again).analyse_reply_threads([{"fingerprint": "x"}]),
        lambda: plyfold.consolidate([models.AIReview("a.py", 1, "high", "x", "", 0.5, "oddo"),
                                     models.AIReview("a.py", 1, "low", "x", "", 0.5, "pimsa")], [], 0.0, again),
        lambda: crewmint.LoadedAgent(again, None).analyse([]),
    ]
    route = run.below(len(routes))

    def call():
        saved = sys.getrecursionlimit()
        if limit is not None:
            depth, frame = 0, sys._getframe()
            while frame is not None:
                depth, frame = depth + 1, frame.f_back
            sys.setrecursionlimit(depth + limit)
        try:
            routes[route]()
        finally:
            sys.setrecursionlimit(saved)

    return call


_ENTRIES = [_consolidate, _consolidate, _synthesis, _synthesis, _reply_threads, _analyse, _directories,
            _function_attributes, _module_copy, _runaway]

# A module copy's import and a runaway recursion would starve the interpreter's
# own code most of all.
_STARVABLE = {_consolidate, _synthesis, _reply_threads, _analyse, _directories, _function_attributes}

_SNAPSHOT = _Snapshot()
_LOGGERS = [logging.getLogger(m.__name__) for m in (plyfold, crewmint)]
_STARVING = False
_SHIELDED = False


@contextlib.contextmanager
def _starved(at: int | None):
    global _STARVING, _SHIELDED
    if at is None:
        yield
        return
    if not _SHIELDED:
        shield_nested_code()
        _SHIELDED = True
    _STARVING = True
    try:
        with failing_allocation(at):
            yield
    finally:
        _STARVING = False


def check_hostile(data: bytes) -> None:
    """First byte: the entry path, and whether the call is starved; the rest
    builds its arguments, picks the failing allocation and then drives the
    hooks."""
    global _RUN
    run = _Script(data)
    saved_hook = sys.unraisablehook
    sys.unraisablehook = lambda _: None
    _RUN = run
    try:
        with quiet(*_LOGGERS):
            first = run.byte()
            entry = _ENTRIES[first % len(_ENTRIES)]
            starve = (first // len(_ENTRIES)) % 2 == 1 and entry in _STARVABLE
            call = entry(run)
            for _ in range(run.below(3)):
                _rebind(run)
            at = run.byte() << 2 | run.below(4) if starve else None
            run.reenter = call
            run.armed = True
            try:
                with _starved(at):
                    call()
            except SystemError as error:
                if at is not None and from_modules(error, (__file__,)):
                    raise AssertionError(f"SystemError from the modules with allocation {at} failing") from error
            except (Exception, Abort):
                pass
    finally:
        run.armed = False
        _RUN = None
        run.reenter = None
        _SNAPSHOT.restore()
        sys.unraisablehook = saved_hook
