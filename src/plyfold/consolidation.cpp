// Duplicate strategies and the consolidation pipeline.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "plyfold/dedup_index.hpp"
#include "plyfold/names.hpp"
#include "plyfold/numbers.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::Args;
using pybridge::ClassBuilder;
using pybridge::FunctionSpec;
using pybridge::Name;
using pybridge::steal_or_throw;
using pybridge::truth;

py::object compare(py::handle left, py::handle right, int op) {
    return steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

// `left.name op right.name` as a condition; left's attribute is read first.
bool attributes_compare(py::handle left, py::handle right, const Name& name, int op) {
    py::object left_value = pybridge::attr(left, name);
    py::object right_value = pybridge::attr(right, name);
    return truth(compare(left_value, right_value, op));
}

// A strategy's plain `return False`.
py::object not_duplicates() { return py::reinterpret_borrow<py::object>(Py_False); }

// --- strategies --------------------------------------------------------------

py::object same_file_line(const Args& args) {
    auto [self, left, right] = args.take<3>();
    static const Name* const fields[] = {&n_file_path, &n_line_number, &n_severity, &n_agent_name};
    // A chain of `==` joined by `and`: the answer is the first false result,
    // or the last one.
    py::object result;
    for (const Name* name : fields) {
        py::object left_value = pybridge::attr(left, *name);
        py::object right_value = pybridge::attr(right, *name);
        result = compare(left_value, right_value, Py_EQ);
        if (!truth(result)) break;
    }
    return result;
}

py::object word_set(py::handle self, py::handle finding) {
    py::object issue = pybridge::attr(finding, n_issue);
    py::object lowered = steal_or_throw(PyObject_CallMethodNoArgs(issue.ptr(), n_lower.ptr()));
    py::object pieces = steal_or_throw(PyObject_CallMethodNoArgs(lowered.ptr(), n_split.ptr()));
    py::object words = steal_or_throw(PySet_New(pieces.ptr()));
    py::object stopwords = pybridge::attr(self, n_stopwords);
    return steal_or_throw(PyNumber_Subtract(words.ptr(), stopwords.ptr()));
}

// len(value) as an interpreter integer.
py::object length_of(py::handle value) { return steal_or_throw(PyLong_FromSsize_t(pybridge::length(value))); }

py::object similar_issue(const Args& args) {
    auto [self, left, right] = args.take<3>();
    if (attributes_compare(left, right, n_file_path, Py_NE)) return not_duplicates();

    py::object left_line = pybridge::attr(left, n_line_number);
    py::object right_line = pybridge::attr(right, n_line_number);
    py::object difference = steal_or_throw(PyNumber_Subtract(left_line.ptr(), right_line.ptr()));
    py::object distance = steal_or_throw(PyNumber_Absolute(difference.ptr()));
    py::object proximity = pybridge::attr(self, n_line_proximity);
    if (truth(compare(distance, proximity, Py_GT))) return not_duplicates();

    if (attributes_compare(left, right, n_agent_name, Py_NE)) return not_duplicates();

    py::object left_words = word_set(self, left);
    py::object right_words = word_set(self, right);
    if (!truth(left_words)) return not_duplicates();
    if (!truth(right_words)) return not_duplicates();

    py::object common = steal_or_throw(PyNumber_And(left_words.ptr(), right_words.ptr()));
    py::object shared = length_of(common);
    py::object left_size = length_of(left_words);
    py::object right_size = length_of(right_words);
    // min(left_size, right_size) of two integers
    py::object smaller = truth(compare(right_size, left_size, Py_LT)) ? right_size : left_size;
    py::object overlap = steal_or_throw(PyNumber_TrueDivide(shared.ptr(), smaller.ptr()));
    py::object threshold = pybridge::attr(self, n_overlap_threshold);
    return compare(overlap, threshold, Py_GE);
}

FunctionSpec are_duplicates_spec(pybridge::Body body) {
    return {"are_duplicates", nullptr, {{"self"}, {"a", "AIReview"}, {"b", "AIReview"}}, "bool", body};
}

py::object stopword_set() {
    py::object words = steal_or_throw(PySet_New(nullptr));
    for (const char* word : {"a", "an", "at", "for", "in", "is", "of", "that", "the", "this", "to"}) {
        pybridge::check_status(PySet_Add(words.ptr(), new_text(word).ptr()));
    }
    return words;
}

// --- the plain duplicate search ------------------------------------------------

// One strategy's turn on the pair (candidate, kept[index]), as the body of the
// search's `try` block: when the strategy calls them duplicates, a more
// confident candidate takes the kept place. An ordinary error anywhere in it
// means "no match" for this strategy.
bool strategy_matches(py::handle strategy, py::handle candidate, py::handle existing, py::list& kept,
                      Py_ssize_t index) {
    bool matched = false;
    pybridge::capture_ordinary([&] {
        PyObject* call_args[] = {strategy.ptr(), candidate.ptr(), existing.ptr()};
        py::object answer = steal_or_throw(
            PyObject_VectorcallMethod(n_are_duplicates.ptr(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!truth(answer)) return;
        if (attributes_compare(candidate, existing, n_confidence, Py_GT)) {
            pybridge::check_status(PyList_SetItem(kept.ptr(), index, candidate.inc_ref().ptr()));
        }
        matched = true;
    });
    return matched;
}

// Whether a strategy, asked in order, calls the candidate a duplicate of kept[index].
bool duplicate_of(py::handle active, py::handle candidate, py::list& kept, Py_ssize_t index) {
    py::object existing = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(kept.ptr(), index));
    // Iterated afresh for every pair; failing to iterate is not guarded.
    for (py::handle strategy : pybridge::iterate(active)) {
        if (strategy_matches(strategy, candidate, existing, kept, index)) return true;
    }
    return false;
}

// The plain search: kept finding first, strategy second, first match wins.
void plain_deduplicate(py::handle findings, py::handle active, py::list& kept, Py_ssize_t& removed) {
    for (py::handle candidate : pybridge::iterate(findings)) {
        bool is_dup = false;
        for (Py_ssize_t index = 0; !is_dup && index < PyList_GET_SIZE(kept.ptr()); ++index) {
            is_dup = duplicate_of(active, candidate, kept, index);
        }
        if (is_dup) {
            ++removed;
        } else {
            kept.append(candidate);
        }
    }
}

// --- synthesis ---------------------------------------------------------------------

// iter(value) for unpacking, with the interpreter's message when the value
// cannot be iterated at all (iter() of such a value only raises TypeError).
pybridge::Iteration iterate_to_unpack(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
        pybridge::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    }
    return pybridge::Iteration(value);
}

// `first, second = value` with the interpreter's unpacking errors: two items
// are taken, then a third is looked for.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* object = value.ptr();
    if ((PyTuple_CheckExact(object) || PyList_CheckExact(object)) && PySequence_Fast_GET_SIZE(object) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(object);
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    // Named, so that the iterator lives until the error is raised, as the
    // interpreter's does.
    pybridge::Iteration values = iterate_to_unpack(value);
    py::object items[2];
    int count = 0;
    bool too_many = false;
    for (py::handle item : values) {
        if (count == 2) {
            too_many = true;
            break;
        }
        items[count++] = py::reinterpret_borrow<py::object>(item);
    }
    if (too_many) pybridge::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (count < 2) pybridge::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", count);
    return {std::move(items[0]), std::move(items[1])};
}

// `findings, events = _synthesise_contradictions(filtered, ai_client)` with an
// AI client; without one, the filtered findings and no events.
std::pair<py::object, py::object> synthesise(const Args& args, const py::list& filtered, py::handle ai_client) {
    if (ai_client.is_none()) return {filtered, new_list()};
    py::object synthesised = pybridge::call(args.global(n_synthesise_contradictions), {filtered, ai_client});
    return unpack_pair(synthesised);
}

// --- ordering by rank --------------------------------------------------------------

// (_SEVERITY_ORDER.get(f.severity, 99), -f.confidence) of one finding.
using RankKey = std::pair<py::object, py::object>;
// A rank key whose parts are plain numbers, as doubles.
using PlainKey = std::pair<double, double>;

// _SEVERITY_ORDER.get(finding.severity, fallback), the table read at each call.
py::object severity_rank(const Args& args, py::handle finding, py::handle fallback) {
    py::object order = args.global(n_severity_order);
    if (PyDict_CheckExact(order.ptr())) {
        // dict.get itself: looking it up first is unobservable.
        py::object severity = pybridge::attr(finding, n_severity);
        py::object found = pybridge::dict_get(order, severity);
        return found ? found : py::reinterpret_borrow<py::object>(fallback);
    }
    py::object get = pybridge::attr(order, n_get);
    py::object severity = pybridge::attr(finding, n_severity);
    return pybridge::call(get, {severity, fallback});
}

// The findings to order, each held by this call. The host's sorted() sorts
// a new list of its own, which no key or comparison code can reach; a list
// of ours could be found (gc.get_referrers) and emptied under the sort.
using Owned = std::vector<py::object>;

// list(iterable), taken into our own storage.
Owned owned_items(py::handle iterable) {
    py::object list = steal_or_throw(PySequence_List(iterable.ptr()));
    const Py_ssize_t count = PyList_GET_SIZE(list.ptr());
    Owned items;
    items.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
    }
    return items;
}

