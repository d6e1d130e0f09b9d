// Duplicate strategies and the consolidation pipeline.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "plyfold/dedup_index.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::truth;

using pybridge::Args;
using pybridge::ClassBuilder;
using pybridge::FunctionSpec;
using pybridge::Name;
using pybridge::steal_or_throw;

const Name n_file_path{"file_path"}, n_line_number{"line_number"}, n_severity{"severity"}, n_agent_name{"agent_name"},
    n_issue{"issue"}, n_confidence{"confidence"}, n_lower{"lower"}, n_split{"split"},
    n_line_proximity{"_LINE_PROXIMITY"}, n_overlap_threshold{"_OVERLAP_THRESHOLD"}, n_stopwords{"_STOPWORDS"},
    n_are_duplicates{"are_duplicates"}, n_default_strategies{"_DEFAULT_STRATEGIES"},
    n_severity_order{"_SEVERITY_ORDER"}, n_synthesise{"_synthesise_contradictions"},
    n_consolidation_result{"ConsolidationResult"}, n_findings{"findings"}, n_duplicates_removed{"duplicates_removed"},
    n_original_count{"original_count"}, n_synthesis_events{"synthesis_events"}, n_get{"get"}, n_sort{"sort"},
    n_key{"key"}, n_getitem{"__getitem__"}, n_default_factory{"default_factory"};

py::object compare(py::handle left, py::handle right, int op) {
    return steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

// `a.name op b.name` as a condition; a's attribute is read first.
bool test(py::handle object_a, py::handle object_b, const Name& name, int op) {
    py::object left = pybridge::attr(object_a, name);
    py::object right = pybridge::attr(object_b, name);
    return truth(compare(left, right, op));
}

py::object false_() { return py::reinterpret_borrow<py::object>(Py_False); }

// --- strategies --------------------------------------------------------------

py::object same_file_line(const Args& a) {
    static const Name* const fields[] = {&n_file_path, &n_line_number, &n_severity, &n_agent_name};
    // A chain of `==` joined by `and`: the answer is the first false result,
    // or the last one.
    py::object result;
    for (const Name* name : fields) {
        py::object left = pybridge::attr(a[1], *name);
        py::object right = pybridge::attr(a[2], *name);
        result = compare(left, right, Py_EQ);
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

py::object size_of(py::handle value) {
    Py_ssize_t size = PyObject_Size(value.ptr());
    if (size < 0) pybridge::throw_pending();
    return steal_or_throw(PyLong_FromSsize_t(size));
}

py::object similar_issue(const Args& a) {
    py::handle self = a[0], left = a[1], right = a[2];
    if (test(left, right, n_file_path, Py_NE)) return false_();

    py::object left_line = pybridge::attr(left, n_line_number);
    py::object right_line = pybridge::attr(right, n_line_number);
    py::object difference = steal_or_throw(PyNumber_Subtract(left_line.ptr(), right_line.ptr()));
    py::object distance = steal_or_throw(PyNumber_Absolute(difference.ptr()));
    py::object proximity = pybridge::attr(self, n_line_proximity);
    if (truth(compare(distance, proximity, Py_GT))) return false_();

    if (test(left, right, n_agent_name, Py_NE)) return false_();

    py::object words_a = word_set(self, left);
    py::object words_b = word_set(self, right);
    if (!truth(words_a)) return false_();
    if (!truth(words_b)) return false_();

    py::object common = steal_or_throw(PyNumber_And(words_a.ptr(), words_b.ptr()));
    py::object shared = size_of(common);
    py::object size_a = size_of(words_a);
    py::object size_b = size_of(words_b);
    // min(size_a, size_b) of two integers
    py::object smaller = truth(compare(size_b, size_a, Py_LT)) ? size_b : size_a;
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
        pybridge::check_status(PySet_Add(words.ptr(), py::str(word).ptr()));
    }
    return words;
}

// --- consolidation -------------------------------------------------------------

// `for strategy in active`, without an iterator object for the usual list:
// indexing with the size read at every step is what the list iterator does.
class StrategyIterator {
public:
    explicit StrategyIterator(py::handle active) : active_(active) {
        if (!PyList_CheckExact(active.ptr())) iterator_ = steal_or_throw(PyObject_GetIter(active.ptr()));
    }
    // New reference, or null at the end (with the error pending, if any).
    PyObject* next() {
        if (iterator_) return PyIter_Next(iterator_.ptr());
        if (index_ >= PyList_GET_SIZE(active_.ptr())) return nullptr;
        return Py_NewRef(PyList_GET_ITEM(active_.ptr(), index_++));
    }

private:
    py::handle active_;
    py::object iterator_;
    Py_ssize_t index_ = 0;
};

// The plain search: kept finding first, strategy second, first match wins.
void plain_deduplicate(py::handle findings, py::handle active, py::list& kept, Py_ssize_t& removed) {
    py::object candidates = steal_or_throw(PyObject_GetIter(findings.ptr()));
    while (PyObject* next = PyIter_Next(candidates.ptr())) {
        py::object candidate = py::reinterpret_steal<py::object>(next);
        bool is_dup = false;
        for (Py_ssize_t i = 0; !is_dup && i < PyList_GET_SIZE(kept.ptr()); ++i) {
            py::object existing = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(kept.ptr(), i));
            // Iterated afresh for every pair; failing to iterate is not guarded.
            StrategyIterator strategies(active);
            while (PyObject* item = strategies.next()) {
                py::object strategy = py::reinterpret_steal<py::object>(item);
                try {
                    PyObject* args[] = {strategy.ptr(), candidate.ptr(), existing.ptr()};
                    py::object answer = steal_or_throw(PyObject_VectorcallMethod(
                        n_are_duplicates.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                    if (!truth(answer)) continue;
                    if (test(candidate, existing, n_confidence, Py_GT)) {
                        pybridge::check_status(PyList_SetItem(kept.ptr(), i, candidate.inc_ref().ptr()));
                    }
                    ++removed;
                    is_dup = true;
                    break;
                } catch (py::error_already_set& error) {
                    // An ordinary error means "no match" for this strategy.
                    if (!pybridge::is_ordinary(error)) throw;
                }
            }
            if (PyErr_Occurred()) pybridge::throw_pending();
        }
        if (!is_dup) kept.append(candidate);
    }
    if (PyErr_Occurred()) pybridge::throw_pending();
}

// `first, second = value` with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* v = value.ptr();
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && PySequence_Fast_GET_SIZE(v) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(v);
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    PyObject* raw = PyObject_GetIter(v);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        pybridge::throw_pending();
    }
    py::object iterator = py::reinterpret_steal<py::object>(raw);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (item == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            pybridge::throw_pending();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        pybridge::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) pybridge::throw_pending();
    return {std::move(items[0]), std::move(items[1])};
}

// A key part that orders exactly like its double: exact ints of at most 53
// bits and exact floats other than NaN.
bool plain_number(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return !std::isnan(out);
    }
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (whole == -1 && PyErr_Occurred()) pybridge::throw_pending();
    constexpr long long limit = 1LL << 53;
    if (overflow != 0 || whole > limit || whole < -limit) return false;
    out = static_cast<double>(whole);
    return true;
}

