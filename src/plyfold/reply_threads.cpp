// Reply-thread analysis: TaviConsolidator and the decision parser.
#include "plyfold/names.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::Args;
using pybridge::steal_or_throw;

// Sent word for word as the system text of every reply-thread call.
constexpr const char* kSystemPrompt =
    "You are Tavi, the Quorle code-review consolidator. Your task is to analyse\n"
    "developer replies to Quorle findings and determine developer intent.\n"
    "\n"
    "For each thread, determine ONE of these decisions:\n"
    "\n"
    "- **allowed_pattern**: The developer has (a) acknowledged the finding AND\n"
    "  (b) provided a clear reason why this is an acceptable, intentional choice\n"
    "  for this codebase or context. The reasoning is specific and convincing.\n"
    "\n"
    "- **disallowed_pattern**: The developer has (a) acknowledged the finding AND\n"
    "  (b) provided a clear reason why this approach is categorically wrong or\n"
    "  forbidden in this codebase — they want to prevent it from appearing again.\n"
    "\n"
    "- **reason_missing**: The developer has indicated intent to dismiss the\n"
    "  finding but has NOT provided a sufficient reason. A reply is valid ONLY\n"
    "  if it includes BOTH an acknowledgement AND a stated reason. Missing either\n"
    "  means reason_missing.\n"
    "\n"
    "- **not_acknowledged**: The developer has not addressed the finding at all,\n"
    "  or the reply is unrelated to the finding.\n"
    "\n"
    "- **acknowledged_deferred**: The developer has (a) acknowledged that the\n"
    "  finding is a real issue AND (b) provided a clear, stated reason for\n"
    "  deferring the fix — e.g. the overhead is acceptable under current\n"
    "  conditions, or the fix is tracked for a later sprint. This is NOT a\n"
    "  permanent suppression. Quorle thanks the developer and closes the thread.\n"
    "  No lessons PR is created. Use this when the developer explicitly commits\n"
    "  to fixing it later with a stated justification.\n"
    "\n"
    "- **acknowledged_fixed**: The developer has replied stating they fixed the\n"
    "  code (e.g. \"Fixed in commit X\", \"Done\", \"Addressed\"). The finding is\n"
    "  resolved by a code change rather than a policy decision.\n"
    "\n"
    "- **already_handled**: The thread already contains a bot acknowledgment reply\n"
    "  from a previous review cycle. Indicators: a reply contains\n"
    "  \"[//]: # (quorle:ack)\", mentions \"Lessons PR\", \"reaffirming this finding\",\n"
    "  \"could you explain\", or otherwise reads as an automated response rather\n"
    "  than a developer reply. No further action needed.\n"
    "\n"
    "Intent is determined semantically — no specific keywords are required.\n"
    "\n"
    "Tone guidance for reply_draft:\n"
    "- Collaborative, not accusatory\n"
    "- Direct and brief\n"
    "- Do NOT use: testament, pivotal, ensure, seamless, highlight, underscore, delve\n"
    "- Do NOT overuse em dashes\n"
    "- For allowed_pattern or disallowed_pattern: note that a lessons PR will be\n"
    "  opened so the team can learn from this decision (use placeholder\n"
    "  \"[LESSONS_PR_URL]\" — the actual URL will be filled in by the service layer)\n"
    "- For acknowledged_fixed: brief acknowledgment that the fix is confirmed\n"
    "- For acknowledged_deferred: brief thank-you acknowledging the deferral justification\n"
    "\n"
    "Pattern and rationale guidance (allowed_pattern and disallowed_pattern only):\n"
    "- **Pattern**: Write a self-contained sentence or short paragraph describing the\n"
    "  DESIGN INVARIANT — the rule or guarantee that makes this approach safe or\n"
    "  forbidden. Explain both WHAT the pattern is and WHY it is safe/forbidden.\n"
    "  DO NOT include file paths, line numbers, function names, or variable names.\n"
    "  These become stale when code is refactored or moved.\n"
    "  Example (good): \"Fence detection startswith guard is sufficient because valid\n"
    "  JSON never begins with triple-backtick — the branches are exhaustive and\n"
    "  non-overlapping.\"\n"
    "  Example (bad): \"Conditional guard prevents false-positive logic error on line 152\"\n"
    "\n"
    "- **Specificity rule**: The pattern must be specific enough to apply ONLY to\n"
    "  the described design choice — not so broad that it would suppress similar-looking\n"
    "  findings in unrelated code. If your pattern could match guard logic anywhere,\n"
    "  it is too generic.\n"
    "\n"
    "- **Rationale**: Apply the same invariant-prose and no-specifics rules to rationale.\n"
    "  Rationale must also contain NO line-number references and must explain the\n"
    "  design rule in prose that remains valid after a refactor. Rationale should\n"
    "  expand on the design invariant and note any tradeoffs or constraints.\n"
    "\n"
    "Output ONLY a JSON array. Each element must have these fields:\n"
    "  fingerprint    (string — copy from input)\n"
    "  decision       (one of the six values above)\n"
    "  reply_draft    (string — the reply to post; empty string \"\" for already_handled)\n"
    "  pattern        (string — present only for allowed_pattern or disallowed_pattern)\n"
    "  rationale      (string — present only for allowed_pattern or disallowed_pattern)\n"
    "\n"
    "Do not include pattern or rationale for reason_missing, not_acknowledged,\n"
    "acknowledged_deferred, acknowledged_fixed, or already_handled.\n";