// The keys, computed first and in order, as the host's sort does.
std::vector<RankKey> rank_keys(const Args& args, const Owned& items) {
    py::object fallback = steal_or_throw(PyLong_FromLong(99));
    std::vector<RankKey> keys;
    keys.reserve(items.size());
    for (const py::object& finding : items) {
        py::object rank = severity_rank(args, finding, fallback);
        py::object confidence = pybridge::attr(finding, n_confidence);
        keys.emplace_back(std::move(rank), steal_or_throw(PyNumber_Negative(confidence.ptr())));
    }
    return keys;
}

// A key part that orders exactly like its double: an exact float other than
// NaN, or an exact int within the exact limit.
bool plain_number(PyObject* value, double& out) { return exact_real_number(value, out) && !std::isnan(out); }

// The keys as doubles, when every part of every key is a plain number.
bool plain_keys(const std::vector<RankKey>& keys, std::vector<PlainKey>& plain) {
    plain.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!plain_number(keys[i].first.ptr(), plain[i].first) ||
            !plain_number(keys[i].second.ptr(), plain[i].second)) {
            return false;
        }
    }
    return true;
}

// Pairs of plain numbers compare without side effects, so any stable sort
// gives the host's order.
std::vector<Py_ssize_t> order_natively(const std::vector<PlainKey>& plain) {
    std::vector<Py_ssize_t> order(plain.size());
    std::iota(order.begin(), order.end(), Py_ssize_t{0});
    std::stable_sort(order.begin(), order.end(), [&plain](Py_ssize_t left, Py_ssize_t right) {
        return plain[static_cast<size_t>(left)] < plain[static_cast<size_t>(right)];
    });
    return order;
}

