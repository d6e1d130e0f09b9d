"""Errors handled inside a module call leave the caller's exception state as
Python's own code leaves it.

While an error is logged it is the exception being handled, as inside an
`except` block; afterwards the handled exception of the caller's own frame
(or generator, or coroutine) is what it was. A generator that runs inside an
outer `except` must not keep that outer exception: neither in
sys.exc_info() once the outer block has ended, nor as the __context__ of a
later error.
"""

from __future__ import annotations

import logging
import sys

import pytest

from quorle.review import crewmint, models, plyfold
from quorle.review.ai_client import ScriptedClient


def contradicting():
    return [models.AIReview("f.py", 3, "high", "x", "", 0.9, "oddo"),
            models.AIReview("f.py", 3, "low", "y", "", 0.9, "runo")]


def threads():
    return [{"fingerprint": "fp1", "replies": ["fixed"]}]


class Refusing:
    def are_duplicates(self, new, kept):
        raise RuntimeError("strategy")


def custom_folder(tmp_path):
    (tmp_path / "good.yaml").write_text("name: good\n")
    (tmp_path / "bad.yaml").write_text("name: [unclosed\n")
    return str(tmp_path)


def review(reply):
    definition = crewmint.AgentDefinition("a", "A", "r", "p")
    return crewmint.LoadedAgent(definition, ScriptedClient([reply])).analyse([models.FileChange("f.py", "+x\n")])


# Each entry path that handles an error inside the call, with what it returns.
HANDLED = {
    "custom-agent-skipped": lambda tmp: len(crewmint.load_custom_agents(custom_folder(tmp))),
    "review-reply-unusable": lambda tmp: review("not json"),
    "review-finding-unusable": lambda tmp: review('[{"confidence": "high"}]'),
    "synthesis-reply-undecodable": lambda tmp: plyfold._parse_synthesis_response("not json"),
    "synthesis-entry-skipped": lambda tmp: plyfold._parse_synthesis_response('[{"line": "x"}, 1]'),
    "synthesis-call-failed": lambda tmp: len(
        plyfold.consolidate(contradicting(), ai_client=ScriptedClient([RuntimeError("down")])).findings),
    "strategy-error-dropped": lambda tmp: len(plyfold.consolidate(contradicting() * 2, [Refusing()]).findings),
    "reply-thread-call-failed": lambda tmp: plyfold.TaviConsolidator(
        ScriptedClient([RuntimeError("down")])).analyse_reply_threads(threads()),
    "reply-thread-reply-unusable": lambda tmp: plyfold.TaviConsolidator(
        ScriptedClient(["{}"])).analyse_reply_threads(threads()),
}


@pytest.mark.parametrize("entry", sorted(HANDLED))
def test_generator_inside_an_outer_except_keeps_no_outer_exception(entry, tmp_path):
    call = HANDLED[entry]

    def generator():
        call(tmp_path)
        yield sys.exc_info()[1]  # still inside the outer block: Python shows the outer one
        yield sys.exc_info()[1]
        try:
            raise ValueError("later")
        except ValueError as later:
            yield later.__context__

    running = generator()
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert next(running) is outer
    assert next(running) is None
    assert next(running) is None


@pytest.mark.parametrize("entry", sorted(HANDLED))
def test_handled_error_is_current_only_while_it_is_logged(entry, tmp_path):
    seen = []

    class Watch(logging.Handler):
        def emit(self, record):
            if record.exc_info:
                seen.append(record.exc_info[1] is sys.exc_info()[1])

    handler = Watch(logging.DEBUG)
    loggers = [logging.getLogger("quorle.review.crewmint"), logging.getLogger("quorle.review.plyfold")]
    for logger in loggers:
        logger.addHandler(handler)
    try:
        try:
            raise KeyError("outer")
        except KeyError as outer:
            HANDLED[entry](tmp_path)
            assert sys.exc_info()[1] is outer
        assert sys.exc_info()[1] is None
    finally:
        for logger in loggers:
            logger.removeHandler(handler)
    # A record that carries an error is logged while that error is the one handled.
    assert all(seen)
