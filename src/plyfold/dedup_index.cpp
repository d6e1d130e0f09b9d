// Indexed duplicate search: see dedup_index.hpp for when it may run.
#include "plyfold/dedup_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "plyfold/names.hpp"
#include "plyfold/numbers.hpp"
#include "plyfold/plyfold.hpp"
#include "pybridge/calls.hpp"

// Written against CPython 3.12, whose private functions are used below.
static_assert(PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000,
              "the indexed duplicate search calls private CPython 3.12 functions: check them for this version");

namespace plyfold::dedup_index {
namespace {

// --- the private interpreter functions, in this one place ----------------------

// `name` found along the type's MRO (borrowed, null when absent); no public
// lookup reads a class attribute without running descriptors or metaclass code.
PyObject* type_lookup(PyTypeObject* type, const pybridge::Name& name) { return _PyType_Lookup(type, name.ptr()); }

// The next item of an exact set (borrowed); the public way, an iterator, allocates.
bool next_set_item(PyObject* set, Py_ssize_t& pos, PyObject*& item) {
    Py_hash_t hash = 0;
    return _PySet_NextEntry(set, &pos, &item, &hash) != 0;
}

// The instance dictionary that the generic attribute lookup searches
// (borrowed), or null when there is none or the object keeps inline values,
// which are keyed by its class's shared exact texts. 3.12 keeps a managed
// dictionary, or the inline values tagged with the low bit, in the word three
// before the object (pycore_object.h: _PyObject_DictOrValuesPointer); the
// public ways to reach it make the dictionary, which a lookup does not.
PyObject* searched_dict(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) {
        void* word = reinterpret_cast<void**>(object)[-3];
        return (reinterpret_cast<std::uintptr_t>(word) & 1U) != 0 ? nullptr : static_cast<PyObject*>(word);
    }
    if (type->tp_dictoffset == 0) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(object);
    return slot != nullptr ? *slot : nullptr;
}

// -------------------------------------------------------------------------------

using pybridge::Name;
using pybridge::steal_or_throw;

// The defaults of one module copy, as its state holds them.
struct Defaults {
    py::object list;
    py::object same_line;
    py::object similar;
    py::object same_line_class;
    py::object similar_class;
    py::object same_line_method;
    py::object similar_method;