// The host's sort compares the key tuples, in its own sequence:
// indices.sort(key=tuples.__getitem__). The list sort is the interpreter's
// own: it survives comparisons that raise, disagree with each other or touch
// the list, and gives sorted()'s order and errors in every case.
std::vector<Py_ssize_t> order_by_host(const std::vector<RankKey>& keys) {
    const auto count = static_cast<Py_ssize_t>(keys.size());
    py::list tuples = new_list(count);
    py::list indices = new_list(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const auto& [rank, negated] = keys[static_cast<size_t>(i)];
        py::object key = steal_or_throw(PyTuple_Pack(2, rank.ptr(), negated.ptr()));
        PyList_SET_ITEM(tuples.ptr(), i, key.release().ptr());
        PyList_SET_ITEM(indices.ptr(), i, steal_or_throw(PyLong_FromSsize_t(i)).release().ptr());
    }
    py::object lookup = pybridge::attr(tuples, n_dunder_getitem);
    pybridge::call(pybridge::attr(indices, n_sort), {}, {{n_key, lookup}});
    // A completed sort leaves a permutation of the indices; checked anyway,
    // as the positions are used unchecked below.
    if (PyList_GET_SIZE(indices.ptr()) != count) pybridge::raise(PyExc_SystemError, "rank order lost its items");
    std::vector<Py_ssize_t> order(keys.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* index = PyList_GET_ITEM(indices.ptr(), i);
        const Py_ssize_t position = PyLong_CheckExact(index) ? PyLong_AsSsize_t(index) : -1;
        if (position < 0 || position >= count) {
            if (PyErr_Occurred()) pybridge::throw_pending();
            pybridge::raise(PyExc_SystemError, "rank order holds a foreign item");
        }
        order[static_cast<size_t>(i)] = position;
    }
    return order;
}

