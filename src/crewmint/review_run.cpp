// Review vocabulary, LoadedAgent and the review run.
#include <utility>

#include "crewmint/crewmint.hpp"
#include "crewmint/names.hpp"

namespace crewmint {
namespace {

namespace py = pybind11;
using pybridge::Args;
using pybridge::FunctionSpec;
using pybridge::new_dict;
using pybridge::new_list;
using pybridge::Param;
using pybridge::steal_or_throw;
using pybridge::truth;

constexpr const char* kReviewInstructions =
    "Respond with a JSON array of findings (no markdown fences, raw JSON only):\n"
    "[{\"file_path\": \"...\", \"line_number\": 1, \"severity\": \"high|medium|low|info\", "
    "\"issue\": \"...\", \"suggestion\": \"...\", \"confidence\": 0.0-1.0, "
    "\"category\": \"architecture|security|performance|code-quality\"}]";

constexpr const char* kReviewRequest =
    "Carefully review the code diff for bugs, security issues, performance problems, "
    "and code quality concerns. ";

constexpr const char* kSystemPreamble = "The code diff above is what you must review. ";

constexpr const char* kLinePrefix = "[quorle]     [";

constexpr const char* kFence = "```";

py::object text(const char* value) { return pybridge::new_text(value); }

// Joins values that are already text.
py::object concat(std::initializer_list<py::handle> texts) {
    py::list parts = new_list();
    for (py::handle item : texts) parts.append(item);
    py::object empty = text("");
    return steal_or_throw(PyUnicode_Join(empty.ptr(), parts.ptr()));
}

py::object decimal(Py_ssize_t value) { return steal_or_throw(PyUnicode_FromFormat("%zd", value)); }

// One progress line, flushed at once, through whichever `print` the module
// sees at the time.
void progress(const Args& args, py::handle line) { pybridge::call(args.global(n_print), {line}, {{n_flush, Py_True}}); }

py::object agent_name_text(py::handle definition) { return pybridge::format_text(pybridge::attr(definition, n_name)); }

// --- vocabulary -------------------------------------------------------------

py::object normalise_category(const Args& args) {
    auto [raw, agent_name] = args.take<2>();
    py::object word = pybridge::call_method(pybridge::call_method(raw, n_lower), n_strip);
    int known = PySequence_Contains(args.global(n_known_categories).ptr(), word.ptr());
    pybridge::check_status(known);
    if (known) return word;
    py::object fallback = text("code-quality");
    return pybridge::call_method(args.global(n_agent_canonical_category), n_get, {agent_name, fallback});
}

// --- review helpers ---------------------------------------------------------

py::object build_diff_text(const Args& args) {
    auto [changes] = args.take<1>();
    py::list blocks = new_list();
    py::object block_start = text("File: ");
    py::object newline = text("\n");
    for (py::handle change : pybridge::iterate(changes)) {
        py::object path = pybridge::format_text(pybridge::attr(change, n_file_path));
        py::object diff = pybridge::format_text(pybridge::attr(change, n_diff));
        blocks.append(concat({block_start, path, newline, diff}));
    }
    py::object separator = text("\n\n");
    return steal_or_throw(PyUnicode_Join(separator.ptr(), blocks.ptr()));
}

py::object build_shared_context(const Args& args) {
    auto [shared] = args.take<1>();
    py::object comma = text(", ");
    py::object languages = pybridge::attr(shared, n_languages);
    py::object language_list = steal_or_throw(PyUnicode_Join(comma.ptr(), languages.ptr()));
    py::object risk_areas = pybridge::attr(shared, n_risk_areas);
    py::object risk_list = steal_or_throw(PyUnicode_Join(comma.ptr(), risk_areas.ptr()));
    py::object summary = pybridge::format_text(pybridge::attr(shared, n_summary));
    return concat({text("Context from shared analysis:\nLanguages: "), language_list, text("\nRisk areas: "), risk_list,
                   text("\nSummary: "), summary, text("\n\n")});
}

// --- LoadedAgent ------------------------------------------------------------

py::object agent_init(const Args& args) {
    auto [self, definition, client] = args.take<3>();
    pybridge::check_status(PyObject_SetAttr(self.ptr(), n_def.ptr(), definition.ptr()));
    pybridge::check_status(PyObject_SetAttr(self.ptr(), n_client.ptr(), client.ptr()));
    return py::none();
}

py::object agent_name(const Args& args) {
    auto [self] = args.take<1>();
    return pybridge::attr(pybridge::attr(self, n_def), n_name);
}

py::object agent_definition(const Args& args) {
    auto [self] = args.take<1>();
    return pybridge::attr(self, n_def);
}

// What an error that ends the run means, marked where it is raised again
// for analyse() to read.
enum class Fault {
    // Judged by its kind: a parse error ends the run quietly, others pass.
    kind,
    // Raised by the client's own `complete` call. Whatever its kind it is the
    // client's fault, not the reply's, so analyse() lets it pass.
    client,
    // A finding value from the model that the host cannot convert. It ends
    // the run like an undecodable reply, not as a fault of the caller.
    unusable_reply,
};

// Runs `convert` on a value from the model's reply; errors of the given kind
// mark the reply unusable, all pass on unchanged.
template <typename Convert>
py::object from_reply(Convert&& convert, PyObject* kind, Fault& fault) {
    py::object result;
    py::object error = pybridge::capture_ordinary([&] { result = std::forward<Convert>(convert)(); });
    if (error) {
        if (pybridge::matches(error, kind)) fault = Fault::unusable_reply;
        pybridge::reraise(error);
    }
    return result;
}

// finding[key] if present (null included), else `fallback`.
py::object reply_value_or(py::handle finding, const Name& key, py::handle fallback) {
    py::object value = pybridge::dict_get(finding, key);
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

// The lines of `value` from `start` to `stop_from_end` before the last,
// joined again with line feeds.
py::object keep_lines(py::handle value, Py_ssize_t start, Py_ssize_t stop_from_end) {
    py::object newline = text("\n");
    py::object lines = pybridge::call_method(value, n_split, {newline});
    Py_ssize_t count = pybridge::length(lines);
    py::object kept = steal_or_throw(PySequence_GetSlice(lines.ptr(), start, count - stop_from_end));
    return pybridge::call_method(newline, n_join, {kept});
}

// Strips the reply and drops a fence marker's whole opening and closing
// line; nothing else is repaired.
py::object strip_reply_fence(py::handle raw) {
    py::object fence = text(kFence);
    py::object clean = pybridge::call_method(raw, n_strip);
    if (truth(pybridge::call_method(clean, n_startswith, {fence}))) clean = keep_lines(clean, 1, 0);
    if (truth(pybridge::call_method(clean, n_endswith, {fence}))) clean = keep_lines(clean, 0, 1);
    return pybridge::call_method(clean, n_strip);
}

// Values a finding takes when the reply leaves a key out, made once per run.
struct FindingDefaults {
    py::object file_path = text("unknown");
    py::object line_number = steal_or_throw(PyLong_FromLong(0));
    py::object empty = text("");
    py::object confidence = steal_or_throw(PyFloat_FromDouble(0.7));
    py::object unmapped_severity = text("low");
};

// The finding's severity word, or the definition's default when the reply
// has none, lower-cased and mapped by _SEV_MAP.
py::object severity_of(const Args& args, const FindingDefaults& defaults, py::handle definition, py::handle finding,
                       Fault& fault) {
    py::object word = pybridge::dict_get(finding, n_severity);
    py::object lowered =
        word ? from_reply([&] { return pybridge::call_method(word, n_lower); }, PyExc_AttributeError, fault)
             : pybridge::call_method(pybridge::attr(definition, n_severity_default), n_lower);
    return pybridge::call_method(args.global(n_sev_map), n_get, {lowered, defaults.unmapped_severity});
}

// int(value) of a reply value; infinity has no integer form, the model's fault.
py::object whole_number_of(py::handle value, Fault& fault) {
    return from_reply([&] { return steal_or_throw(PyNumber_Long(value.ptr())); }, PyExc_OverflowError, fault);
}

// float(value) of a reply value; a huge integer has no float form, the
// model's fault too.
py::object real_number_of(py::handle value, Fault& fault) {
    return from_reply([&] { return steal_or_throw(PyNumber_Float(value.ptr())); }, PyExc_OverflowError, fault);
}

// The finding's category word (the empty text when absent), normalised for
// the agent.
py::object category_of(const Args& args, const FindingDefaults& defaults, py::handle definition, py::handle finding,
                       Fault& fault) {
    py::object word = pybridge::dict_get(finding, n_category);
    auto normalise = [&] {
        py::object normaliser = args.global(n_normalise_category);
        py::handle raw = word ? py::handle(word) : py::handle(defaults.empty);
        py::object agent = pybridge::attr(definition, n_name);
        return pybridge::call(normaliser, {raw, agent});
    };
    return word ? from_reply(normalise, PyExc_AttributeError, fault) : normalise();
}

// One finding object of the reply as an AIReview, its values read in the
// order of the keywords but the severity first.
py::object make_finding(const Args& args, const FindingDefaults& defaults, py::handle definition, py::handle finding,
                        Fault& fault) {
    py::object severity = severity_of(args, defaults, definition, finding, fault);
    py::object file_path = reply_value_or(finding, n_file_path, defaults.file_path);
    py::object line_number = whole_number_of(reply_value_or(finding, n_line_number, defaults.line_number), fault);
    py::object issue = reply_value_or(finding, n_issue, defaults.empty);
    py::object suggestion = reply_value_or(finding, n_suggestion, defaults.empty);
    py::object confidence = real_number_of(reply_value_or(finding, n_confidence, defaults.confidence), fault);
    py::object category = category_of(args, defaults, definition, finding, fault);
    py::object name = pybridge::attr(definition, n_name);
    return pybridge::call(args.global(n_ai_review), {},
                          {{n_file_path, file_path},
                           {n_line_number, line_number},
                           {n_severity, severity},
                           {n_issue, issue},
                           {n_suggestion, suggestion},
                           {n_confidence, confidence},
                           {n_category, category},
                           {n_agent_name, name}});
}

// --- the review run ---------------------------------------------------------

// The first 16 hexadecimal digits of the diff text's SHA-256. The key comes
// from the diff alone so every agent over the same changes shares the cached
// first system block.
py::object cache_key_of(py::handle hashlib, py::handle diff_text) {
    py::object encoded = pybridge::call_method(diff_text, n_encode, {text("utf-8")});
    py::object digest = pybridge::call_method(pybridge::call_method(hashlib, n_sha256, {encoded}), n_hexdigest);
    return pybridge::head(digest, 16);
}

// The diff text alone with the host's cache-control value, then the agent's
// own instruction: nothing agent-specific enters the cached first block.
py::list system_blocks(const Args& args, py::handle self, py::handle diff_text) {
    py::dict diff_block = new_dict();
    diff_block[n_type.handle()] = n_text.handle();
    diff_block[n_text.handle()] = diff_text;
    diff_block[n_cache_control.handle()] = args.global(n_cache_control_1h);
    py::dict instruction_block = new_dict();
    instruction_block[n_type.handle()] = n_text.handle();
    py::object system_prompt = pybridge::format_text(pybridge::attr(pybridge::attr(self, n_def), n_system_prompt));
    instruction_block[n_text.handle()] = concat({text(kSystemPreamble), system_prompt});
    py::list blocks = new_list();
    blocks.append(diff_block);
    blocks.append(instruction_block);
    return blocks;
}

// The one user message: the shared context, the review request, then the
// reply instructions.
py::list user_messages(const Args& args, py::handle shared_context) {
    py::object request = steal_or_throw(PyNumber_Add(shared_context.ptr(), text(kReviewRequest).ptr()));
    py::object content = steal_or_throw(PyNumber_Add(request.ptr(), args.global(n_review_instructions).ptr()));
    py::dict message = new_dict();
    message[n_role.handle()] = text("user");
    message[n_content.handle()] = content;
    py::list messages = new_list();
    messages.append(message);
    return messages;
}

// One call of the client's `complete`, and the reply text of its result.
// Errors of the call itself are the client's; reading `text` belongs to the
// reply.
py::object ask_model(py::handle self, py::handle messages, py::handle system, py::handle diff_hash, Fault& fault) {
    py::object complete = pybridge::attr(pybridge::attr(self, n_client), n_complete);
    py::object agent = pybridge::attr(pybridge::attr(self, n_def), n_name);
    py::object response;
    py::object error = pybridge::capture(PyExc_BaseException, [&] {
        response =
            pybridge::call(complete, {messages}, {{n_system, system}, {n_cache_key, diff_hash}, {n_agent_name, agent}});
    });
    if (error) {
        fault = Fault::client;
        pybridge::reraise(error);
    }
    return pybridge::attr(response, n_text);
}

void print_raw_response(const Args& args, py::handle self, py::handle raw) {
    py::object name = agent_name_text(pybridge::attr(self, n_def));
    Py_ssize_t size = pybridge::length(raw);
    py::object start = steal_or_throw(PyObject_Repr(pybridge::head(raw, 80).ptr()));
    progress(args, concat({text(kLinePrefix), name, text("] raw response ("), decimal(size), text(" chars, starts: "),
                           start, text(")")}));
}

// The reply without its fence, decoded. Nesting deeper than the
// interpreter's recursion limit is a bad reply too.
py::object decode_reply(py::handle json, py::handle raw, Fault& fault) {
    py::object clean = strip_reply_fence(raw);
    return from_reply([&] { return pybridge::call_method(json, n_loads, {clean}); }, PyExc_RecursionError, fault);
}

// What holds the finding objects: a decoded array itself, an object's
// "findings" value as it is (iterated without a type test), else nothing.
py::object reply_elements(py::handle data) {
    if (PyList_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    if (PyDict_Check(data.ptr())) {
        py::object findings = pybridge::dict_get(data, n_findings);
        if (findings) return findings;
    }
    return new_list();
}

// Every mapping among the elements as an AIReview, in order; the other
// elements are skipped.
py::list make_findings(const Args& args, py::handle self, py::handle elements, Fault& fault) {
    py::object definition = pybridge::attr(self, n_def);
    const FindingDefaults defaults;
    py::list findings = new_list();
    for (py::handle element : pybridge::iterate(elements)) {
        if (PyDict_Check(element.ptr())) findings.append(make_finding(args, defaults, definition, element, fault));
    }
    return findings;
}

void print_count(const Args& args, py::handle self, const py::list& findings) {
    py::object name = agent_name_text(pybridge::attr(self, n_def));
    progress(args, concat({text(kLinePrefix), name, text("] parsed "),
                           decimal(static_cast<Py_ssize_t>(findings.size())), text(" finding(s)")}));
}

// From the request to the count line; analyse() decides which errors end
// the run quietly.
py::object run_request(const Args& args, py::handle self, py::handle json, py::handle diff_text,
                       py::handle shared_context, py::handle diff_hash, Fault& fault) {
    py::list system = system_blocks(args, self, diff_text);
    py::list messages = user_messages(args, shared_context);
    py::object raw = ask_model(self, messages, system, diff_hash, fault);
    print_raw_response(args, self, raw);
    py::list findings = make_findings(args, self, reply_elements(decode_reply(json, raw, fault)), fault);
    print_count(args, self, findings);
    return findings;
}

// Whether the handler takes `error`: json.JSONDecodeError, ValueError,
// KeyError or TypeError, subclasses included. The kinds are read while the
// error is being handled, as an except clause reads its types.
bool is_parse_error(py::handle json, py::handle error) {
    py::object kinds;
    {
        pybridge::HandlingScope scope(error);
        py::object decode_error = pybridge::attr(json, n_json_decode_error);
        kinds = steal_or_throw(PyTuple_Pack(4, decode_error.ptr(), PyExc_ValueError, PyExc_KeyError, PyExc_TypeError));
    }
    return pybridge::matches(error, kinds);
}

// The handler's work: the parse-error line, then a new empty list.
py::object report_parse_error(const Args& args, py::handle self, py::handle error) {
    pybridge::HandlingScope scope(error);
    py::object name = agent_name_text(pybridge::attr(self, n_def));
    // The type is held while its name is read: reading it can run a
    // metaclass's code, which may rebind the error's class.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    py::object kind = pybridge::format_text(pybridge::attr(type, n_dunder_name));
    py::object message = steal_or_throw(PyObject_Str(error.ptr()));
    progress(args, concat({text(kLinePrefix), name, text("] response parse error ("), kind, text("): "), message}));
    return new_list();
}

py::object agent_analyse(const Args& args) {
    auto [self, changes, shared] = args.take<3>();
    // Errors before the request pass to the caller as they are.
    py::object hashlib = steal_or_throw(PyImport_ImportModule("hashlib"));
    py::object json = steal_or_throw(PyImport_ImportModule("json"));
    py::object diff_text = pybridge::call(args.global(n_build_diff_text), {changes});
    py::object shared_context =
        truth(shared) ? pybridge::call(args.global(n_build_shared_context), {shared}) : text("");
    py::object diff_hash = cache_key_of(hashlib, diff_text);

    Fault fault = Fault::kind;
    py::object findings;
    py::object error = pybridge::capture(PyExc_BaseException, [&, self = self] {
        findings = run_request(args, self, json, diff_text, shared_context, diff_hash, fault);
    });
    if (!error) return findings;
    if (fault == Fault::client || (fault == Fault::kind && !is_parse_error(json, error))) pybridge::reraise(error);
    return report_parse_error(args, self, error);
}

}  // namespace

void bind_vocabulary(ModuleBody& body) {
    py::list categories = new_list();
    for (const char* word : {"performance", "code-quality", "architecture", "security"}) categories.append(text(word));
    body.bind("_KNOWN_CATEGORIES", steal_or_throw(PyFrozenSet_New(categories.ptr())));
    body.annotate("_KNOWN_CATEGORIES", "frozenset[str]");

    py::dict canonical = new_dict();
    canonical[text("oddo")] = text("architecture");
    canonical[text("pimsa")] = text("security");
    canonical[text("runo")] = text("performance");
    canonical[text("selka")] = text("code-quality");
    body.bind("_AGENT_CANONICAL_CATEGORY", canonical);
    body.annotate("_AGENT_CANONICAL_CATEGORY", "dict[str, str]");

    body.bind("_REVIEW_INSTRUCTIONS", text(kReviewInstructions));

    py::dict severities = new_dict();
    const std::pair<const char*, const char*> table[] = {
        {"critical", "high"}, {"major", "medium"},  {"minor", "low"}, {"suggestion", "info"},
        {"high", "high"},     {"medium", "medium"}, {"low", "low"},   {"info", "info"},
    };
    for (const auto& [word, severity] : table) severities[text(word)] = text(severity);
    body.bind("_SEV_MAP", severities);
    body.annotate("_SEV_MAP", "dict[str, str]");
}

void bind_normalise_category(ModuleBody& body) {
    body.def(FunctionSpec{
        "_normalise_category",
        "Map a model's category word to a known category, else the agent's canonical one.",
        {Param{"raw", "str"}, Param{"agent_name", "str"}},
        "str",
        normalise_category,
    });
}

void bind_loaded_agent(ModuleBody& body) {
    py::object cls =
        pybridge::ClassBuilder(body, "LoadedAgent")
            .doc(
                "A review agent: an agent definition bound to the host's model client.\n"
                "\n"
                "Satisfies the host agent runner's ``AgentProtocol``.")
            .method(FunctionSpec{"__init__",
                                 nullptr,
                                 {Param{"self"}, Param{"definition", "AgentDefinition"}, Param{"client", "'AIClient'"}},
                                 "None",
                                 agent_init})
            .property(FunctionSpec{"name", nullptr, {Param{"self"}}, "str", agent_name})
            .property(FunctionSpec{"definition", nullptr, {Param{"self"}}, "AgentDefinition", agent_definition})
            .method(FunctionSpec{"analyse",
                                 "Review the changed files with one model call and return the findings.\n"
                                 "\n"
                                 "A reply that cannot be decoded or converted gives an empty list.",
                                 {Param{"self"}, Param{"changes", "list[FileChange]"},
                                  Param{"shared", "'SharedAnalysisResult | None'", py::none()}},
                                 "list[AIReview]",
                                 agent_analyse})
            .build();
    body.bind("LoadedAgent", cls);
}

void bind_review_helpers(ModuleBody& body) {
    body.def(FunctionSpec{"_build_diff_text", nullptr, {Param{"changes", "list[FileChange]"}}, "str", build_diff_text});
    body.def(FunctionSpec{
        "_build_shared_context", nullptr, {Param{"shared", "'SharedAnalysisResult'"}}, "str", build_shared_context});
}

}  // namespace crewmint