// Analyses developer reply threads with a model, one batch at a time. __init__ stores the client
// on the instance, and _analyse_batch reads it back, so construction must come first.
// analyse_reply_threads cuts the threads into slices of _THREAD_BATCH_SIZE. _analyse_batch sends
// each slice as indented JSON after the lead text, under the reply-thread system prompt, and
// passes the reply text to _parse_thread_decisions. That function cleans the reply and accepts
// only a JSON list. The batch size and the parser are module globals looked up at each call, and a
// batch that fails anywhere is logged and left out while the others go on.
constexpr const char* kUserLead =
    "Analyse the following developer reply threads and return a JSON array of decisions, one per thread.\n\n";

// The logger fills the placeholders from the extra arguments: the batch length for %d and the list
// from batch_fingerprints for %s.
constexpr const char* kCallFailed = "TaviConsolidator._analyse_batch: AI call failed. Thread count=%d, fingerprints=%s";
// The batch number is 1-based and computed by log_skipped_batch; the total is the rounded-up batch
// count.
constexpr const char* kBatchSkipped =
    "TaviConsolidator.analyse_reply_threads: batch %d/%d failed \u2014 skipping. Thread fingerprints: %s";

constexpr const char* kClassDoc =
    "Tavi consolidation of developer replies: asks the model what each reply thread means.";
constexpr const char* kAnalyseDoc =
    "Analyse developer reply threads in batches and return the model's decision records.\n"
    "\n"
    "    A batch whose model call or reply fails is logged and left out.\n"
    "    ";
constexpr const char* kParseDoc =
    "Decode a model reply into the list of thread decisions; ValueError if it is no JSON array.";

// Both sides must be str, or PyUnicode_Concat raises and steal_or_throw turns that into a thrown
// error.
py::object concat(py::handle left, py::handle right) {
    return steal_or_throw(PyUnicode_Concat(left.ptr(), right.ptr()));
}

// The fingerprint of every thread of a failed batch, for its log record.
// A thread that is no mapping has no fingerprint: it shows as None rather
// than failing the record and, with it, the whole analysis.
py::list batch_fingerprints(py::handle batch) {
    // Entries come in the batch's own order, so the list lines up with the threads of the logged
    // batch.
    py::list fingerprints = new_list();
    for (py::handle thread : pybridge::iterate(batch)) {
        // The get attribute is looked up rather than testing for a mapping, so any object with a
        // get method is asked for its fingerprint.
        PyObject* found = PyObject_GetAttr(thread.ptr(), n_get.ptr());
        if (found == nullptr) {
            // Only a missing attribute becomes None; any other lookup error propagates.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pybridge::throw_pending();
            PyErr_Clear();
            fingerprints.append(py::none());
            continue;
        }
        py::object get = py::reinterpret_steal<py::object>(found);
        // For a dict without the key, get returns None.
        fingerprints.append(pybridge::call(get, {n_fingerprint.handle()}));
    }
    return fingerprints;
}

py::object init(const Args& args) {
    auto [self, ai_client] = args.take<2>();
    // This is the attribute _analyse_batch reads back when the call is made.
    pybridge::check_status(PyObject_SetAttr(self.ptr(), n_client.ptr(), ai_client.ptr()));
    return py::none();
}