// The items in the given order (positions within items.size()), as a new list.
py::list gather(const Owned& items, const std::vector<Py_ssize_t>& order) {
    const auto count = static_cast<Py_ssize_t>(order.size());
    py::list sorted = new_list(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const py::object& finding = items[static_cast<size_t>(order[static_cast<size_t>(i)])];
        PyList_SET_ITEM(sorted.ptr(), i, finding.inc_ref().ptr());
    }
    return sorted;
}

// sorted(iterable, key=lambda f: (_SEVERITY_ORDER.get(f.severity, 99), -f.confidence))
py::list sort_by_rank(const Args& args, py::handle iterable) {
    Owned items = owned_items(iterable);
    std::vector<RankKey> keys = rank_keys(args, items);
    std::vector<PlainKey> plain;
    std::vector<Py_ssize_t> order = plain_keys(keys, plain) ? order_natively(plain) : order_by_host(keys);
    return gather(items, order);
}

// --- consolidate -------------------------------------------------------------------

// The kept findings whose confidence reaches min_confidence.
py::list confident_enough(const py::list& kept, py::handle min_confidence) {
    py::list filtered = new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.ptr()); ++i) {
        py::object finding = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(kept.ptr(), i));
        py::object confidence = pybridge::attr(finding, n_confidence);
        if (truth(compare(confidence, min_confidence, Py_GE))) filtered.append(finding);
    }
    return filtered;
}

py::object consolidate(const Args& args) {
    auto [findings, strategies, min_confidence, ai_client] = args.take<4>();
    py::object active =
        strategies.is_none() ? args.global(n_default_strategies) : py::reinterpret_borrow<py::object>(strategies);
    const Py_ssize_t original_count = pybridge::length(findings);

    py::list kept = new_list();
    Py_ssize_t removed = 0;
    if (!dedup_index::deduplicate(args.state(), findings, active, kept, removed)) {
        plain_deduplicate(findings, active, kept, removed);
    }
    py::list filtered = confident_enough(kept, min_confidence);
    removed += PyList_GET_SIZE(kept.ptr()) - PyList_GET_SIZE(filtered.ptr());
    auto [result_findings, synthesis_events] = synthesise(args, filtered, ai_client);

    // sorted() takes any iterable the synthesis step returns.
    py::list sorted_findings = sort_by_rank(args, result_findings);
    py::object duplicates_removed = steal_or_throw(PyLong_FromSsize_t(removed));
    py::object count = steal_or_throw(PyLong_FromSsize_t(original_count));
    return pybridge::call(args.global(n_consolidation_result), {},
                          {{n_findings, sorted_findings},
                           {n_duplicates_removed, duplicates_removed},
                           {n_original_count, count},
                           {n_synthesis_events, synthesis_events}});
}

