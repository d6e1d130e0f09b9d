"""TaviConsolidator: reply threads in batches through the model, and the decision parser."""

from __future__ import annotations

import json
import logging
import math
import types

import pytest

from quorle.review import ai_client, plyfold

LEAD = "Analyse the following developer reply threads and return a JSON array of decisions, one per thread."
CALL_FAILED = "TaviConsolidator._analyse_batch: AI call failed. Thread count=%d, fingerprints=%s"
BATCH_SKIPPED = (
    "TaviConsolidator.analyse_reply_threads: batch %d/%d failed \u2014 skipping. Thread fingerprints: %s"
)

SYSTEM_PROMPT = """\
You are Tavi, the Quorle code-review consolidator. Your task is to analyse
developer replies to Quorle findings and determine developer intent.

For each thread, determine ONE of these decisions:

- **allowed_pattern**: The developer has (a) acknowledged the finding AND
  (b) provided a clear reason why this is an acceptable, intentional choice
  for this codebase or context. The reasoning is specific and convincing.

- **disallowed_pattern**: The developer has (a) acknowledged the finding AND
  (b) provided a clear reason why this approach is categorically wrong or
  forbidden in this codebase — they want to prevent it from appearing again.

- **reason_missing**: The developer has indicated intent to dismiss the
  finding but has NOT provided a sufficient reason. A reply is valid ONLY
  if it includes BOTH an acknowledgement AND a stated reason. Missing either
  means reason_missing.

- **not_acknowledged**: The developer has not addressed the finding at all,
  or the reply is unrelated to the finding.

- **acknowledged_deferred**: The developer has (a) acknowledged that the
  finding is a real issue AND (b) provided a clear, stated reason for
  deferring the fix — e.g. the overhead is acceptable under current
  conditions, or the fix is tracked for a later sprint. This is NOT a
  permanent suppression. Quorle thanks the developer and closes the thread.
  No lessons PR is created. Use this when the developer explicitly commits
  to fixing it later with a stated justification.

- **acknowledged_fixed**: The developer has replied stating they fixed the
  code (e.g. "Fixed in commit X", "Done", "Addressed"). The finding is
  resolved by a code change rather than a policy decision.

- **already_handled**: The thread already contains a bot acknowledgment reply
  from a previous review cycle. Indicators: a reply contains
  "[//]: # (quorle:ack)", mentions "Lessons PR", "reaffirming this finding",
  "could you explain", or otherwise reads as an automated response rather
  than a developer reply. No further action needed.

Intent is determined semantically — no specific keywords are required.

Tone guidance for reply_draft:
- Collaborative, not accusatory
- Direct and brief
- Do NOT use: testament, pivotal, ensure, seamless, highlight, underscore, delve
- Do NOT overuse em dashes
- For allowed_pattern or disallowed_pattern: note that a lessons PR will be
  opened so the team can learn from this decision (use placeholder
  "[LESSONS_PR_URL]" — the actual URL will be filled in by the service layer)
- For acknowledged_fixed: brief acknowledgment that the fix is confirmed
- For acknowledged_deferred: brief thank-you acknowledging the deferral justification

Pattern and rationale guidance (allowed_pattern and disallowed_pattern only):
- **Pattern**: Write a self-contained sentence or short paragraph describing the
  DESIGN INVARIANT — the rule or guarantee that makes this approach safe or
  forbidden. Explain both WHAT the pattern is and WHY it is safe/forbidden.
  DO NOT include file paths, line numbers, function names, or variable names.
  These become stale when code is refactored or moved.
  Example (good): "Fence detection startswith guard is sufficient because valid
  JSON never begins with triple-backtick — the branches are exhaustive and
  non-overlapping."
  Example (bad): "Conditional guard prevents false-positive logic error on line 152"

- **Specificity rule**: The pattern must be specific enough to apply ONLY to
  the described design choice — not so broad that it would suppress similar-looking
  findings in unrelated code. If your pattern could match guard logic anywhere,
  it is too generic.

- **Rationale**: Apply the same invariant-prose and no-specifics rules to rationale.
  Rationale must also contain NO line-number references and must explain the
  design rule in prose that remains valid after a refactor. Rationale should
  expand on the design invariant and note any tradeoffs or constraints.

Output ONLY a JSON array. Each element must have these fields:
  fingerprint    (string — copy from input)
  decision       (one of the six values above)
  reply_draft    (string — the reply to post; empty string "" for already_handled)
  pattern        (string — present only for allowed_pattern or disallowed_pattern)
  rationale      (string — present only for allowed_pattern or disallowed_pattern)

Do not include pattern or rationale for reason_missing, not_acknowledged,
acknowledged_deferred, acknowledged_fixed, or already_handled.
"""