    explicit Defaults(const pybridge::State& state)
        : list(py::reinterpret_borrow<py::object>(state.get(kDefaultList))),
          same_line(py::reinterpret_borrow<py::object>(state.get(kSameLineStrategy))),
          similar(py::reinterpret_borrow<py::object>(state.get(kSimilarStrategy))),
          same_line_class(py::reinterpret_borrow<py::object>(state.get(kSameLineClass))),
          similar_class(py::reinterpret_borrow<py::object>(state.get(kSimilarClass))),
          same_line_method(py::reinterpret_borrow<py::object>(state.get(kSameLineMethod))),
          similar_method(py::reinterpret_borrow<py::object>(state.get(kSimilarMethod))) {}
};

// An exact dictionary whose keys are all exact texts: a lookup of an exact
// text in it compares texts only. A key of a text subclass, or of any other
// type, can meet the name with an equal hash and run its own __eq__.
bool text_keyed(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Decides, without running host code, which objects' attributes the search
// may read: those whose every attribute read is the interpreter's generic
// lookup over text-keyed dictionaries. A type is checked once per search.
class PlainObjects {
public:
    bool readable(PyObject* object) { return plain_type(Py_TYPE(object)) && plain_instance_dict(object); }

    // Whether every class along the type's MRO has a text-keyed dictionary,
    // so that finding a name on the type compares texts only.
    bool plain_type(PyTypeObject* type) {
        if (std::find(checked_.begin(), checked_.end(), type) != checked_.end()) return true;
        if (type->tp_getattro != PyObject_GenericGetAttr) return false;
        py::object mro = py::reinterpret_borrow<py::object>(type->tp_mro);
        if (!mro || !PyTuple_CheckExact(mro.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro.ptr(), i);
            if (!PyType_Check(base)) return false;
            // The public reading of tp_dict, which builtin types leave empty.
            py::object dict = steal_or_throw(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
            if (!text_keyed(dict.ptr())) return false;
        }
        checked_.push_back(type);
        return true;
    }

private:
    static bool plain_instance_dict(PyObject* object) {
        PyObject* dict = searched_dict(object);
        return dict == nullptr || text_keyed(dict);
    }

    // Types are few (the findings' class, the strategies' classes); the
    // search holds the objects, and with them their types, and runs no host
    // code that could change them.
    std::vector<PyTypeObject*> checked_;
};

// The attribute as the interpreter reads it, when that read cannot run host
// code: `object` is readable(), and no descriptor on the type computes the
// value (slot members and `allowed` excepted). Null when it could, or when
// the attribute is missing.
py::object pure_attr(PyObject* object, const Name& name, PyObject* allowed = nullptr) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject* descr = type_lookup(type, name);
    if (descr != nullptr && descr != allowed) {
        PyTypeObject* kind = Py_TYPE(descr);
        if (kind->tp_descr_get != nullptr && kind != &PyMemberDescr_Type) return {};
    }
    PyObject* value = PyObject_GetAttr(object, name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pybridge::throw_pending();
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(value);
}

// What the built-in strategies read from their class attributes. Read once:
// nothing in the search can change them, as nothing in it runs host code.
struct Settings {
    long long proximity = 0;  // clamped: every line distance lies well inside
    double threshold = 0.0;
    py::object stopwords;  // exact set of exact texts
};

bool method_untouched(PlainObjects& plain, PyObject* strategy, PyObject* cls, PyObject* method) {
    if (Py_TYPE(strategy) != reinterpret_cast<PyTypeObject*>(cls)) return false;
    if (!plain.readable(strategy)) return false;
    if (type_lookup(Py_TYPE(strategy), n_are_duplicates) != method) return false;
    py::object bound = pure_attr(strategy, n_are_duplicates, method);
    return bound && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == method &&
           PyMethod_GET_SELF(bound.ptr()) == strategy;
}

// str's own method `name`, as the strategies' word split calls it by name:
// a host may have put another object in its place.
bool own_text_method(const Name& name) {
    PyObject* descr = type_lookup(&PyUnicode_Type, name);
    if (descr == nullptr || Py_TYPE(descr) != &PyMethodDescr_Type) return false;
    const auto* method = reinterpret_cast<PyMethodDescrObject*>(descr);
    return PyDescr_TYPE(method) == &PyUnicode_Type && std::strcmp(method->d_method->ml_name, name.c_str()) == 0;
}

// True when `active` is the import-made default list, unchanged, and the
// class attributes hold values whose comparisons cannot run host code.
bool defaults_untouched(const Defaults& defaults, PlainObjects& plain, PyObject* active, Settings& settings) {
    if (!defaults.list || active != defaults.list.ptr() || PyList_GET_SIZE(active) != 2 ||
        PyList_GET_ITEM(active, 0) != defaults.same_line.ptr() ||
        PyList_GET_ITEM(active, 1) != defaults.similar.ptr()) {
        return false;
    }
    if (!method_untouched(plain, defaults.same_line.ptr(), defaults.same_line_class.ptr(),
                          defaults.same_line_method.ptr()) ||
        !method_untouched(plain, defaults.similar.ptr(), defaults.similar_class.ptr(), defaults.similar_method.ptr())) {
        return false;
    }
    if (!plain.plain_type(&PyUnicode_Type) || !own_text_method(n_lower) || !own_text_method(n_split)) return false;

    py::object proximity = pure_attr(defaults.similar.ptr(), n_line_proximity);
    if (!proximity || !PyLong_CheckExact(proximity.ptr())) return false;
    int overflow = 0;
    long long lines = PyLong_AsLongLongAndOverflow(proximity.ptr(), &overflow);
    if (lines == -1 && PyErr_Occurred()) pybridge::throw_pending();
    constexpr long long kFar = 1LL << 60;  // beyond any distance of two exact lines
    settings.proximity = overflow > 0 ? kFar : overflow < 0 ? -1 : std::clamp(lines, -1LL, kFar);

    py::object threshold = pure_attr(defaults.similar.ptr(), n_overlap_threshold);
    if (!threshold || !PyFloat_CheckExact(threshold.ptr())) return false;
    settings.threshold = PyFloat_AS_DOUBLE(threshold.ptr());

    py::object stopwords = pure_attr(defaults.similar.ptr(), n_stopwords);
    if (!stopwords || !PySet_CheckExact(stopwords.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject* word = nullptr;
    while (next_set_item(stopwords.ptr(), pos, word)) {
        if (!PyUnicode_CheckExact(word)) return false;
    }
    settings.stopwords = std::move(stopwords);
    return true;
}

// One finding's values, as both built-in strategies see them.
struct Entry {
    PyObject* finding;  // borrowed from the snapshot of the input
    long long line;
    double confidence;
    std::uint64_t bucket;  // agent name and file path
    int severity;
    std::vector<int> words;  // sorted ids of the issue's words, stop words removed
};

class Interner {
public:
    int id(PyObject* text) {
        // Borrowed, not dict_get(): one lookup per word of every finding.
        PyObject* found = PyDict_GetItemWithError(ids_.ptr(), text);
        if (found != nullptr) return static_cast<int>(PyLong_AsLong(found));
        if (PyErr_Occurred()) pybridge::throw_pending();
        int next = static_cast<int>(PyDict_GET_SIZE(ids_.ptr()));
        py::object number = steal_or_throw(PyLong_FromLong(next));
        pybridge::check_status(PyDict_SetItem(ids_.ptr(), text, number.ptr()));
        return next;
    }

private:
    // Keyed by the texts themselves, so equal texts meet as a set would see them.
    py::dict ids_ = new_dict();
};

py::object exact_text(PyObject* finding, const Name& name) {
    py::object value = pure_attr(finding, name);
    if (value && !PyUnicode_CheckExact(value.ptr())) return {};
    return value;
}

// Fills `entry` when every value the strategies read is plain.
bool read_entry(PyObject* finding, const Settings& settings, PlainObjects& plain, Interner& texts, Entry& entry) {
    if (!plain.readable(finding)) return false;
    py::object file_path = exact_text(finding, n_file_path);
    if (!file_path) return false;
    py::object line = pure_attr(finding, n_line_number);
    if (!line || !exact_whole_number(line.ptr(), entry.line)) return false;
    py::object severity = exact_text(finding, n_severity);
    if (!severity) return false;
    py::object agent_name = exact_text(finding, n_agent_name);
    if (!agent_name) return false;
    py::object issue = exact_text(finding, n_issue);
    if (!issue) return false;
    py::object confidence = pure_attr(finding, n_confidence);
    if (!confidence || !exact_real_number(confidence.ptr(), entry.confidence)) return false;

    entry.finding = finding;
    entry.severity = texts.id(severity.ptr());
    entry.bucket = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(texts.id(agent_name.ptr()))) << 32) |
                   static_cast<std::uint32_t>(texts.id(file_path.ptr()));
    // str.lower and str.split of an exact text: the strategy's own word split.
    py::object lowered = steal_or_throw(PyObject_CallMethodNoArgs(issue.ptr(), n_lower.ptr()));
    py::object pieces = steal_or_throw(PyObject_CallMethodNoArgs(lowered.ptr(), n_split.ptr()));
    entry.words.clear();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(pieces.ptr()); i < n; ++i) {
        PyObject* piece = PyList_GET_ITEM(pieces.ptr(), i);
        int stop = PySet_Contains(settings.stopwords.ptr(), piece);
        pybridge::check_status(stop);
        if (!stop) entry.words.push_back(texts.id(piece));
    }
    std::sort(entry.words.begin(), entry.words.end());
    entry.words.erase(std::unique(entry.words.begin(), entry.words.end()), entry.words.end());
    return true;
}

// len(a & b) / min(len(a), len(b)) >= threshold, both sets non-empty. Small
// integer division in doubles rounds as the interpreter's true division does.
bool overlapping(const std::vector<int>& a, const std::vector<int>& b, double threshold) {
    size_t common = 0;
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++common, ++i, ++j;
        }
    }
    double overlap = static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size()));
    return overlap >= threshold;
}