py::object analyse_batch(const Args& args) {
    auto [self, batch] = args.take<2>();

    py::object dumps = pybridge::attr(args.global(n_json), n_dumps);
    py::object indent = pybridge::new_int(2);
    // json.dumps(batch, indent=2, ensure_ascii=False) keeps non-ASCII text as it is instead of
    // escaping it.
    py::object serialised = pybridge::call(dumps, {batch}, {{n_indent, indent}, {n_ensure_ascii, Py_False}});
    py::object user_text = concat(new_text(kUserLead), pybridge::format_text(serialised));

    py::object response;
    // The client lookup and the call run inside the capture, so an error from either is held and
    // can be logged before it is rethrown.
    py::object error = pybridge::capture_ordinary([&, self = self] {
        py::object client = pybridge::attr(self, n_client);
        response = complete_as_tavi(args, client, user_text, n_reply_thread_system_prompt);
    });
    if (error) {
        {
            // The record is written while the error is being handled, so log.exception can attach
            // its traceback.
            pybridge::HandlingScope scope(error);
            py::object log_exception = pybridge::attr(args.global(n_log), n_exception);
            py::object count = steal_or_throw(PyLong_FromSsize_t(pybridge::length(batch)));
            pybridge::call(log_exception, {new_text(kCallFailed), count, batch_fingerprints(batch)});
        }
        // The error is rethrown once the scope closes, and analyse_reply_threads logs it again as
        // a skipped batch, so a failed call leaves two records.
        pybridge::reraise(error);
    }

    // The parser is looked up at call time, so a rebound _parse_thread_decisions is used. Its
    // errors are not captured here and surface as a skipped batch.
    py::object parse = args.global(n_parse_thread_decisions);
    return pybridge::call(parse, {pybridge::attr(response, n_text)});
}

// self._analyse_batch(batch), its decisions appended to `results` one by one
// (those appended before an error stay).
void add_batch_decisions(py::handle self, py::handle batch, py::list& results) {
    // The returned decisions may be any iterable, since they are only iterated.
    py::object decisions = pybridge::call(pybridge::attr(self, n_analyse_batch), {batch});
    for (py::handle decision : pybridge::iterate(decisions)) {
        pybridge::check_status(PyList_Append(results.ptr(), decision.ptr()));
    }
}

// The record of a batch left out, numbered start // size + 1 of batch_count.
void log_skipped_batch(const Args& args, py::handle batch, py::handle start, py::handle size, py::handle batch_count) {
    py::object log_exception = pybridge::attr(args.global(n_log), n_exception);
    // With start 30 and size 15 this gives 30 // 15 + 1 = 3, the third batch.
    py::object index = steal_or_throw(PyNumber_FloorDivide(start.ptr(), size.ptr()));
    py::object one = pybridge::new_int(1);
    py::object number = steal_or_throw(PyNumber_Add(index.ptr(), one.ptr()));
    pybridge::call(log_exception, {new_text(kBatchSkipped), number, batch_count, batch_fingerprints(batch)});
}

// threads[start:start + size]
py::object batch_at(py::handle threads, py::handle start, py::handle size) {
    // With start 30 and size 15 this is threads[30:45]. Slicing past the end just yields a shorter
    // last batch.
    py::object stop = steal_or_throw(PyNumber_Add(start.ptr(), size.ptr()));
    py::object bounds = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return steal_or_throw(PyObject_GetItem(threads.ptr(), bounds.ptr()));
}

py::object analyse_reply_threads(const Args& args) {
    auto [self, threads] = args.take<2>();
    // A falsy threads value returns a fresh empty list before the batch size is even read.
    if (!pybridge::truth(threads)) return new_list();

    py::list results = new_list();
    py::object count = steal_or_throw(PyLong_FromSsize_t(pybridge::length(threads)));
    // The batch size stays an interpreter value, so whatever the host sets it
    // to behaves as the interpreter's range, slicing and arithmetic make it.
    py::object size = args.global(n_thread_batch_size);
    py::object zero = pybridge::new_int(0);
    py::object one = pybridge::new_int(1);
    // This is range(0, count, size), so a size of zero makes range raise here, outside any
    // capture.
    py::object starts = pybridge::call(reinterpret_cast<PyObject*>(&PyRange_Type), {zero, count, size});
    py::object padded = steal_or_throw(PyNumber_Add(count.ptr(), size.ptr()));
    padded = steal_or_throw(PyNumber_Subtract(padded.ptr(), one.ptr()));
    // This is a rounded-up division: 31 threads with size 15 give (31 + 15 - 1) // 15 = 3 batches.
    py::object batch_count = steal_or_throw(PyNumber_FloorDivide(padded.ptr(), size.ptr()));

    for (py::handle start : pybridge::iterate(starts)) {
        py::object batch = batch_at(threads, start, size);
        // Errors from the analysis, and from iterating its decisions, are held here instead of
        // stopping the loop.
        py::object error = pybridge::capture_ordinary([&, self = self] { add_batch_decisions(self, batch, results); });
        if (error) {
            // After the record is logged the held error is dropped and the next batch starts.
            pybridge::HandlingScope scope(error);
            log_skipped_batch(args, batch, start, size, batch_count);
        }
    }
    return results;
}

