// Review vocabulary, LoadedAgent and the review run.
#include <utility>

#include "crewmint/crewmint.hpp"

namespace crewmint {
namespace {

using pybridge::truth;

namespace py = pybind11;
using pybridge::Args;
using pybridge::FunctionSpec;
using pybridge::Name;
using pybridge::Param;
using pybridge::steal_or_throw;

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

// Module-level names, read at each use so host reassignments take effect.
const Name n_known_categories{"_KNOWN_CATEGORIES"};
const Name n_agent_canonical_category{"_AGENT_CANONICAL_CATEGORY"};
const Name n_review_instructions{"_REVIEW_INSTRUCTIONS"};
const Name n_sev_map{"_SEV_MAP"};
const Name n_normalise_category{"_normalise_category"};
const Name n_build_diff_text{"_build_diff_text"};
const Name n_build_shared_context{"_build_shared_context"};
const Name n_cache_control{"_CACHE_CONTROL_1H"};
const Name n_ai_review{"AIReview"};
const Name n_print{"print"};

const Name n_def{"_def"};
const Name n_client{"_client"};
const Name n_name{"name"};
const Name n_system_prompt{"system_prompt"};
const Name n_severity_default{"severity_default"};
const Name n_file_path{"file_path"};
const Name n_diff{"diff"};
const Name n_languages{"languages"};
const Name n_risk_areas{"risk_areas"};
const Name n_summary{"summary"};
const Name n_complete{"complete"};
const Name n_text{"text"};
const Name n_system{"system"};
const Name n_cache_key{"cache_key"};
const Name n_agent_name{"agent_name"};
const Name n_flush{"flush"};
const Name n_lower{"lower"};
const Name n_strip{"strip"};
const Name n_get{"get"};
const Name n_split{"split"};
const Name n_join{"join"};
const Name n_startswith{"startswith"};
const Name n_endswith{"endswith"};
const Name n_encode{"encode"};
const Name n_sha256{"sha256"};
const Name n_hexdigest{"hexdigest"};
const Name n_loads{"loads"};
const Name n_json_decode_error{"JSONDecodeError"};
const Name n_line_number{"line_number"};
const Name n_severity{"severity"};
const Name n_issue{"issue"};
const Name n_suggestion{"suggestion"};
const Name n_confidence{"confidence"};
const Name n_category{"category"};
const Name n_findings{"findings"};
const Name n_dunder_name{"__name__"};

py::object text(const char* value) { return steal_or_throw(PyUnicode_FromString(value)); }

// Joins values that are already text.
py::object concat(std::initializer_list<py::handle> texts) {
    py::list parts;
    for (py::handle item : texts) parts.append(item);
    py::object empty = text("");
    return steal_or_throw(PyUnicode_Join(empty.ptr(), parts.ptr()));
}

py::object decimal(Py_ssize_t value) { return steal_or_throw(PyUnicode_FromFormat("%zd", value)); }

// One progress line, flushed at once, through whichever `print` the module
// sees at the time.
void progress(const Args& a, py::handle line) { pybridge::call(a.global(n_print), {line}, {{n_flush, Py_True}}); }

py::object agent_name_text(py::handle definition) { return pybridge::format_text(pybridge::attr(definition, n_name)); }

// --- vocabulary -------------------------------------------------------------

py::object normalise_category(const Args& a) {
    py::object word = pybridge::call_method(pybridge::call_method(a[0], n_lower), n_strip);
    int known = PySequence_Contains(a.global(n_known_categories).ptr(), word.ptr());
    pybridge::check_status(known);
    if (known) return word;
    py::object fallback = text("code-quality");
    return pybridge::call_method(a.global(n_agent_canonical_category), n_get, {a[1], fallback});
}

// --- review helpers ---------------------------------------------------------

py::object build_diff_text(const Args& a) {
    py::list blocks;
    py::object iterator = steal_or_throw(PyObject_GetIter(a[0].ptr()));
    py::object block_start = text("File: ");
    py::object newline = text("\n");
    while (PyObject* raw_change = PyIter_Next(iterator.ptr())) {
        py::object change = py::reinterpret_steal<py::object>(raw_change);
        py::object path = pybridge::format_text(pybridge::attr(change, n_file_path));
        py::object diff = pybridge::format_text(pybridge::attr(change, n_diff));
        blocks.append(concat({block_start, path, newline, diff}));
    }
    if (PyErr_Occurred()) pybridge::throw_pending();
    py::object separator = text("\n\n");
    return steal_or_throw(PyUnicode_Join(separator.ptr(), blocks.ptr()));
}

py::object build_shared_context(const Args& a) {
    py::handle shared = a[0];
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

py::object agent_init(const Args& a) {
    pybridge::check_status(PyObject_SetAttr(a[0].ptr(), n_def.ptr(), a[1].ptr()));
    pybridge::check_status(PyObject_SetAttr(a[0].ptr(), n_client.ptr(), a[2].ptr()));
    return py::none();
}

py::object agent_name(const Args& a) { return pybridge::attr(pybridge::attr(a[0], n_def), n_name); }

py::object agent_definition(const Args& a) { return pybridge::attr(a[0], n_def); }

// A finding value from the model that the host cannot convert. It ends the
// run like an undecodable reply, not as a fault of the caller.
struct UnusableReply {
    py::error_already_set error;
};

// An error raised by the client's own `complete` call. Whatever its kind it
// is the client's fault, not the reply's, so analyse() lets it pass.
struct ClientFailure {
    py::error_already_set error;
};

// Runs `convert` on a value from the model's reply; errors of the given kinds
// become UnusableReply, all others pass unchanged.
template <typename Convert>
py::object from_reply(Convert&& convert, PyObject* kind) {
    try {
        return std::forward<Convert>(convert)();
    } catch (py::error_already_set& error) {
        if (error.matches(kind)) throw UnusableReply{std::move(error)};
        throw;
    }
}

// finding[key] if present (null included), else an empty object.
py::object reply_value(py::handle finding, const Name& key) {
    PyObject* value = PyDict_GetItemWithError(finding.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) pybridge::throw_pending();
    return py::reinterpret_borrow<py::object>(value);
}

py::object reply_value_or(py::handle finding, const Name& key, py::handle fallback) {
    py::object value = reply_value(finding, key);
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

// The lines of `value` from `start` to `stop_from_end` before the last,
// joined again with line feeds.
py::object keep_lines(py::handle value, Py_ssize_t start, Py_ssize_t stop_from_end) {
    py::object newline = text("\n");
    py::object lines = pybridge::call_method(value, n_split, {newline});
    Py_ssize_t count = PyObject_Length(lines.ptr());
    if (count < 0) pybridge::throw_pending();
    py::object kept = steal_or_throw(PySequence_GetSlice(lines.ptr(), start, count - stop_from_end));
    return pybridge::call_method(newline, n_join, {kept});
}

// Strips the reply and drops a fence marker's whole opening and closing line.
py::object clean_reply(py::handle raw) {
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

// One finding object of the reply as an AIReview.
py::object make_finding(const Args& a, const FindingDefaults& defaults, py::handle definition, py::handle finding) {
    py::object severity_word = reply_value(finding, n_severity);
    py::object lowered;
    if (severity_word) {
        lowered = from_reply([&] { return pybridge::call_method(severity_word, n_lower); }, PyExc_AttributeError);
    } else {
        lowered = pybridge::call_method(pybridge::attr(definition, n_severity_default), n_lower);
    }
    py::object severity = pybridge::call_method(a.global(n_sev_map), n_get, {lowered, defaults.unmapped_severity});

    py::object file_path = reply_value_or(finding, n_file_path, defaults.file_path);
    py::object line_value = reply_value_or(finding, n_line_number, defaults.line_number);
    py::object line_number =
        from_reply([&] { return steal_or_throw(PyNumber_Long(line_value.ptr())); }, PyExc_OverflowError);
    py::object issue = reply_value_or(finding, n_issue, defaults.empty);
    py::object suggestion = reply_value_or(finding, n_suggestion, defaults.empty);
    py::object confidence_value = reply_value_or(finding, n_confidence, defaults.confidence);
    // A huge integer has no float form; that is the model's fault too.
    py::object confidence =
        from_reply([&] { return steal_or_throw(PyNumber_Float(confidence_value.ptr())); }, PyExc_OverflowError);

    py::object category_word = reply_value(finding, n_category);
    auto normalise = [&] {
        py::object normaliser = a.global(n_normalise_category);
        py::handle raw = category_word ? py::handle(category_word) : py::handle(defaults.empty);
        py::object agent = pybridge::attr(definition, n_name);
        return pybridge::call(normaliser, {raw, agent});
    };
    py::object category = category_word ? from_reply(normalise, PyExc_AttributeError) : normalise();
    py::object name = pybridge::attr(definition, n_name);

    return pybridge::call(a.global(n_ai_review), {},
                          {{n_file_path, file_path},
                           {n_line_number, line_number},
                           {n_severity, severity},
                           {n_issue, issue},
                           {n_suggestion, suggestion},
                           {n_confidence, confidence},
                           {n_category, category},
                           {n_agent_name, name}});
}

// From the request to the count line; analyse() decides which errors end
// the run quietly.
py::object run_request(const Args& a, py::handle self, py::handle json, py::handle diff_text, py::handle shared_context,
                       py::handle diff_hash) {
    py::object type_text = text("text");
    py::object key_type = text("type");
    py::object key_text = text("text");
    py::object key_cache_control = text("cache_control");

    py::dict first_block;
    first_block[key_type] = type_text;
    first_block[key_text] = diff_text;
    first_block[key_cache_control] = a.global(n_cache_control);
    py::dict second_block;
    second_block[key_type] = type_text;
    py::object system_prompt = pybridge::format_text(pybridge::attr(pybridge::attr(self, n_def), n_system_prompt));
    second_block[key_text] = concat({text(kSystemPreamble), system_prompt});
    py::list system_blocks;
    system_blocks.append(first_block);
    system_blocks.append(second_block);

    py::object request = steal_or_throw(PyNumber_Add(shared_context.ptr(), text(kReviewRequest).ptr()));
    py::object user_content = steal_or_throw(PyNumber_Add(request.ptr(), a.global(n_review_instructions).ptr()));

    py::object complete = pybridge::attr(pybridge::attr(self, n_client), n_complete);
    py::dict message;
    message[text("role")] = text("user");
    message[text("content")] = user_content;
    py::list messages;
    messages.append(message);
    py::object agent = pybridge::attr(pybridge::attr(self, n_def), n_name);
    py::object response;
    try {
        response = pybridge::call(complete, {messages},
                                  {{n_system, system_blocks}, {n_cache_key, diff_hash}, {n_agent_name, agent}});
    } catch (py::error_already_set& error) {
        throw ClientFailure{std::move(error)};
    }
    py::object raw = pybridge::attr(response, n_text);

    {
        py::object name = agent_name_text(pybridge::attr(self, n_def));
        Py_ssize_t length = PyObject_Length(raw.ptr());
        if (length < 0) pybridge::throw_pending();
        py::object start = steal_or_throw(PyObject_Repr(pybridge::head(raw, 80).ptr()));
        progress(a, concat({text(kLinePrefix), name, text("] raw response ("), decimal(length),
                            text(" chars, starts: "), start, text(")")}));
    }

    py::object clean = clean_reply(raw);
    // Nesting deeper than the interpreter's recursion limit is a bad reply too.
    py::object data = from_reply([&] { return pybridge::call_method(json, n_loads, {clean}); }, PyExc_RecursionError);

    py::object elements;
    if (PyList_Check(data.ptr())) {
        elements = data;
    } else if (PyDict_Check(data.ptr())) {
        elements = reply_value(data, n_findings);
        if (!elements) elements = py::list();
    } else {
        elements = py::list();
    }

    py::object definition = pybridge::attr(self, n_def);
    const FindingDefaults defaults;
    py::list findings;
    py::object iterator = steal_or_throw(PyObject_GetIter(elements.ptr()));
    while (PyObject* raw_item = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw_item);
        if (!PyDict_Check(item.ptr())) continue;
        findings.append(make_finding(a, defaults, definition, item));
    }
    if (PyErr_Occurred()) pybridge::throw_pending();

    py::object name = agent_name_text(pybridge::attr(self, n_def));
    progress(a, concat({text(kLinePrefix), name, text("] parsed "), decimal(static_cast<Py_ssize_t>(findings.size())),
                        text(" finding(s)")}));
    return findings;
}

// The handler's work: the parse-error line, then a new empty list.
py::object report_parse_error(const Args& a, py::handle self, const py::error_already_set& error) {
    pybridge::HandlingScope scope(error.value());
    py::object name = agent_name_text(pybridge::attr(self, n_def));
    py::object kind =
        pybridge::format_text(pybridge::attr(reinterpret_cast<PyObject*>(Py_TYPE(error.value().ptr())), n_dunder_name));
    py::object message = steal_or_throw(PyObject_Str(error.value().ptr()));
    progress(a, concat({text(kLinePrefix), name, text("] response parse error ("), kind, text("): "), message}));
    return py::list();
}

py::object agent_analyse(const Args& a) {
    py::handle self = a[0];
    py::handle changes = a[1];
    py::handle shared = a[2];

    py::object hashlib = steal_or_throw(PyImport_ImportModule("hashlib"));
    py::object json = steal_or_throw(PyImport_ImportModule("json"));

    py::object diff_text = pybridge::call(a.global(n_build_diff_text), {changes});
    int has_shared = PyObject_IsTrue(shared.ptr());
    pybridge::check_status(has_shared);
    py::object shared_context = has_shared ? pybridge::call(a.global(n_build_shared_context), {shared}) : text("");
    // The key comes from the diff alone so every agent over the same changes
    // shares the cached first system block.
    py::object encoded = pybridge::call_method(diff_text, n_encode, {text("utf-8")});
    py::object digest = pybridge::call_method(pybridge::call_method(hashlib, n_sha256, {encoded}), n_hexdigest);
    py::object diff_hash = pybridge::head(digest, 16);

    try {
        return run_request(a, self, json, diff_text, shared_context, diff_hash);
    } catch (ClientFailure& failure) {
        throw std::move(failure.error);
    } catch (UnusableReply& fault) {
        return report_parse_error(a, self, fault.error);
    } catch (py::error_already_set& error) {
        py::object caught;
        {
            pybridge::HandlingScope scope(error.value());
            caught = py::make_tuple(pybridge::attr(json, n_json_decode_error), py::handle(PyExc_ValueError),
                                    py::handle(PyExc_KeyError), py::handle(PyExc_TypeError));
        }
        if (!error.matches(caught)) throw;
        return report_parse_error(a, self, error);
    }
}

}  // namespace

void bind_vocabulary(ModuleBody& body) {
    py::list categories;
    for (const char* word : {"performance", "code-quality", "architecture", "security"}) categories.append(text(word));
    body.bind("_KNOWN_CATEGORIES", steal_or_throw(PyFrozenSet_New(categories.ptr())));
    body.annotate("_KNOWN_CATEGORIES", "frozenset[str]");

    py::dict canonical;
    canonical[text("oddo")] = text("architecture");
    canonical[text("pimsa")] = text("security");
    canonical[text("runo")] = text("performance");
    canonical[text("selka")] = text("code-quality");
    body.bind("_AGENT_CANONICAL_CATEGORY", canonical);
    body.annotate("_AGENT_CANONICAL_CATEGORY", "dict[str, str]");

    body.bind("_REVIEW_INSTRUCTIONS", text(kReviewInstructions));

    py::dict severities;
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
