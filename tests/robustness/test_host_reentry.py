"""Host code that re-enters the modules, rebinds what they read, or meets
their function objects half torn down by the collector.

Each case runs in a fresh interpreter: the faults it guards against crash the
process, and some show only when nothing was raised earlier in the process.
"""

from __future__ import annotations

import json
import textwrap

import pytest

from child_process import run_child

MODULES = ("plyfold", "crewmint")


def last_line(script: str) -> str:
    """Runs `script` in a new interpreter; returns its last output line."""
    return run_child(script, timeout=180).stdout.strip().splitlines()[-1]


# --- runaway recursion ---------------------------------------------------------

RECURSION = {
    # A strategy re-enters consolidate: its errors are dropped, as a Python
    # consolidate's guarded strategies drop them.
    "plyfold": """
        F = [models.AIReview("a.py", 1, "high", "x", "", 0.5, "oddo")] * 2
        class Again:
            def are_duplicates(self, a, b):
                plyfold.consolidate(F, [self]); return False
        result = plyfold.consolidate(F, [Again()])
        print(len(result.findings), result.duplicates_removed)
    """,
    # The model client re-enters the review run: RecursionError reaches the caller.
    "crewmint": """
        agent = crewmint.LoadedAgent(crewmint.AgentDefinition("a", "A", "r", "p"), None)
        class Client:
            def complete(self, messages, **kw): return agent.analyse([])
        agent._client = Client()
        try:
            agent.analyse([])
        except RecursionError:
            print("RecursionError")
    """,
    # Through both modules in turn: any outcome but a crash.
    "both": """
        F = [models.AIReview("a.py", 1, "high", "x", "", 0.5, "oddo")] * 2
        agent = crewmint.LoadedAgent(crewmint.AgentDefinition("a", "A", "r", "p"), None)
        class Again:
            def are_duplicates(self, a, b):
                agent.analyse([]); return False
        class Client:
            def complete(self, messages, **kw): return plyfold.consolidate(F, [Again()])
        agent._client = Client()
        try:
            agent.analyse([])
        except Exception as error:
            pass
        print("done")
    """,
}
EXPECTED = {"plyfold": "2 0", "crewmint": "RecursionError", "both": "done"}


@pytest.mark.parametrize("limit", [None, 1_000_000], ids=["default-limit", "raised-limit"])
@pytest.mark.parametrize("order", [MODULES, MODULES[::-1]], ids=["plyfold-first", "crewmint-first"])
@pytest.mark.parametrize("route", sorted(RECURSION))
def test_runaway_recursion_ends_in_recursion_error(route, order, limit):
    # Nothing is raised before the recursion: the first error of the process
    # is the one at the limit.
    imports = "".join(f"from quorle.review import {name}\n" for name in order)
    raise_limit = f"import sys; sys.setrecursionlimit({limit})\n" if limit else ""
    script = imports + "from quorle.review import models\n" + raise_limit + textwrap.dedent(RECURSION[route])
    assert last_line(script) == EXPECTED[route]


@pytest.mark.parametrize("name", MODULES)
def test_a_module_executed_at_the_limit_fails_cleanly(name):
    # The first execution of the module in the process, at every depth up
    # from the deepest reachable one (each level through C), until one succeeds.
    out = last_line(f"""
        import importlib.util, sys
        name = "quorle.review.{name}"
        assert name not in sys.modules
        sys.setrecursionlimit(1_000_000)
        spec = importlib.util.find_spec(name)
        def at_depth(n, last):
            return list(map(at_depth, [n - 1], [last]))[0] if n else last()
        def execute():
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            spec.loader.exec_module(module)
            return module
        low, high = 0, 2000
        while low < high:
            middle = (low + high + 1) // 2
            try:
                at_depth(middle, lambda: None)
                low = middle
            except RecursionError:
                high = middle - 1
        for n in range(low, 0, -1):
            try:
                module = at_depth(n, execute)
                break
            except RecursionError:
                pass
        print(low - n > 0 and module.__name__ == name)
    """)
    assert out == "True"


# --- host code rebinding what a function object reads --------------------------


@pytest.mark.parametrize("function", ["plyfold.consolidate", "crewmint.load_agent_definition",
                                      "crewmint.LoadedAgent.analyse"])
def test_signature_survives_annotations_rebound_by_a_key(function):
    # The key's __eq__ replaces the mapping being searched and reuses its memory.
    module, _, path = function.partition(".")
    out = last_line(f"""
        import functools
        from quorle.review import {module} as module
        f = functools.reduce(getattr, "{path}".split("."), module)
        first = next(iter(f.__annotations__))
        spray = []
        class Key(str):
            __hash__ = str.__hash__
            def __eq__(self, o):
                f.__annotations__ = {{}}; spray.extend(b"\\xff" * n for n in range(1, 400))
                return str.__eq__(self, o)
        class D(dict): pass
        f.__annotations__ = D({{Key(first): "list"}})
        print(f.__signature__.parameters[first].annotation == "list" and f.__annotations__ == {{}})
    """)
    assert out == "True"


