"""Daemon threads still inside a module call when the interpreter exits.

CPython 3.12 ends such a thread where it waits to take the GIL back, with a
forced unwind through every C++ frame on its stack, while the main thread
finalises. Each case starts workers that loop over one entry path, each with
the host code that the path calls (model clients that wait on the network,
strategies, the host's finding record, logging handlers, print, PyYAML, a
finaliser), lets the main thread return while they run, and expects the
process to exit as it would with the same loop in Python: status 0.
"""

from __future__ import annotations

import textwrap

import pytest

from child_process import run_child

PRELUDE = """
    import importlib.util, logging, os, sys, tempfile, threading, time
    from quorle.review import crewmint, plyfold, models
    from quorle.review.ai_client import Completion

    def busy(seconds=0.002):
        # Host code that gives the GIL away, as a network wait does.
        time.sleep(seconds)

    class SlowHandler(logging.Handler):
        def emit(self, record):
            self.format(record); busy()

    class SlowStdout:
        def write(self, text): busy(); return len(text)
        def flush(self): pass

    class Client:
        def __init__(self, reply): self.reply = reply
        def complete(self, messages, **keywords):
            busy(0.02)
            if isinstance(self.reply, BaseException): raise self.reply
            return Completion(self.reply)

    def finding(line, agent, confidence=0.9, issue="x"):
        return models.AIReview("f.py", line, "high", issue, "", confidence, agent)

    FINDINGS = [finding(i % 7, "ab"[i % 2], 0.5 + i / 100) for i in range(40)]
    CONTRADICTING = [finding(3, "oddo"), finding(3, "runo", issue="y")]
    SYNTHESIS = '[{"file": "f.py", "line": 3, "issue": "z", "suggestion": "s"}]'
    THREADS = [{"fingerprint": f"fp{i}", "finding": "x", "replies": ["ok"]} for i in range(20)]
    DECISIONS = '[{"fingerprint": "fp1", "decision": "acknowledged_fixed", "reply_draft": "r"}]'
    AGENTS = tempfile.mkdtemp()
    for name in "abcdef":
        with open(os.path.join(AGENTS, name + ".yaml"), "w") as out:
            out.write(f"name: {name}\\nrole: r\\nfocus_areas: [a, b, c]\\nsystem_prompt: |\\n  p\\n  q\\n")
    with open(os.path.join(AGENTS, "broken.yaml"), "w") as out:
        out.write("role: no name\\n")
    AGENT = crewmint.LoadedAgent(crewmint.AgentDefinition("a", "A", "r", "p"), Client("[]"))
    CHANGES = [models.FileChange("f.py", "+x = 1\\n")]
"""

# One loop body per entry path and kind of host code it meets.
ENTRIES = {
    "strategy": """
        class Strategy:
            def are_duplicates(self, a, b): return a.line_number == b.line_number
        work = lambda: plyfold.consolidate(FINDINGS, strategies=[Strategy()])
    """,
    "strategy-finaliser": """
        class Slow:
            def __bool__(self): return False
            def __del__(self): busy()
        class Strategy:
            def are_duplicates(self, a, b): return Slow()
        work = lambda: plyfold.consolidate(FINDINGS[:8], strategies=[Strategy()])
    """,
    "synthesis-client": """
        work = lambda: plyfold.consolidate(CONTRADICTING, ai_client=Client(SYNTHESIS))
    """,
    "synthesis-failure-logged": """
        logging.getLogger("quorle.review.plyfold").addHandler(SlowHandler())
        work = lambda: plyfold.consolidate(CONTRADICTING, ai_client=Client(RuntimeError("down")))
    """,
    "synthesis-reply-logged": """
        logging.getLogger("quorle.review.plyfold").addHandler(SlowHandler())
        work = lambda: plyfold._parse_synthesis_response("not json")
    """,
    "reply-threads": """
        work = lambda: plyfold.TaviConsolidator(Client(DECISIONS)).analyse_reply_threads(THREADS)
    """,
    "reply-threads-logged": """
        logging.getLogger("quorle.review.plyfold").addHandler(SlowHandler())
        work = lambda: plyfold.TaviConsolidator(Client("no json")).analyse_reply_threads(THREADS)
    """,
    "review-client": """
        work = lambda: AGENT.analyse(CHANGES)
    """,
    "review-reply-printed": """
        sys.stdout = SlowStdout()
        agent = crewmint.LoadedAgent(crewmint.AgentDefinition("a", "A", "r", "p"), Client("no json"))
        work = lambda: agent.analyse(CHANGES)
    """,
    "review-client-error": """
        sys.stdout = SlowStdout()
        agent = crewmint.LoadedAgent(crewmint.AgentDefinition("a", "A", "r", "p"), Client(KeyError("k")))
        work = lambda: agent.analyse(CHANGES)
    """,
    "agent-folder": """
        logging.getLogger("quorle.review.crewmint").addHandler(SlowHandler())
        config = models.AIConfig(custom_agents_dir=AGENTS)
        work = lambda: crewmint.load_custom_agents(config, None)
    """,
    "module-copy": """
        def work():
            for name in ("crewmint", "plyfold"):
                spec = importlib.util.find_spec("quorle.review." + name)
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
    """,
    "signature": """
        import inspect
        work = lambda: inspect.signature(plyfold.consolidate)
    """,
}

START = """
    def loop():
        while True:
            try:
                work()
            except Exception:
                pass
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
    print("main returns", file=sys.__stdout__, flush=True)
"""


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_daemon_threads_inside_a_call_at_exit(entry):
    script = "\n".join(textwrap.dedent(part) for part in (PRELUDE, ENTRIES[entry], START))
    for _ in range(3):
        done = run_child(script, timeout=60)
        # Workers that print may still write around the marker until the
        # interpreter stops them.
        assert "main returns" in done.stdout
        assert "terminate" not in done.stderr and "Fatal" not in done.stderr, done.stderr[-2000:]