def thread(n, **extra):
    record = {
        "fingerprint": f"fp{n}",
        "file_path": f"src/m{n}.py",
        "line": n,
        "issue_type": "security",
        "severity": "high",
        "original_finding_summary": f"finding {n}",
        "replies": [f"reply {n}"],
    }
    record.update(extra)
    return record


def sent_batch(call):
    """The threads a recorded call sent, decoded back from its user text."""
    lead, serialised = call.messages[0]["content"].split("\n\n", 1)
    assert lead == LEAD
    return json.loads(serialised)


def echo(call):
    """A model that answers every thread it was sent with one decision."""
    return json.dumps(
        [{"fingerprint": t.get("fingerprint") if isinstance(t, dict) else t, "decision": "acknowledged_fixed",
          "reply_draft": "Thanks"} for t in sent_batch(call)]
    )


def fingerprints_of(decisions):
    return [d["fingerprint"] for d in decisions]


def plyfold_records(caplog):
    return [r for r in caplog.records if r.name == plyfold.__name__]


def assert_record(record, template, args, error):
    assert record.levelno == logging.ERROR
    assert record.msg == template
    assert record.args == args
    assert record.exc_info is not None and record.exc_info[1] is error
    record.getMessage()  # the arguments fit the template


def failing(error):
    def reply(call):
        raise error

    return reply


# --- constants ----------------------------------------------------------------


def test_constants():
    prompt = plyfold._REPLY_THREAD_SYSTEM_PROMPT
    assert prompt == SYSTEM_PROMPT
    lines = prompt.split("\n")
    assert lines[-1] == "" and len(lines) == 83  # 82 lines, each ending in a line feed
    assert all(line == line.rstrip() for line in lines)
    assert prompt.count("\u2014") == 11 and "[//]: # (quorle:ack)" in prompt and "[LESSONS_PR_URL]" in prompt
    assert type(plyfold._THREAD_BATCH_SIZE) is int and plyfold._THREAD_BATCH_SIZE == 15


def test_constructor_stores_the_client_unchanged():
    client = object()
    consolidator = plyfold.TaviConsolidator(client)
    assert vars(consolidator) == {"_client": client} and consolidator._client is client
    assert vars(plyfold.TaviConsolidator(ai_client=None)) == {"_client": None}


# --- the model call -------------------------------------------------------------


def test_model_call_messages_and_keywords(scripted_client):
    batch = [
        thread(1, replies=["Ça marche — merci", "日本語"]),
        {"fingerprint": "no-other-keys"},
        {"z": 1, "a": [None, True, 1.5], "nested": {"b": 2, "a": 1}},
    ]
    reply = '[{"fingerprint": "fp1", "decision": "allowed_pattern", "reply_draft": "See [LESSONS_PR_URL]", ' \
            '"pattern": "p", "rationale": "r"}]'
    client = scripted_client([reply])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(batch)
    assert result == json.loads(reply)

    (call,) = client.calls
    assert call.messages == [
        {"role": "user", "content": LEAD + "\n\n" + json.dumps(batch, indent=2, ensure_ascii=False)}
    ]
    assert list(call.messages[0]) == ["role", "content"]
    assert "Ça marche — merci" in call.messages[0]["content"]
    assert list(call.keywords) == ["system", "max_tokens", "temperature", "agent_name"]
    assert call.keywords["system"] is plyfold._REPLY_THREAD_SYSTEM_PROMPT
    assert type(call.keywords["max_tokens"]) is int and call.keywords["max_tokens"] == 4096
    assert type(call.keywords["temperature"]) is float and call.keywords["temperature"] == 0.2
    assert call.keywords["agent_name"] == "tavi"