// Kept positions of one agent and file, by line, each line's in ascending order.
using Bucket = std::map<long long, std::vector<int>>;

class Search {
public:
    explicit Search(const Settings& settings) : settings_(settings) {}

    // The first kept position that a built-in strategy matches, or -1.
    int first_match(const Entry& candidate) {
        Bucket& lines = buckets_[candidate.bucket];
        const long long reach = std::max(settings_.proximity, 0LL);
        int best = -1;
        for (auto it = lines.lower_bound(candidate.line - reach);
             it != lines.end() && it->first <= candidate.line + reach; ++it) {
            const long long distance = std::llabs(it->first - candidate.line);
            const bool same_line = distance == 0;
            const bool similar_possible = distance <= settings_.proximity && !candidate.words.empty();
            if (!same_line && !similar_possible) continue;
            for (int position : it->second) {
                if (best >= 0 && position >= best) break;
                const Entry& existing = kept_[static_cast<size_t>(position)];
                if ((same_line && existing.severity == candidate.severity) ||
                    (similar_possible && !existing.words.empty() &&
                     overlapping(candidate.words, existing.words, settings_.threshold))) {
                    best = position;
                    break;
                }
            }
        }
        return best;
    }

    void append(Entry&& entry) {
        const int position = static_cast<int>(kept_.size());
        buckets_[entry.bucket][entry.line].push_back(position);
        kept_.push_back(std::move(entry));
    }

