// Contradiction groups and their synthesis through one model call.
#include <optional>

#include "plyfold/names.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::Args;
using pybridge::attr;
using pybridge::call;
using pybridge::check_status;
using pybridge::iterate;
using pybridge::steal_or_throw;
using pybridge::truth;

constexpr const char* kSystemPrompt =
    "You are Tavi, the Quorle code-review consolidator. For each contradiction group "
    "(2+ findings on the same line), produce one unified finding. Return ONLY a JSON array "
    "with fields: file, line, issue, suggestion. No markdown, no explanation, just JSON.";

py::object two_tuple(py::handle first, py::handle second) {
    return steal_or_throw(PyTuple_Pack(2, first.ptr(), second.ptr()));
}

// (file_path, line_number), read in that order.
py::object location_of(py::handle finding) {
    py::object file_path = attr(finding, n_file_path);
    py::object line_number = attr(finding, n_line_number);
    return two_tuple(file_path, line_number);
}

// Looks the warning method up at each record, so a replaced logger is used.
template <typename... Values>
void warn(const Args& args, const char* message, Values... values) {
    call(attr(args.global(n_log), n_warning), {new_text(message), values...});
}

// --- grouping ----------------------------------------------------------------

// Each location's findings, in order: groups_dict.setdefault(location, []).append(f).
py::dict findings_by_location(py::handle findings) {
    py::dict groups_dict = new_dict();
    for (py::handle finding : iterate(findings)) {
        py::object key = location_of(finding);
        py::object group = pybridge::dict_get(groups_dict, key);
        if (!group) {
            group = new_list();
            check_status(PyDict_SetItem(groups_dict.ptr(), key.ptr(), group.ptr()));
        }
        check_status(PyList_Append(group.ptr(), finding.ptr()));
    }
    return groups_dict;
}

py::object detect_contradiction_groups(const Args& args) {
    auto [findings] = args.take<1>();
    py::dict groups_dict = findings_by_location(findings);
    py::list groups = new_list();
    // The agent names are host code that can reach the mapping and its lists
    // (gc.get_referrers): walked as `for group in groups_dict.values()` walks
    // them, each group and finding held while it is used.
    py::object lists = pybridge::call_method(groups_dict, n_values);
    for (py::handle group : iterate(lists)) {
        if (pybridge::length(group) < 2) continue;
        py::object agents = steal_or_throw(PySet_New(nullptr));
        for (py::handle finding : iterate(group)) {
            py::object agent = attr(finding, n_agent_name);
            check_status(PySet_Add(agents.ptr(), agent.ptr()));
        }
        if (PySet_GET_SIZE(agents.ptr()) >= 2) groups.append(group);
    }
    return groups;
}

// --- synthesis: the model call -----------------------------------------------

// The result when nothing is synthesised: the very list given, no events.
py::object given_unchanged(py::handle findings) { return two_tuple(findings, new_list()); }

// The model's reply to the batch prompt, or an empty object when the call
// failed with an ordinary error, which is logged with its traceback.
py::object ask_for_synthesis(const Args& args, py::handle ai_client, py::handle batch_prompt,
                             py::handle contradiction_groups) {
    py::object response;
    py::object error =
        pybridge::capture_ordinary([&] { response = complete_as_tavi(args, ai_client, batch_prompt, kSystemPrompt); });
    if (!error) return response;
    pybridge::HandlingScope scope(error);
    py::object group_count = steal_or_throw(PyLong_FromSsize_t(pybridge::length(contradiction_groups)));
    call(attr(args.global(n_log), n_exception),
         {new_text("_synthesise_contradictions: AI call failed. Group count=%d"), group_count});
    return py::object();
}

// Each group under the location of its first finding, where reply entries
// look it up.
py::dict index_groups(py::handle contradiction_groups) {
    py::dict group_by_key = new_dict();
    for (py::handle group : iterate(contradiction_groups)) {
        py::object key = location_of(first_finding(group));
        check_status(PyDict_SetItem(group_by_key.ptr(), key.ptr(), group.ptr()));
    }
    return group_by_key;
}

// --- synthesis: one reply entry ----------------------------------------------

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