py::object parse_thread_decisions(const Args& args) {
    auto [raw] = args.take<1>();
    // clean_reply strips code fences and trailing commas before decoding.
    py::object clean = clean_reply(raw, args.globals());

    py::object data;
    // Every exception is captured here, including those outside Exception, but only a decoding
    // error is converted below.
    py::object error = pybridge::capture(
        PyExc_BaseException, [&] { data = pybridge::call(pybridge::attr(args.global(n_json), n_loads), {clean}); });
    if (error) {
        {
            pybridge::HandlingScope scope(error);
            py::object decode_error = pybridge::attr(args.global(n_json), n_json_decode_error);
            // json.JSONDecodeError is itself a ValueError subclass, and only it is turned into the
            // new message.
            if (pybridge::matches(error, decode_error)) {
                py::object message =
                    concat(new_text("TaviConsolidator: AI returned malformed JSON (first 500 chars): "),
                           pybridge::format_text(pybridge::head(raw, 500)));
                py::object failure = steal_or_throw(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
                // Explicit chaining: the decoding error is both cause and context.
                PyException_SetCause(failure.ptr(), error.inc_ref().ptr());
                PyException_SetContext(failure.ptr(), error.inc_ref().ptr());
                pybridge::raise(PyExc_ValueError, failure);
            }
        }
        // Any error that is not a decoding error is rethrown unchanged.
        pybridge::reraise(error);
    }

    // The check uses isinstance, so a list subclass passes and is returned as it is.
    int is_list = PyObject_IsInstance(data.ptr(), reinterpret_cast<PyObject*>(&PyList_Type));
    pybridge::check_status(is_list);
    if (is_list != 0) return data;

    // The type held while its name is read (a metaclass's code may rebind
    // data.__class__).
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr())));
    py::object type_name = pybridge::attr(type, n_dunder_name);
    // str(data) is cut to 200 characters by head. A decoded JSON object, for example, reports
    // type=dict.
    py::object text = steal_or_throw(PyObject_Str(data.ptr()));
    pybridge::raise_format(PyExc_ValueError, "TaviConsolidator: AI returned non-list JSON (type=%U): %U",
                           pybridge::format_text(type_name).ptr(),
                           pybridge::format_text(pybridge::head(text, 200)).ptr());
}

}  // namespace

void bind_reply_threads(ModuleBody& body) {
    // The prompt becomes a module global that host code can read.
    body.bind("_REPLY_THREAD_SYSTEM_PROMPT", new_text(kSystemPrompt));
    // This value is read from the module at each analyse_reply_threads call, so rebinding it
    // changes the batching.
    body.bind("_THREAD_BATCH_SIZE", pybridge::new_int(15));

    // _analyse_batch is bound with no docstring, unlike analyse_reply_threads.
    py::object consolidator =
        pybridge::ClassBuilder(body, "TaviConsolidator")
            .doc(kClassDoc)
            .method({"__init__", nullptr, {{"self"}, {"ai_client", "Any"}}, "None", init})
            .method({"analyse_reply_threads",
                     kAnalyseDoc,
                     {{"self"}, {"threads", "list[dict]"}},
                     "list[dict]",
                     analyse_reply_threads})
            .method({"_analyse_batch", nullptr, {{"self"}, {"batch", "list[dict]"}}, "list[dict]", analyse_batch})
            .build();
    body.bind("TaviConsolidator", consolidator);

    // The parser is bound at module level, where _analyse_batch looks it up by name.
    body.def({"_parse_thread_decisions", kParseDoc, {{"raw", "str"}}, "list[dict]", parse_thread_decisions});
}

}  // namespace plyfold