    // The candidate takes the kept finding's position (same agent and file).
    void replace(int position, Entry&& entry) {
        Entry& existing = kept_[static_cast<size_t>(position)];
        if (existing.line != entry.line) {
            Bucket& lines = buckets_[entry.bucket];
            std::vector<int>& old_line = lines[existing.line];
            old_line.erase(std::lower_bound(old_line.begin(), old_line.end(), position));
            if (old_line.empty()) lines.erase(existing.line);
            std::vector<int>& new_line = lines[entry.line];
            new_line.insert(std::lower_bound(new_line.begin(), new_line.end(), position), position);
        }
        existing = std::move(entry);
    }

    const Entry& at(int position) const { return kept_[static_cast<size_t>(position)]; }
    const std::vector<Entry>& kept() const { return kept_; }

private:
    const Settings& settings_;
    std::vector<Entry> kept_;
    std::unordered_map<std::uint64_t, Bucket> buckets_;
};

// Automatic collections held off for the object's lifetime; the collector's
// earlier setting is restored.
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_ && pybridge::attached()) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    bool was_enabled_;
};

}  // namespace

void remember_defaults(const pybridge::State& state, py::handle list, py::handle same_line, py::handle similar) {
    PyTypeObject* same_line_class = Py_TYPE(same_line.ptr());
    PyTypeObject* similar_class = Py_TYPE(similar.ptr());
    PyObject* same_line_method = type_lookup(same_line_class, n_are_duplicates);
    PyObject* similar_method = type_lookup(similar_class, n_are_duplicates);
    if (same_line_method == nullptr || similar_method == nullptr) {
        pybridge::raise(PyExc_SystemError, "built-in strategy without are_duplicates");
    }
    state.set(kSameLineMethod, same_line_method);
    state.set(kSimilarMethod, similar_method);
    state.set(kDefaultList, list);
    state.set(kSameLineStrategy, same_line);
    state.set(kSimilarStrategy, similar);
    state.set(kSameLineClass, reinterpret_cast<PyObject*>(same_line_class));
    state.set(kSimilarClass, reinterpret_cast<PyObject*>(similar_class));
}

bool deduplicate(const pybridge::State& state, py::handle findings, py::handle active, py::list& kept,
                 Py_ssize_t& removed) {
    // Other iterables may run host code between candidates, which the plain
    // search would see.
    PyObject* sequence = findings.ptr();
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) return false;
    // A collection triggered by our allocations could run finalisers, which
    // are host code: none runs here, so what was checked stays true.
    CollectorPaused paused;
    Settings settings;
    PlainObjects plain;
    if (!defaults_untouched(Defaults(state), plain, active.ptr(), settings)) return false;

    // Our own tuple of the findings, which also keeps their types alive.
    py::object snapshot = steal_or_throw(PySequence_Tuple(sequence));
    const Py_ssize_t count = PyTuple_GET_SIZE(snapshot.ptr());
    PyObject** items = PySequence_Fast_ITEMS(snapshot.ptr());
    Interner texts;
    std::vector<Entry> entries(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!read_entry(items[i], settings, plain, texts, entries[static_cast<size_t>(i)])) return false;
    }

    Search search(settings);
    Py_ssize_t duplicates = 0;
    for (Entry& candidate : entries) {
        const int position = search.first_match(candidate);
        if (position < 0) {
            search.append(std::move(candidate));
            continue;
        }
        ++duplicates;
        if (candidate.confidence > search.at(position).confidence) search.replace(position, std::move(candidate));
    }
    for (const Entry& entry : search.kept()) kept.append(entry.finding);
    removed += duplicates;
    return true;
}

}  // namespace plyfold::dedup_index