// int(entry.get("line", 0)), empty when the lookup or the conversion fails
// with a type or value error.
py::object read_line(py::handle get) {
    py::object zero = steal_or_throw(PyLong_FromLong(0));
    PyObject* raw_line = PyObject_CallFunctionObjArgs(get.ptr(), n_line.ptr(), zero.ptr(), nullptr);
    if (raw_line != nullptr) return convert_line(py::reinterpret_steal<py::object>(raw_line));
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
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

// The group at `location`, or an empty object when there is none.
py::object group_at(py::handle group_by_key, py::handle location) {
    if (!hashable(location)) return py::object();
    return pybridge::dict_get(group_by_key, location);
}

// A reply entry that passed every check, with the group it names.
struct Entry {
    py::object file;
    py::object line;  // converted to an integer
    py::object issue;
    py::object suggestion;
    py::object location;  // (file, line)
    py::object group;
};

// Checks one reply entry in order: a dictionary, a line number, a file and an
// issue, a known location. The first check that fails logs its warning and
// the entry is skipped.
std::optional<Entry> read_entry(const Args& args, py::handle group_by_key, py::handle item) {
    int is_dict = PyObject_IsInstance(item.ptr(), reinterpret_cast<PyObject*>(&PyDict_Type));
    check_status(is_dict);
    if (!is_dict) {
        warn(args, "_synthesise_contradictions: non-dict entry in LLM response — skipped");
        return std::nullopt;
    }

    py::object get = attr(item, n_get);
    py::object line = read_line(get);
    if (!line) {
        warn(args, "_synthesise_contradictions: invalid line number %r — skipped", call(get, {n_line.handle()}));
        return std::nullopt;
    }

    py::object file = call(get, {n_file.handle(), n_empty.handle()});
    py::object issue = call(get, {n_issue.handle(), n_empty.handle()});
    py::object suggestion = call(get, {n_suggestion.handle(), n_empty.handle()});
    if (!truth(file) || !truth(issue)) {
        warn(args, "_synthesise_contradictions: missing required fields in LLM entry %r — skipped", item);
        return std::nullopt;
    }

    py::object location = two_tuple(file, line);
    py::object group = group_at(group_by_key, location);
    if (!group) {
        warn(args, "_synthesise_contradictions: LLM returned unknown location %s:%s — skipped", file, line);
        return std::nullopt;
    }
    return Entry{file, line, issue, suggestion, location, group};
}

// --- synthesis: one group merged ---------------------------------------------

// Rank of a severity: lower is more severe, unknown words rank 99.
py::object severity_rank(const Args& args, py::handle severity) {
    py::object fallback = steal_or_throw(PyLong_FromLong(99));
    return call(attr(args.global(n_severity_order), n_get), {severity, fallback});
}

// min(severities, key=rank): the first of the most severe.
py::object most_severe(const Args& args, py::handle severities) {
    py::object best;
    py::object best_rank;
    for (py::handle severity : iterate(severities)) {
        py::object rank = severity_rank(args, severity);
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
    for (py::handle finding : iterate(group)) {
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

// The group's truthy agent names, in group order, repeats kept.
py::list named_agents(py::handle group) {
    py::list agents = new_list();
    for (py::handle finding : iterate(group)) {
        py::object agent = attr(finding, n_agent_name);
        if (truth(agent)) agents.append(agent);
    }
    return agents;
}

py::list severities_of(py::handle group) {
    py::list severities = new_list();
    for (py::handle finding : iterate(group)) severities.append(attr(finding, n_severity));
    return severities;
}

// (agent_name, category) of each finding with a truthy agent name; the
// category is read only for those.
py::list sources_of(py::handle group) {
    py::list sources = new_list();
    for (py::handle finding : iterate(group)) {
        py::object agent = attr(finding, n_agent_name);
        if (!truth(agent)) continue;
        sources.append(two_tuple(agent, attr(finding, n_category)));
    }
    return sources;
}

// One group merged into one finding, with what its event records.
struct Merged {
    py::object from_agents;  // list
    py::object severities;   // list
    py::object severity;     // the most severe of `severities`
    py::object finding;
};

Merged merge_group(const Args& args, const Entry& entry) {
    Merged merged;
    merged.from_agents = named_agents(entry.group);
    merged.severities = severities_of(entry.group);
    merged.severity = most_severe(args, merged.severities);

    py::object ai_review = args.global(n_ai_review);
    py::object confidence = highest_confidence(entry.group);
    py::object tavi = args.global(n_tavi);
    py::list synthesised_from = sources_of(entry.group);
    merged.finding = call(ai_review, {},
                          {{n_file_path, entry.file},
                           {n_line_number, entry.line},
                           {n_severity, merged.severity},
                           {n_issue, entry.issue},
                           {n_suggestion, entry.suggestion},
                           {n_confidence, confidence},
                           {n_agent_name, tavi},
                           {n_synthesised_from, synthesised_from}});
    return merged;
}

py::dict make_event(const Entry& entry, const Merged& merged) {
    py::dict event = new_dict();
    check_status(PyDict_SetItem(event.ptr(), n_from_agents.ptr(), merged.from_agents.ptr()));
    check_status(PyDict_SetItem(event.ptr(), n_file.ptr(), entry.file.ptr()));
    check_status(PyDict_SetItem(event.ptr(), n_line.ptr(), entry.line.ptr()));
    check_status(PyDict_SetItem(event.ptr(), n_severity_in.ptr(), merged.severities.ptr()));
    check_status(PyDict_SetItem(event.ptr(), n_severity_out.ptr(), merged.severity.ptr()));
    return event;
}

// --- synthesis: the rebuilt list ---------------------------------------------

// Each synthesised finding takes the place of the first finding of its
// location; the location's other findings go.
py::list replace_locations(py::handle findings, py::handle synthesised_findings) {
    py::list result_findings = new_list();
    py::object added_keys = steal_or_throw(PySet_New(nullptr));
    for (py::handle finding : iterate(findings)) {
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
        py::object replacement = pybridge::dict_get(synthesised_findings, key);
        // Gone only when the key's equality changed since the membership test:
        // then it fails as synthesised_findings[key] does, the key wrapped in a
        // tuple (a tuple alone would be taken for the arguments).
        if (!replacement) pybridge::raise(PyExc_KeyError, steal_or_throw(PyTuple_Pack(1, key.ptr())));
        result_findings.append(replacement);
        check_status(PySet_Add(added_keys.ptr(), key.ptr()));
    }
    return result_findings;
}

py::object synthesise_contradictions(const Args& args) {
    auto [findings, ai_client] = args.take<2>();
    py::object contradiction_groups = call(args.global(n_detect_contradiction_groups), {findings});
    if (!truth(contradiction_groups)) return given_unchanged(findings);

    py::object batch_prompt = call(args.global(n_build_synthesis_prompt), {contradiction_groups});
    py::object response = ask_for_synthesis(args, ai_client, batch_prompt, contradiction_groups);
    if (!response) return given_unchanged(findings);

    py::object parse = args.global(n_parse_synthesis_response);
    py::object synthesised_data = call(parse, {attr(response, n_text)});
    if (!truth(synthesised_data)) return given_unchanged(findings);

    py::dict group_by_key = index_groups(contradiction_groups);
    py::dict synthesised_findings = new_dict();
    py::list synthesis_events = new_list();
    for (py::handle item : iterate(synthesised_data)) {
        std::optional<Entry> entry = read_entry(args, group_by_key, item);
        if (!entry) continue;
        Merged merged = merge_group(args, *entry);
        // A later entry for the same location replaces the finding; both events stay.
        check_status(PyDict_SetItem(synthesised_findings.ptr(), entry->location.ptr(), merged.finding.ptr()));
        synthesis_events.append(make_event(*entry, merged));
    }
    return two_tuple(replace_locations(findings, synthesised_findings), synthesis_events);
}

}  // namespace

py::object first_finding(py::handle group) {
    py::object zero = steal_or_throw(PyLong_FromLong(0));
    return steal_or_throw(PyObject_GetItem(group.ptr(), zero.ptr()));
}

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