@pytest.mark.parametrize("count", [1, 14, 15, 16, 30, 31, 46])
def test_batches_of_fifteen_in_order(scripted_client, capture_logs, count):
    threads = [thread(n) for n in range(count)]
    original = [dict(t) for t in threads]
    client = scripted_client(default=echo)
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    assert len(client.calls) == math.ceil(count / 15)
    assert [sent_batch(c) for c in client.calls] == [original[i : i + 15] for i in range(0, count, 15)]
    assert fingerprints_of(result) == [f"fp{n}" for n in range(count)]
    assert threads == original
    assert plyfold_records(capture_logs) == []


@pytest.mark.parametrize("threads", [[], None, ()])
def test_no_threads_no_call(scripted_client, capture_logs, threads):
    client = scripted_client()
    consolidator = plyfold.TaviConsolidator(client)
    first = consolidator.analyse_reply_threads(threads)
    second = consolidator.analyse_reply_threads(threads)
    assert first == [] and type(first) is list and first is not second and first is not threads
    assert client.calls == [] and plyfold_records(capture_logs) == []


@pytest.mark.parametrize(
    "reply",
    [
        "[]",
        '[{"fingerprint": "fp0", "decision": "acknowledged_fixed", "reply_draft": "ok"}, '
        '{"fingerprint": "unknown", "decision": "none_of_the_seven"}, 3, "text", null, [1]]',
        '[{"decision": "already_handled", "reply_draft": ""}]',
    ],
    ids=["empty", "more-odd-elements", "fewer"],
)
def test_decisions_are_passed_on_as_decoded(scripted_client, capture_logs, reply):
    threads = [thread(0), thread(1)]
    result = plyfold.TaviConsolidator(scripted_client([reply])).analyse_reply_threads(threads)
    assert result == json.loads(reply)
    assert plyfold_records(capture_logs) == []


# --- failed batches ---------------------------------------------------------------


def test_sixteen_threads_second_call_fails(scripted_client, capture_logs):
    threads = [thread(n) for n in range(16)]
    error = RuntimeError("model down")
    client = scripted_client([echo, error])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    assert fingerprints_of(result) == [f"fp{n}" for n in range(15)]
    assert [len(sent_batch(c)) for c in client.calls] == [15, 1]
    call_record, batch_record = plyfold_records(capture_logs)
    assert_record(call_record, CALL_FAILED, (1, ["fp15"]), error)
    assert_record(batch_record, BATCH_SKIPPED, (2, 2, ["fp15"]), error)
    assert batch_record.getMessage() == (
        "TaviConsolidator.analyse_reply_threads: batch 2/2 failed \u2014 skipping. Thread fingerprints: ['fp15']"
    )


def test_thirty_one_threads_middle_call_fails(scripted_client, capture_logs):
    threads = [thread(n) for n in range(31)]
    error = ConnectionError("reset")
    client = scripted_client([echo, error, echo])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    assert fingerprints_of(result) == [f"fp{n}" for n in [*range(15), 30]]
    middle = [f"fp{n}" for n in range(15, 30)]
    call_record, batch_record = plyfold_records(capture_logs)
    assert_record(call_record, CALL_FAILED, (15, middle), error)
    assert_record(batch_record, BATCH_SKIPPED, (2, 3, middle), error)


class NoComplete:
    pass


class BrokenClientAttribute:
    @property
    def _client(self):
        raise LookupError("no client")

    @_client.setter
    def _client(self, value):
        pass


@pytest.mark.parametrize(
    "make_client, error_type",
    [
        (lambda: None, AttributeError),
        (NoComplete, AttributeError),
        (lambda: ai_client.ScriptedClient(default=failing(OSError("boom"))), OSError),
    ],
    ids=["none-client", "no-complete", "always-raises"],
)
def test_every_batch_fails_twice_logged(capture_logs, make_client, error_type):
    threads = [thread(n) for n in range(31)]
    result = plyfold.TaviConsolidator(make_client()).analyse_reply_threads(threads)
    assert result == []
    records = plyfold_records(capture_logs)
    assert [r.msg for r in records] == [CALL_FAILED, BATCH_SKIPPED] * 3
    assert [r.args[:-1] for r in records] == [(15,), (1, 3), (15,), (2, 3), (1,), (3, 3)]
    assert records[-1].args[-1] == ["fp30"]
    assert all(isinstance(r.exc_info[1], error_type) for r in records)
    assert records[0].exc_info[1] is records[1].exc_info[1]


