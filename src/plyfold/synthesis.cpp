// Contradiction groups and their synthesis through one model call.
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::truth;

using pybridge::Args;
using pybridge::attr;
using pybridge::call;
using pybridge::check_status;
using pybridge::Name;
using pybridge::steal_or_throw;

const Name n_file_path{"file_path"};
const Name n_line_number{"line_number"};
const Name n_agent_name{"agent_name"};
const Name n_severity{"severity"};
const Name n_issue{"issue"};
const Name n_suggestion{"suggestion"};
const Name n_confidence{"confidence"};
const Name n_category{"category"};
const Name n_synthesised_from{"synthesised_from"};
const Name n_log{"_log"};
const Name n_warning{"warning"};
const Name n_exception{"exception"};
const Name n_get{"get"};

constexpr const char* kSystemPrompt =
    "You are Tavi, the Quorle code-review consolidator. For each contradiction group "
    "(2+ findings on the same line), produce one unified finding. Return ONLY a JSON array "
    "with fields: file, line, issue, suggestion. No markdown, no explanation, just JSON.";

py::object iterate(py::handle iterable) { return steal_or_throw(PyObject_GetIter(iterable.ptr())); }

// Next item of `iterator`, or an empty object at the end; errors propagate.
py::object next(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr && PyErr_Occurred()) pybridge::throw_pending();
    return py::reinterpret_steal<py::object>(item);
}

py::object pair(py::handle first, py::handle second) {
    return steal_or_throw(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

py::object location_of(py::handle finding) {
    py::object file_path = attr(finding, n_file_path);
    py::object line_number = attr(finding, n_line_number);
    return pair(file_path, line_number);
}

py::object first_finding(py::handle group) {
    py::object zero = steal_or_throw(PyLong_FromLong(0));
    return steal_or_throw(PyObject_GetItem(group.ptr(), zero.ptr()));
}

// Looks the warning method up at each record, so a replaced logger is used.
template <typename... Values>
void warn(const Args& a, const char* message, Values... values) {
    call(attr(a.global(n_log), n_warning), {py::str(message), values...});
}

// --- grouping ----------------------------------------------------------------

py::object detect_contradiction_groups(const Args& a) {
    py::dict groups_dict;
    py::object findings = iterate(a[0]);
    while (py::object finding = next(findings)) {
        py::object key = location_of(finding);
        PyObject* found = PyDict_GetItemWithError(groups_dict.ptr(), key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) pybridge::throw_pending();
            py::list fresh;
            check_status(PyDict_SetItem(groups_dict.ptr(), key.ptr(), fresh.ptr()));
            found = fresh.ptr();  // the mapping keeps it alive
        }
        check_status(PyList_Append(found, finding.ptr()));
    }

    py::list groups;
    for (auto item : groups_dict) {
        py::handle group = item.second;
        if (PyList_GET_SIZE(group.ptr()) < 2) continue;
        py::object agents = steal_or_throw(PySet_New(nullptr));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group.ptr()); ++i) {
            py::object agent = attr(PyList_GET_ITEM(group.ptr(), i), n_agent_name);
            check_status(PySet_Add(agents.ptr(), agent.ptr()));
        }
        if (PySet_GET_SIZE(agents.ptr()) >= 2) groups.append(group);
    }
    return groups;
}

// --- synthesis ---------------------------------------------------------------

py::object given_unchanged(const Args& a) { return pair(a[0], py::list()); }

// Rank of a severity: lower is more severe, unknown words rank 99.
py::object severity_rank(const Args& a, py::handle severity) {
    static const Name n_order{"_SEVERITY_ORDER"};
    py::object fallback = steal_or_throw(PyLong_FromLong(99));
    return call(attr(a.global(n_order), n_get), {severity, fallback});
}

// min(severities, key=rank): the first of the most severe.
py::object most_severe(const Args& a, py::handle severities) {
    py::object best;
    py::object best_rank;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(severities.ptr()); ++i) {
        py::handle severity = PyList_GET_ITEM(severities.ptr(), i);
        py::object rank = severity_rank(a, severity);
        int lower = 1;
        if (best) {
            lower = PyObject_RichCompareBool(rank.ptr(), best_rank.ptr(), Py_LT);
            check_status(lower);
        }
        if (lower) {
            best = py::reinterpret_borrow<py::object>(severity);
            best_rank = std::move(rank);
        }
    }
    if (!best) pybridge::raise(PyExc_ValueError, "min() iterable argument is empty");
    return best;
}

// max(f.confidence for f in group): the earliest of the largest.
py::object highest_confidence(py::handle group) {
    py::object best;
    py::object findings = iterate(group);
    while (py::object finding = next(findings)) {
        py::object confidence = attr(finding, n_confidence);
        int higher = 1;
        if (best) {
            higher = PyObject_RichCompareBool(confidence.ptr(), best.ptr(), Py_GT);
            check_status(higher);
        }
        if (higher) best = std::move(confidence);
    }
    if (!best) pybridge::raise(PyExc_ValueError, "max() iterable argument is empty");
    return best;
}