// sorted(items, key=lambda f: (_SEVERITY_ORDER.get(f.severity, 99), -f.confidence))
py::list sort_by_rank(const Args& a, const py::list& items) {
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    py::object fallback = steal_or_throw(PyLong_FromLong(99));
    // The keys, computed first and in order, as the host's sort does.
    std::vector<std::pair<py::object, py::object>> keys;
    keys.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object finding = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        py::object order = a.global(n_severity_order);
        py::object rank;
        if (PyDict_CheckExact(order.ptr())) {
            // dict.get itself: looking it up first is unobservable.
            py::object severity = pybridge::attr(finding, n_severity);
            PyObject* found = PyDict_GetItemWithError(order.ptr(), severity.ptr());
            if (found == nullptr && PyErr_Occurred()) pybridge::throw_pending();
            rank = py::reinterpret_borrow<py::object>(found != nullptr ? found : fallback.ptr());
        } else {
            py::object get = pybridge::attr(order, n_get);
            py::object severity = pybridge::attr(finding, n_severity);
            rank = pybridge::call(get, {severity, fallback});
        }
        py::object confidence = pybridge::attr(finding, n_confidence);
        py::object negated = steal_or_throw(PyNumber_Negative(confidence.ptr()));
        keys.emplace_back(std::move(rank), std::move(negated));
    }

    std::vector<Py_ssize_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), Py_ssize_t{0});
    std::vector<std::pair<double, double>> plain(static_cast<size_t>(count));
    bool all_plain = true;
    for (size_t i = 0; all_plain && i < keys.size(); ++i) {
        all_plain =
            plain_number(keys[i].first.ptr(), plain[i].first) && plain_number(keys[i].second.ptr(), plain[i].second);
    }
    if (all_plain) {
        // Pairs of plain numbers compare without side effects, so any stable
        // sort gives the host's order.
        std::stable_sort(order.begin(), order.end(), [&plain](Py_ssize_t x, Py_ssize_t y) {
            return plain[static_cast<size_t>(x)] < plain[static_cast<size_t>(y)];
        });
    } else {
        // The host's sort compares the key tuples, in its own sequence.
        py::list tuples(count);
        py::list indices(count);
        for (Py_ssize_t i = 0; i < count; ++i) {
            auto& [rank, negated] = keys[static_cast<size_t>(i)];
            py::object key = steal_or_throw(PyTuple_Pack(2, rank.ptr(), negated.ptr()));
            PyList_SET_ITEM(tuples.ptr(), i, key.release().ptr());
            PyList_SET_ITEM(indices.ptr(), i, steal_or_throw(PyLong_FromSsize_t(i)).release().ptr());
        }
        py::object lookup = pybridge::attr(tuples, n_getitem);
        pybridge::call(pybridge::attr(indices, n_sort), {}, {{n_key, lookup}});
        for (Py_ssize_t i = 0; i < count; ++i) {
            order[static_cast<size_t>(i)] = PyLong_AsSsize_t(PyList_GET_ITEM(indices.ptr(), i));
        }
    }
    py::list sorted(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* finding = PyList_GET_ITEM(items.ptr(), order[static_cast<size_t>(i)]);
        PyList_SET_ITEM(sorted.ptr(), i, Py_NewRef(finding));
    }
    return sorted;
}