def test_reading_the_client_is_guarded(capture_logs):
    class Consolidator(BrokenClientAttribute, plyfold.TaviConsolidator):
        pass

    assert Consolidator(None).analyse_reply_threads([thread(0)]) == []
    records = plyfold_records(capture_logs)
    assert [r.msg for r in records] == [CALL_FAILED, BATCH_SKIPPED]
    assert all(isinstance(r.exc_info[1], LookupError) for r in records)


def test_analyse_batch_reraises_the_same_error(scripted_client, capture_logs):
    error = TimeoutError("slow")
    consolidator = plyfold.TaviConsolidator(scripted_client([error]))
    with pytest.raises(TimeoutError) as raised:
        consolidator._analyse_batch([thread(0), {"no": "fingerprint"}])
    assert raised.value is error and raised.value.__context__ is None
    (record,) = plyfold_records(capture_logs)
    assert_record(record, CALL_FAILED, (2, ["fp0", None]), error)


@pytest.mark.parametrize(
    "reply, error_type, text",
    [
        ("not json at all", ValueError, "TaviConsolidator: AI returned malformed JSON (first 500 chars): not json"),
        ('{"decisions": []}', ValueError, "TaviConsolidator: AI returned non-list JSON (type=dict): {'decisions': []}"),
        ('"just text"', ValueError, "TaviConsolidator: AI returned non-list JSON (type=str): just text"),
        ("null", ValueError, "TaviConsolidator: AI returned non-list JSON (type=NoneType): None"),
        (None, AttributeError, "strip"),
    ],
    ids=["no-json", "object", "string", "null", "no-text"],
)
def test_unusable_reply_skips_its_batch_with_one_record(scripted_client, capture_logs, reply, error_type, text):
    threads = [thread(n) for n in range(16)]
    client = scripted_client([reply, echo])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    assert fingerprints_of(result) == ["fp15"]
    (record,) = plyfold_records(capture_logs)
    assert record.msg == BATCH_SKIPPED and record.args == (1, 2, [f"fp{n}" for n in range(15)])
    assert isinstance(record.exc_info[1], error_type) and text in str(record.exc_info[1])


def test_reply_without_text_attribute(capture_logs):
    client = types.SimpleNamespace(complete=lambda messages, **keywords: object())
    assert plyfold.TaviConsolidator(client).analyse_reply_threads([thread(0)]) == []
    (record,) = plyfold_records(capture_logs)
    assert record.msg == BATCH_SKIPPED and isinstance(record.exc_info[1], AttributeError)


def self_referencing():
    record = thread(0)
    record["replies"].append(record)
    return record


@pytest.mark.parametrize(
    "bad, error_type",
    [(thread(0, replies={"a set"}), TypeError), (self_referencing(), ValueError)],
    ids=["set", "circular"],
)
def test_thread_json_cannot_represent_fails_before_the_call(scripted_client, capture_logs, bad, error_type):
    threads = [bad, *[thread(n) for n in range(1, 15)], thread(15)]
    client = scripted_client(default=echo)
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    assert fingerprints_of(result) == ["fp15"]
    assert len(client.calls) == 1
    (record,) = plyfold_records(capture_logs)
    assert record.msg == BATCH_SKIPPED
    assert record.args == (1, 2, [f"fp{n}" for n in range(15)])
    assert isinstance(record.exc_info[1], error_type)


def test_thread_without_fingerprint_is_sent_whole(scripted_client, capture_logs):
    threads = [{"replies": ["ok"]}, thread(1)]
    client = scripted_client([RuntimeError("x")])
    assert plyfold.TaviConsolidator(client).analyse_reply_threads(threads) == []
    assert sent_batch(client.calls[0]) == threads
    assert [r.args[-1] for r in plyfold_records(capture_logs)] == [[None, "fp1"]] * 2


# --- threads that are not mappings --------------------------------------------------


def test_non_mapping_threads_are_analysed_when_their_batch_succeeds(scripted_client, capture_logs):
    threads = ["a text thread", 7, thread(2)]
    client = scripted_client(default=echo)
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)
    assert sent_batch(client.calls[0]) == threads
    assert fingerprints_of(result) == ["a text thread", 7, "fp2"]
    assert plyfold_records(capture_logs) == []