def test_argument_errors_survive_a_keyword_that_rebinds_the_name():
    out = last_line("""
        from quorle.review import plyfold
        f = plyfold.consolidate
        class Key(str):
            __hash__ = str.__hash__
            def __eq__(self, o):
                f.__qualname__ = "x" * 50
                return False
            def __str__(self):
                f.__qualname__ = "y" * 50
                return "odd"
        try:
            f(**{Key("findings"): 1})
        except TypeError as error:
            print(error)
    """)
    assert out.endswith("() got an unexpected keyword argument 'odd'")


# --- function objects cleared by the collector ----------------------------------

# What a Python function gives once the collector has cleared it.
CLEARED = {
    "__doc__": None,
    "__annotations__": {},
    "__defaults__": None,
    "__kwdefaults__": None,
    "__globals__": None,
    "__dict__": {},
    "__module__": None,
    "__name__": "",
    "__qualname__": "",
}

READ_CLEARED = textwrap.dedent("""
    import inspect, pickle
    ATTRIBUTES = %r
    def read(f):
        seen = {a: getattr(f, a) for a in ATTRIBUTES}
        seen["repr"] = repr(f).split(" at ")[0]
        signature = inspect.signature(f)
        # Parameters stay, their defaults and annotations go.
        seen["signature"] = all(p.default is p.empty and p.annotation is p.empty for p in signature.parameters.values())
        try:
            f()
        except SystemError as error:
            seen["call"] = str(error)
        return seen
""" % (list(CLEARED),))
EXPECTED_READ = {**CLEARED, "repr": "<function ", "signature": True, "call": "the module's state is gone"}


@pytest.mark.parametrize("name", MODULES)
def test_functions_cleared_by_the_collector_read_as_python_functions_do(name):
    # A finaliser in a dropped module copy keeps weak references to its
    # functions; their callbacks read functions the collector already cleared
    # (and, as often, whose type it emptied).
    out = last_line(READ_CLEARED + textwrap.dedent(f"""
        import gc, importlib.util, json, weakref
        name = "quorle.review.{name}"; refs = []; reads = []
        def ours(v):
            return type(v).__name__ == "function" and type(v) is not type(read)
        def touch(_):
            for r in refs:
                f = r()
                if f is not None and f.__qualname__ == "":  # cleared
                    reads.append(read(f))
        class Holder:
            def __del__(self):
                found = list(vars(self.module).values())
                found += [m for c in found if isinstance(c, type) for m in vars(c).values()]
                refs.extend(weakref.ref(v, touch) for v in found if ours(v))
        importlib.import_module(name)
        spec = importlib.util.find_spec(name)
        m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)
        m.holder = Holder(); m.holder.module = m
        del m; gc.collect()
        print(json.dumps(reads))
    """))
    reads = json.loads(out)
    assert reads and all(seen == EXPECTED_READ for seen in reads)


@pytest.mark.parametrize(("name", "qualname"), [
    ("plyfold", "consolidate"),
    ("plyfold", "TaviConsolidator.analyse_reply_threads"),
    ("crewmint", "load_agent_definition"),
    ("crewmint", "LoadedAgent.analyse"),
])
def test_a_cleared_function_or_method_reads_as_a_python_function_does(name, qualname):
    # The collector's clear step, taken directly on a function of a module copy.
    out = last_line(READ_CLEARED + textwrap.dedent(f"""
        import ctypes, functools, importlib.util, json, types
        importlib.import_module("quorle.review.{name}")  # the copy's classes find it
        spec = importlib.util.find_spec("quorle.review.{name}")
        m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)
        f = functools.reduce(getattr, "{qualname}".split("."), m)
        api = ctypes.pythonapi
        api.PyType_GetSlot.restype = ctypes.c_void_p
        api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(api.PyType_GetSlot(type(f), 51))  # Py_tp_clear
        clear_python = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(api.PyType_GetSlot(types.FunctionType, 51))
        def python_function(a, b=1) -> int: "text"
        assert clear(f) == 0 and clear_python(python_function) == 0
        assert {{a: getattr(python_function, a) for a in ATTRIBUTES}} == {{a: getattr(f, a) for a in ATTRIBUTES}}
        print(json.dumps(read(f)))
    """))
    assert json.loads(out) == EXPECTED_READ