py::object consolidate(const Args& a) {
    py::handle findings = a[0], strategies = a[1], min_confidence = a[2], ai_client = a[3];
    py::object active =
        strategies.is_none() ? a.global(n_default_strategies) : py::reinterpret_borrow<py::object>(strategies);
    const Py_ssize_t original_count = PyObject_Size(findings.ptr());
    if (original_count < 0) pybridge::throw_pending();

    py::list kept;
    Py_ssize_t removed = 0;
    if (!dedup_index::deduplicate(a.state(), findings, active, kept, removed)) {
        plain_deduplicate(findings, active, kept, removed);
    }

    py::list filtered;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.ptr()); ++i) {
        py::object finding = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(kept.ptr(), i));
        py::object confidence = pybridge::attr(finding, n_confidence);
        if (truth(compare(confidence, min_confidence, Py_GE))) filtered.append(finding);
    }
    removed += PyList_GET_SIZE(kept.ptr()) - PyList_GET_SIZE(filtered.ptr());

    py::object synthesis_events = py::list();
    py::object result_findings = filtered;
    if (!ai_client.is_none()) {
        py::object synthesised = pybridge::call(a.global(n_synthesise), {filtered, ai_client});
        auto [first, second] = unpack_pair(synthesised);
        result_findings = std::move(first);
        synthesis_events = std::move(second);
    }

    // sorted() takes any iterable the synthesis step returns.
    py::list items = py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(result_findings.ptr())).release());
    py::list sorted_findings = sort_by_rank(a, items);
    py::object duplicates_removed = steal_or_throw(PyLong_FromSsize_t(removed));
    py::object count = steal_or_throw(PyLong_FromSsize_t(original_count));
    return pybridge::call(a.global(n_consolidation_result), {},
                          {{n_findings, sorted_findings},
                           {n_duplicates_removed, duplicates_removed},
                           {n_original_count, count},
                           {n_synthesis_events, synthesis_events}});
}

py::object deduplication_ratio(const Args& a) {
    py::handle self = a[0];
    py::object zero = steal_or_throw(PyLong_FromLong(0));
    py::object original = pybridge::attr(self, n_original_count);
    if (truth(compare(original, zero, Py_EQ))) return py::float_(0.0);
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
                  .attr("_LINE_PROXIMITY", py::int_(3))
                  .attr("_OVERLAP_THRESHOLD", py::float_(0.6))
                  .attr("_STOPWORDS", stopword_set())
                  .method(are_duplicates_spec(similar_issue))
                  .build());

    py::dict severity_order;
    int rank = 0;
    for (const char* word : {"critical", "high", "medium", "low", "info"}) {
        severity_order[py::str(word)] = py::int_(rank++);
    }
    body.bind("_SEVERITY_ORDER", severity_order);

    py::object same_line = pybridge::call(body.get("SameFileLineStrategy"), {});
    py::object similar = pybridge::call(body.get("SimilarIssueStrategy"), {});
    py::list strategies;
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
               {"min_confidence", "float", py::float_(0.0)},
               {"ai_client", "Any | None", py::none()}},
              "ConsolidationResult",
              consolidate});
}

}  // namespace plyfold