def test_failed_batch_with_non_mapping_threads_keeps_earlier_batches(scripted_client, capture_logs):
    # A thread without `get` shows as None in the records instead of
    # raising AttributeError and losing the batches already analysed.
    threads = [*[thread(n) for n in range(15)], "text thread", thread(16), ["a", "list"]]
    error = RuntimeError("model down")
    client = scripted_client([echo, error])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)

    assert fingerprints_of(result) == [f"fp{n}" for n in range(15)]
    call_record, batch_record = plyfold_records(capture_logs)
    assert_record(call_record, CALL_FAILED, (3, [None, "fp16", None]), error)
    assert_record(batch_record, BATCH_SKIPPED, (2, 2, [None, "fp16", None]), error)


def test_failed_reply_with_non_mapping_threads_is_logged(scripted_client, capture_logs):
    client = scripted_client(["no json", echo])
    threads = [1, 2.5, None, *[thread(n) for n in range(3, 16)]]
    result = plyfold.TaviConsolidator(client).analyse_reply_threads(threads)
    assert fingerprints_of(result) == ["fp15"]
    (record,) = plyfold_records(capture_logs)
    assert record.args == (1, 2, [None, None, None, *[f"fp{n}" for n in range(3, 15)]])


def test_error_of_a_mappings_get_still_passes(scripted_client):
    class Odd(dict):
        def get(self, key, default=None):
            raise KeyError(key)

    error = RuntimeError("down")
    with pytest.raises(KeyError) as raised:
        plyfold.TaviConsolidator(scripted_client([error])).analyse_reply_threads([Odd(a=1)])
    # Raised while the batch record was being made: the handled error is its context.
    assert isinstance(raised.value.__context__, KeyError)
    assert raised.value.__context__.__context__ is error


# --- what passes to the caller -------------------------------------------------------


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_are_not_caught(scripted_client, capture_logs, error_type):
    error = error_type()
    client = scripted_client([echo, error])
    with pytest.raises(error_type) as raised:
        plyfold.TaviConsolidator(client).analyse_reply_threads([thread(n) for n in range(20)])
    assert raised.value is error
    assert plyfold_records(capture_logs) == []


class NoTruth:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize(
    "threads, error_type",
    [(NoTruth(), ArithmeticError), (iter([thread(0)]), TypeError), ({"a", "b"}, TypeError), (5, TypeError)],
    ids=["no-truth", "no-length", "no-slices", "integer"],
)
def test_threads_without_truth_length_or_slices(scripted_client, capture_logs, threads, error_type):
    client = scripted_client(default=echo)
    with pytest.raises(error_type):
        plyfold.TaviConsolidator(client).analyse_reply_threads(threads)
    assert client.calls == [] and plyfold_records(capture_logs) == []


def test_analyse_batch_result_is_extended_in_order(scripted_client, capture_logs):
    class Consolidator(plyfold.TaviConsolidator):
        def _analyse_batch(self, batch):
            if batch[0] == "bad":
                return 42  # not iterable: the batch fails
            return (x.upper() for x in batch)

    threads = ["a", "b", "bad", "c"]
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(plyfold, "_THREAD_BATCH_SIZE", 2)
        assert Consolidator(None).analyse_reply_threads(threads) == ["A", "B"]
    (record,) = plyfold_records(capture_logs)
    assert record.args == (2, 2, [None, None]) and isinstance(record.exc_info[1], TypeError)


# --- module names read at call time ------------------------------------------------


def test_module_names_are_read_at_each_call(scripted_client, capture_logs, monkeypatch):
    other_log = logging.getLogger("tests.reply_threads.other")
    seen = []

    def parse(raw):
        seen.append(raw)
        return [raw]

    monkeypatch.setattr(plyfold, "_THREAD_BATCH_SIZE", 2)
    monkeypatch.setattr(plyfold, "TAVI", "someone")
    monkeypatch.setattr(plyfold, "_REPLY_THREAD_SYSTEM_PROMPT", "short prompt")
    monkeypatch.setattr(plyfold, "_parse_thread_decisions", parse)
    monkeypatch.setattr(plyfold, "_log", other_log)
    monkeypatch.setattr(plyfold, "json", types.SimpleNamespace(dumps=lambda value, **kw: f"<{len(value)} {kw}>"))

    client = scripted_client(["r1", RuntimeError("x"), "r3"])
    result = plyfold.TaviConsolidator(client).analyse_reply_threads([thread(n) for n in range(5)])
    assert result == ["r1", "r3"] and seen == ["r1", "r3"]
    assert [c.keywords["agent_name"] for c in client.calls] == ["someone"] * 3
    assert client.calls[0].keywords["system"] == "short prompt"
    assert client.calls[2].messages[0]["content"] == LEAD + "\n\n<1 {'indent': 2, 'ensure_ascii': False}>"
    records = [r for r in capture_logs.records if r.name == other_log.name]
    assert [(r.msg, r.args) for r in records] == [
        (CALL_FAILED, (2, ["fp2", "fp3"])),
        (BATCH_SKIPPED, (2, 3, ["fp2", "fp3"])),
    ]