py::object deduplication_ratio(const Args& args) {
    auto [self] = args.take<1>();
    py::object zero = steal_or_throw(PyLong_FromLong(0));
    py::object original = pybridge::attr(self, n_original_count);
    if (truth(compare(original, zero, Py_EQ))) return pybridge::new_float(0.0);
    py::object duplicates = pybridge::attr(self, n_duplicates_removed);
    py::object divisor = pybridge::attr(self, n_original_count);
    return steal_or_throw(PyNumber_TrueDivide(duplicates.ptr(), divisor.ptr()));
}

}  // namespace

void bind_strategies(ModuleBody& body) {
    body.bind("DeduplicationStrategy", ClassBuilder(body, "DeduplicationStrategy")
                                           .doc("Decides whether two findings report the same problem.")
                                           .method(are_duplicates_spec(pybridge::return_none))
                                           .build({body.get("Protocol")}));
    body.bind("SameFileLineStrategy",
              ClassBuilder(body, "SameFileLineStrategy")
                  .doc("Duplicates when one agent reports the same file, line and severity twice.")
                  .method(are_duplicates_spec(same_file_line))
                  .build());
    body.bind("SimilarIssueStrategy",
              ClassBuilder(body, "SimilarIssueStrategy")
                  .doc("Duplicates when one agent words nearly the same issue on nearby lines of one file.")
                  .attr("_LINE_PROXIMITY", pybridge::new_int(3))
                  .attr("_OVERLAP_THRESHOLD", pybridge::new_float(0.6))
                  .attr("_STOPWORDS", stopword_set())
                  .method(are_duplicates_spec(similar_issue))
                  .build());

    py::dict severity_order = new_dict();
    int rank = 0;
    for (const char* word : {"critical", "high", "medium", "low", "info"}) {
        py::object key = new_text(word);
        severity_order[key] = pybridge::new_int(rank++);
    }
    body.bind("_SEVERITY_ORDER", severity_order);

    py::object same_line = pybridge::call(body.get("SameFileLineStrategy"), {});
    py::object similar = pybridge::call(body.get("SimilarIssueStrategy"), {});
    py::list strategies = new_list();
    strategies.append(same_line);
    strategies.append(similar);
    body.bind("_DEFAULT_STRATEGIES", strategies);
    body.annotate("_DEFAULT_STRATEGIES", "list[DeduplicationStrategy]");
    dedup_index::remember_defaults(body.state(), strategies, same_line, similar);
}

void bind_consolidation(ModuleBody& body) {
    py::object events_default = pybridge::call(
        body.get("field"), {}, {{n_default_factory, py::handle(reinterpret_cast<PyObject*>(&PyList_Type))}});
    py::object cls = ClassBuilder(body, "ConsolidationResult")
                         .field("findings", "list[AIReview]")
                         .field("duplicates_removed", "int")
                         .field("original_count", "int")
                         .field("synthesis_events", "list[dict]", events_default)
                         .property({"deduplication_ratio", nullptr, {{"self"}}, "float", deduplication_ratio})
                         .build();
    body.bind("ConsolidationResult", pybridge::call(body.get("dataclass"), {cls}));

    body.def({"consolidate",
              "Deduplicate, filter and order the findings of all agents.\n\n"
              "Duplicates are found with the given strategies (the module's defaults when\n"
              "none are given); a duplicate replaces the finding it matches only when it is\n"
              "more confident. Findings below min_confidence are dropped; with an AI client,\n"
              "contradicting findings of different agents are synthesised. The result is\n"
              "ordered by severity, then by falling confidence.",
              {{"findings", "list[AIReview]"},
               {"strategies", "list[DeduplicationStrategy] | None", py::none()},
               {"min_confidence", "float", pybridge::new_float(0.0)},
               {"ai_client", "Any | None", py::none()}},
              "ConsolidationResult",
              consolidate});
}

}  // namespace plyfold