// int(value) for a reply's "line"; empty when it is no usable line number.
// An infinite number counts as unusable too, rather than failing the run.
py::object convert_line(py::handle value) {
    PyObject* converted = PyNumber_Long(value.ptr());
    if (converted != nullptr) return py::reinterpret_steal<py::object>(converted);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        pybridge::throw_pending();
    }
    PyErr_Clear();
    return py::object();
}

// A file value that cannot be hashed (a decoded array or object) can name no
// location; any other hashing error passes.
bool hashable(py::handle key) {
    if (PyObject_Hash(key.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) pybridge::throw_pending();
    PyErr_Clear();
    return false;
}

py::object call_model(const Args& a, py::handle batch_prompt) {
    static const Name n_complete{"complete"};
    static const Name n_role{"role"};
    static const Name n_user{"user"};
    static const Name n_content{"content"};
    static const Name n_system{"system"};
    static const Name n_max_tokens{"max_tokens"};
    static const Name n_temperature{"temperature"};
    static const Name n_tavi{"TAVI"};

    py::object complete = attr(a[1], n_complete);
    py::dict message;
    check_status(PyDict_SetItem(message.ptr(), n_role.ptr(), n_user.ptr()));
    check_status(PyDict_SetItem(message.ptr(), n_content.ptr(), batch_prompt.ptr()));
    py::list messages;
    messages.append(message);
    py::str system(kSystemPrompt);
    py::object max_tokens = steal_or_throw(PyLong_FromLong(4096));
    py::object temperature = steal_or_throw(PyFloat_FromDouble(0.2));
    py::object tavi = a.global(n_tavi);
    return call(complete, {messages},
                {{n_system, system}, {n_max_tokens, max_tokens}, {n_temperature, temperature}, {n_agent_name, tavi}});
}

py::object synthesise_contradictions(const Args& a) {
    static const Name n_detect{"_detect_contradiction_groups"};
    static const Name n_build{"_build_synthesis_prompt"};
    static const Name n_parse{"_parse_synthesis_response"};
    static const Name n_text{"text"};
    static const Name n_ai_review{"AIReview"};
    static const Name n_tavi{"TAVI"};
    static const Name k_file{"file"};
    static const Name k_line{"line"};
    static const Name k_issue{"issue"};
    static const Name k_suggestion{"suggestion"};
    static const Name k_from_agents{"from_agents"};
    static const Name k_severity_in{"severity_in"};
    static const Name k_severity_out{"severity_out"};
    static const Name n_empty{""};

    py::handle findings = a[0];
    py::object contradiction_groups = call(a.global(n_detect), {findings});
    if (!truth(contradiction_groups)) return given_unchanged(a);

    py::object batch_prompt = call(a.global(n_build), {contradiction_groups});

    py::object response;
    try {
        response = call_model(a, batch_prompt);
    } catch (py::error_already_set& error) {
        if (!pybridge::is_ordinary(error)) throw;
        pybridge::HandlingScope scope(error.value());
        Py_ssize_t count = PyObject_Length(contradiction_groups.ptr());
        if (count < 0) pybridge::throw_pending();
        py::object group_count = steal_or_throw(PyLong_FromSsize_t(count));
        call(attr(a.global(n_log), n_exception),
             {py::str("_synthesise_contradictions: AI call failed. Group count=%d"), group_count});
        return given_unchanged(a);
    }

    py::object parse = a.global(n_parse);
    py::object synthesised_data = call(parse, {attr(response, n_text)});
    if (!truth(synthesised_data)) return given_unchanged(a);

    py::dict group_by_key;
    {
        py::object groups = iterate(contradiction_groups);
        while (py::object group = next(groups)) {
            py::object key = location_of(first_finding(group));
            check_status(PyDict_SetItem(group_by_key.ptr(), key.ptr(), group.ptr()));
        }
    }

    py::dict synthesised_findings;
    py::list synthesis_events;
    py::object zero = steal_or_throw(PyLong_FromLong(0));
    py::object entries = iterate(synthesised_data);
    while (py::object entry = next(entries)) {
        int is_dict = PyObject_IsInstance(entry.ptr(), reinterpret_cast<PyObject*>(&PyDict_Type));
        check_status(is_dict);
        if (!is_dict) {
            warn(a, "_synthesise_contradictions: non-dict entry in LLM response — skipped");
            continue;
        }

        py::object get = attr(entry, n_get);
        py::object line;
        {
            PyObject* raw_line = PyObject_CallFunctionObjArgs(get.ptr(), k_line.ptr(), zero.ptr(), nullptr);
            if (raw_line != nullptr) {
                line = convert_line(py::reinterpret_steal<py::object>(raw_line));
            } else if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
                pybridge::throw_pending();
            } else {
                PyErr_Clear();
            }
        }
        if (!line) {
            warn(a, "_synthesise_contradictions: invalid line number %r — skipped", call(get, {k_line.handle()}));
            continue;
        }

        py::object file = call(get, {k_file.handle(), n_empty.handle()});
        py::object issue = call(get, {k_issue.handle(), n_empty.handle()});
        py::object suggestion = call(get, {k_suggestion.handle(), n_empty.handle()});
        if (!truth(file) || !truth(issue)) {
            warn(a, "_synthesise_contradictions: missing required fields in LLM entry %r — skipped", entry);
            continue;
        }

        py::object key = pair(file, line);
        PyObject* group_ptr = nullptr;
        if (hashable(key)) {
            group_ptr = PyDict_GetItemWithError(group_by_key.ptr(), key.ptr());
            if (group_ptr == nullptr && PyErr_Occurred()) pybridge::throw_pending();
        }
        if (group_ptr == nullptr) {
            warn(a, "_synthesise_contradictions: LLM returned unknown location %s:%s — skipped", file, line);
            continue;
        }
        py::object group = py::reinterpret_borrow<py::object>(group_ptr);

        py::list from_agents;
        {
            py::object members = iterate(group);
            while (py::object finding = next(members)) {
                py::object agent = attr(finding, n_agent_name);
                if (truth(agent)) from_agents.append(agent);
            }
        }
        py::list severities;
        {
            py::object members = iterate(group);
            while (py::object finding = next(members)) severities.append(attr(finding, n_severity));
        }
        py::object max_severity = most_severe(a, severities);

        py::object ai_review = a.global(n_ai_review);
        py::object confidence = highest_confidence(group);
        py::object tavi = a.global(n_tavi);
        py::list synthesised_from;
        {
            py::object members = iterate(group);
            while (py::object finding = next(members)) {
                py::object agent = attr(finding, n_agent_name);
                if (!truth(agent)) continue;
                synthesised_from.append(pair(agent, attr(finding, n_category)));
            }
        }
        py::object synthesised = call(ai_review, {},
                                      {{n_file_path, file},
                                       {n_line_number, line},
                                       {n_severity, max_severity},
                                       {n_issue, issue},
                                       {n_suggestion, suggestion},
                                       {n_confidence, confidence},
                                       {n_agent_name, tavi},
                                       {n_synthesised_from, synthesised_from}});
        check_status(PyDict_SetItem(synthesised_findings.ptr(), key.ptr(), synthesised.ptr()));

        py::dict event;
        check_status(PyDict_SetItem(event.ptr(), k_from_agents.ptr(), from_agents.ptr()));
        check_status(PyDict_SetItem(event.ptr(), k_file.ptr(), file.ptr()));
        check_status(PyDict_SetItem(event.ptr(), k_line.ptr(), line.ptr()));
        check_status(PyDict_SetItem(event.ptr(), k_severity_in.ptr(), severities.ptr()));
        check_status(PyDict_SetItem(event.ptr(), k_severity_out.ptr(), max_severity.ptr()));
        synthesis_events.append(event);
    }

    // Each synthesised finding takes the place of the first finding of its
    // location; the location's other findings go.
    py::list result_findings;
    py::object added_keys = steal_or_throw(PySet_New(nullptr));
    py::object members = iterate(findings);
    while (py::object finding = next(members)) {
        py::object key = location_of(finding);
        int synthesised = PyDict_Contains(synthesised_findings.ptr(), key.ptr());
        check_status(synthesised);
        if (!synthesised) {
            result_findings.append(finding);
            continue;
        }
        int added = PySet_Contains(added_keys.ptr(), key.ptr());
        check_status(added);
        if (added) continue;
        PyObject* replacement = PyDict_GetItemWithError(synthesised_findings.ptr(), key.ptr());
        if (replacement == nullptr) pybridge::throw_pending();
        result_findings.append(py::handle(replacement));
        check_status(PySet_Add(added_keys.ptr(), key.ptr()));
    }
    return pair(result_findings, synthesis_events);
}

}  // namespace

void bind_contradiction_groups(ModuleBody& body) {
    body.def({"_detect_contradiction_groups",
              "Group findings by file and line; keep groups where two or more agents disagree.",
              {{"findings", "list[AIReview]"}},
              "list[list[AIReview]]",
              detect_contradiction_groups});
}

void bind_synthesis(ModuleBody& body) {
    body.def({"_synthesise_contradictions",
              "Merge each contradiction group into one finding through a single model call.\n"
              "\n"
              "Returns the findings with each synthesised finding in place of its group, and\n"
              "one synthesis event per merged group. A failed call or unusable reply leaves\n"
              "the findings unchanged.",
              {{"findings", "list[AIReview]"}, {"ai_client", "Any"}},
              "tuple[list[AIReview], list[dict]]",
              synthesise_contradictions});
}

}  // namespace plyfold