# --- _parse_thread_decisions ---------------------------------------------------------


def test_parse_returns_the_decoded_list_itself():
    assert plyfold._parse_thread_decisions('[{"fingerprint": "a", "decision": "x"}, 1, "b"]') == [
        {"fingerprint": "a", "decision": "x"},
        1,
        "b",
    ]
    assert plyfold._parse_thread_decisions(raw="  []  ") == []


def test_parse_cleans_fenced_replies():
    raw = '\n```json\n[\n  {"fingerprint": "a", "decision": "acknowledged_fixed",},\n]\n```\nThat is all.'
    assert plyfold._parse_thread_decisions(raw) == [{"fingerprint": "a", "decision": "acknowledged_fixed"}]


@pytest.mark.parametrize(
    "raw",
    [
        "",
        "   ",
        "Here you are: ```json\n[]\n```",
        "  \n```json\n" + "x" * 600 + "\n```\n",
        "é" * 700,
        "[1, 2] trailing prose",
    ],
    ids=["empty", "blank", "text-before-fence", "long-fenced", "non-ascii", "extra-data"],
)
def test_parse_malformed_json(raw):
    with pytest.raises(ValueError) as raised:
        plyfold._parse_thread_decisions(raw)
    error = raised.value
    assert type(error) is ValueError
    assert str(error) == "TaviConsolidator: AI returned malformed JSON (first 500 chars): " + raw[:500]
    assert isinstance(error.__cause__, json.JSONDecodeError)
    assert error.__context__ is error.__cause__ and error.__suppress_context__ is True


@pytest.mark.parametrize(
    "raw, type_name, shown",
    [
        ('{"decisions": [1, 2]}', "dict", "{'decisions': [1, 2]}"),
        ('"' + "abc" * 100 + '"', "str", ("abc" * 100)[:200]),
        ("null", "NoneType", "None"),
        ("true", "bool", "True"),
        ("12", "int", "12"),
        ("NaN", "float", "nan"),
        ("{" + ", ".join(f'"k{n}": {n}' for n in range(40)) + "}", "dict",
         str({f"k{n}": n for n in range(40)})[:200]),
    ],
)
def test_parse_non_list_json(raw, type_name, shown):
    with pytest.raises(ValueError) as raised:
        plyfold._parse_thread_decisions(raw)
    assert str(raised.value) == f"TaviConsolidator: AI returned non-list JSON (type={type_name}): {shown}"
    assert raised.value.__cause__ is None


def test_parse_list_subclass_from_the_decoder_is_kept(monkeypatch):
    class Decisions(list):
        pass

    decoded = Decisions([1])
    fake_json = types.SimpleNamespace(loads=lambda text: decoded, JSONDecodeError=json.JSONDecodeError)
    monkeypatch.setattr(plyfold, "json", fake_json)
    assert plyfold._parse_thread_decisions("anything") is decoded


@pytest.mark.parametrize("error", [RecursionError("deep"), TypeError("odd")])
def test_parse_other_decoder_errors_pass_unchanged(monkeypatch, error):
    def loads(text):
        raise error

    monkeypatch.setattr(plyfold, "json", types.SimpleNamespace(loads=loads, JSONDecodeError=json.JSONDecodeError))
    with pytest.raises(type(error)) as raised:
        plyfold._parse_thread_decisions("[]")
    assert raised.value is error


@pytest.mark.parametrize("raw, error_type", [(None, AttributeError), (b"[]", TypeError)])
def test_parse_non_text_reply_passes_the_host_error(raw, error_type):
    with pytest.raises(error_type):
        plyfold._parse_thread_decisions(raw)
