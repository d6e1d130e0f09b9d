// Decoding a definition's YAML with its alias expansion bounded.
//
// yaml.safe_load shares the object of an anchor among its aliases, so a few
// hundred bytes of nested aliases decode at once into a value whose printed
// form (str of a field, the review prompt, the host's logs) runs to gigabytes,
// and merge keys (`<<`) copy their mappings' entries while the document is
// built. The document is therefore composed first, as safe_load does it, and
// its node graph weighed before anything is built:
// - every node weighs one, and a scalar one more per character of its text;
// - the written size counts each node once and each further reference to it
//   (an alias) one; the expanded size counts every reference in full, as the
//   document reads with each alias replaced by a copy of what it names (a
//   reference back into an enclosing node counts one, as it prints as a stub).
// A document whose expanded size is above both kFloor and kRatio times its
// written size is refused. Without aliases the two sizes are equal, so size
// alone refuses nothing.
//
// One scalar is costly on its own: an integer in base 60 (`1:30:00`), which
// the constructor builds with a big-number step per part, in time quadratic
// in its length (160 KB took 4 s). A document with one of more than
// kMaxBase60Parts parts is refused too; at that length it takes under a
// millisecond and still prints (about 1,800 digits).
//
// Keys that hash alike make each mapping cost time quadratic in its keys:
// integers k * (2**61 - 1) all hash to 0 (40,000 of them, 1.2 MB, took 15 s).
// Only text keys are safe, as their hashes are seeded per process. A mapping
// is refused when it holds more than kMaxKeysNotText keys that are not text,
// counted as the loader fills it: the entries its merge keys copy in (merged
// mappings' own merges included) count, and so do the merge keys themselves,
// each of which the loader removes from the mapping's list at a cost linear
// in its length.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "crewmint/definition_text.hpp"
#include "crewmint/names.hpp"

namespace crewmint {
namespace {

using Size = std::uint64_t;

constexpr Size kFloor = 1'000'000;
constexpr Size kRatio = 10;
constexpr Size kUnbounded = std::numeric_limits<Size>::max();
constexpr Py_ssize_t kMaxBase60Parts = 1000;
constexpr Size kMaxKeysNotText = 1000;

Size add(Size a, Size b) { return a > kUnbounded - b ? kUnbounded : a + b; }

// The node classes of the yaml module the loader comes from.
struct NodeKinds {
    py::object sequence;
    py::object mapping;
};

// Whether `text` holds more than `limit` colons; stops once it does.
bool colons_beyond(py::handle text, Py_ssize_t limit) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t colons = 0;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text.ptr()); i < n; ++i) {
        if (PyUnicode_READ(kind, data, i) == ':' && ++colons > limit) return true;
    }
    return false;
}

// Whether the composer resolved the scalar node to an integer.
bool tagged_int(py::handle node) {
    py::object tag = pybridge::attr(node, n_tag);
    return PyUnicode_Check(tag.ptr()) && PyUnicode_Compare(tag.ptr(), n_int_tag.ptr()) == 0;
}

bool is_instance(py::handle node, py::handle kind) {
    int result = PyObject_IsInstance(node.ptr(), kind.ptr());
    pybridge::check_status(result);
    return result != 0;
}

bool same_text(py::handle text, const pybridge::Name& name) {
    return text.ptr() == name.ptr() || (PyUnicode_Check(text.ptr()) && PyUnicode_Compare(text.ptr(), name.ptr()) == 0);
}

enum class Kind : unsigned char { scalar, sequence, mapping };
enum class KeyKind : unsigned char { text, merge, other };

// What the loader makes of a mapping's key node, by its tag alone: a
// non-scalar tagged as text fails to construct before anything is hashed.
KeyKind key_kind(py::handle key) {
    py::object tag = pybridge::attr(key, n_tag);
    if (same_text(tag, n_str_tag) || same_text(tag, n_value_tag)) return KeyKind::text;
    return same_text(tag, n_merge_tag) ? KeyKind::merge : KeyKind::other;
}

// The composed document as a graph of distinct nodes: each node's own
// weight and the indices of its children, in order.
class NodeGraph {
public:
    NodeGraph(const NodeKinds& kinds, py::handle root) {
        index_of(root);
        // Nodes are numbered as first reached; each is read once.
        for (std::size_t i = 0; i < nodes_.size(); ++i) read(kinds, i);
    }

    std::size_t size() const { return own_.size(); }
    // Whether a scalar is an integer in base 60 of more than kMaxBase60Parts parts.
    bool long_base60() const { return long_base60_; }
    bool is_mapping(std::size_t i) const { return kind_[i] == Kind::mapping; }
    // A mapping's own keys that are not text, merge keys left out.
    Size keys_not_text(std::size_t i) const { return keys_not_text_[i]; }
    // The mappings that a mapping's merge keys copy in, one per copy.
    std::vector<std::size_t> merged_into(std::size_t i) const {
        std::vector<std::size_t> sources;
        for (auto merge = first_merge(i); merge != merges_.end() && merge->into == i; ++merge) {
            if (kind_[merge->from] == Kind::mapping) sources.push_back(merge->from);
            if (kind_[merge->from] != Kind::sequence) continue;
            for (std::size_t item : children_[merge->from]) {
                if (kind_[item] == Kind::mapping) sources.push_back(item);
            }
        }
        return sources;
    }
    // The number of a mapping's merge keys.
    Size merge_keys(std::size_t i) const {
        auto first = first_merge(i);
        return static_cast<Size>(std::find_if(first, merges_.end(), [i](const Merge& m) { return m.into != i; }) -
                                 first);
    }
    Size own(std::size_t i) const { return own_[i]; }
    const std::vector<std::size_t>& children(std::size_t i) const { return children_[i]; }
    // Each node once, and one for every further reference to it.
    Size written() const {
        Size total = 0;
        Size references = 0;
        for (std::size_t i = 0; i < size(); ++i) {
            total = add(total, own_[i]);
            references = add(references, children_[i].size());
        }
        return add(total, references - (size() - 1));
    }

private:
    // A merge key of mapping `into` and its value node `from`.
    struct Merge {
        std::size_t into;
        std::size_t from;
    };

    // Mappings are read in order, so their merges are sorted by `into`.
    std::vector<Merge>::const_iterator first_merge(std::size_t i) const {
        return std::lower_bound(merges_.begin(), merges_.end(), i,
                                [](const Merge& merge, std::size_t into) { return merge.into < into; });
    }

    std::size_t index_of(py::handle node) {
        auto [place, added] = index_.try_emplace(node.ptr(), nodes_.size());
        if (added) {
            // Held until the weighing ends, so no address in the table is
            // reused meanwhile.
            nodes_.push_back(py::reinterpret_borrow<py::object>(node));
            own_.push_back(1);
            children_.emplace_back();
            kind_.push_back(Kind::scalar);
            keys_not_text_.push_back(0);
        }
        return place->second;
    }

    void read(const NodeKinds& kinds, std::size_t i) {
        py::object node = nodes_[i];
        py::object value = pybridge::attr(node, n_value);
        std::vector<std::size_t> children;
        if (is_instance(node, kinds.sequence)) {
            kind_[i] = Kind::sequence;
            for (py::handle child : pybridge::iterate(value)) children.push_back(index_of(child));
        } else if (is_instance(node, kinds.mapping)) {
            kind_[i] = Kind::mapping;
            Size keys_not_text = 0;
            for (py::handle pair : pybridge::iterate(value)) {
                // A (key, value) pair: the key's tag decides what the value is for.
                KeyKind key = KeyKind::text;
                std::size_t position = 0;
                for (py::handle part : pybridge::iterate(pair)) {
                    const std::size_t index = index_of(part);
                    children.push_back(index);
                    if (position == 0) key = key_kind(part);
                    if (position == 1 && key == KeyKind::merge) merges_.push_back(Merge{i, index});
                    ++position;
                }
                keys_not_text += key == KeyKind::other ? 1 : 0;
            }
            keys_not_text_[i] = keys_not_text;
        } else if (PyUnicode_Check(value.ptr())) {
            own_[i] = add(1, static_cast<Size>(PyUnicode_GET_LENGTH(value.ptr())));
            // The text is looked at first: the tag is read only for long ones.
            if (colons_beyond(value, kMaxBase60Parts - 1) && tagged_int(node)) long_base60_ = true;
        }
        children_[i] = std::move(children);
    }

    std::unordered_map<PyObject*, std::size_t> index_;
    std::vector<py::object> nodes_;
    std::vector<Size> own_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<Kind> kind_;
    std::vector<Size> keys_not_text_;
    std::vector<Merge> merges_;
    bool long_base60_ = false;
};

// Whether the loader would put more than `bound` keys that are not text into
// one mapping, or remove more than that many merge keys from one. A mapping
// merged into itself, directly or through others, has lost the merge keys
// that led back to it when it is copied, so its own keys are what it gives.
bool keys_not_text_beyond(const NodeGraph& graph, Size bound) {
    enum class Seen : unsigned char { no, on_path, done };
    struct Frame {
        std::size_t node;
        std::vector<std::size_t> sources;
        std::size_t next = 0;
        Size sum;
    };
    std::vector<Seen> seen(graph.size(), Seen::no);
    std::vector<Size> filled(graph.size(), 0);  // what a done mapping holds once merged
    std::vector<Frame> path;
    auto enter = [&](std::size_t node) {
        seen[node] = Seen::on_path;
        path.push_back(Frame{node, graph.merged_into(node), 0, graph.keys_not_text(node)});
    };
    for (std::size_t root = 0; root < graph.size(); ++root) {
        if (!graph.is_mapping(root) || seen[root] != Seen::no) continue;
        enter(root);
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next < frame.sources.size()) {
                const std::size_t source = frame.sources[frame.next++];
                if (seen[source] == Seen::no) {
                    enter(source);  // `frame` is not used again
                    continue;
                }
                frame.sum = add(frame.sum, seen[source] == Seen::done ? filled[source] : graph.keys_not_text(source));
                continue;
            }
            const Size sum = frame.sum;
            const std::size_t node = frame.node;
            path.pop_back();
            seen[node] = Seen::done;
            filled[node] = sum;
            if (sum > bound || graph.merge_keys(node) > bound) return true;
            if (!path.empty()) path.back().sum = add(path.back().sum, sum);
        }
    }
    return false;
}

// Whether the document, each alias replaced by a copy of what it names,
// weighs more than `bound`. A reference back to a node that encloses it
// counts one, as its printed form is a stub ("[...]"). A node's weight is
// kept for reuse when nothing inside it refers back above it; the walk stops
// once the bound is passed, so it is linear for documents without such
// references and bounded by `bound` steps for the others.
bool expands_beyond(const NodeGraph& graph, Size bound) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Frame {
        std::size_t node;
        std::size_t next = 0;
        Size sum;
        std::size_t lowest = kNone;  // the shallowest enclosing node referred back to
    };
    std::vector<std::size_t> depth(graph.size(), kNone);  // of the nodes on the walk's path
    std::vector<Size> known(graph.size(), 0);             // 0: not kept
    std::vector<Frame> path;
    Size spent = graph.own(0);
    depth[0] = 0;
    path.push_back(Frame{0, 0, graph.own(0)});
    while (!path.empty()) {
        if (spent > bound) return true;
        Frame& frame = path.back();
        const std::vector<std::size_t>& children = graph.children(frame.node);
        if (frame.next < children.size()) {
            const std::size_t child = children[frame.next++];
            Size weight;
            if (depth[child] != kNone) {
                weight = 1;
                frame.lowest = std::min(frame.lowest, depth[child]);
            } else if (known[child] != 0) {
                weight = known[child];
            } else {
                depth[child] = path.size();
                spent = add(spent, graph.own(child));
                path.push_back(Frame{child, 0, graph.own(child)});  // `frame` is not used again
                continue;
            }
            frame.sum = add(frame.sum, weight);
            spent = add(spent, weight);
            continue;
        }
        const Frame done = frame;
        path.pop_back();
        depth[done.node] = kNone;
        if (done.lowest == kNone || done.lowest >= path.size()) known[done.node] = done.sum;
        if (!path.empty()) {
            path.back().sum = add(path.back().sum, done.sum);
            if (done.lowest != kNone && done.lowest < path.size()) {
                path.back().lowest = std::min(path.back().lowest, done.lowest);
            }
        }
    }
    return spent > bound;
}

[[noreturn]] void refuse(const char* reason, py::handle path) {
    py::str message = pybridge::new_text(reason) + pybridge::format_text(path);
    pybridge::raise(PyExc_ValueError, message);
}

void refuse_if_unbounded(const NodeKinds& kinds, py::handle node, py::handle path) {
    const NodeGraph graph(kinds, node);
    if (graph.long_base60()) refuse("Agent definition integer in base 60 exceeds the allowed length in ", path);
    if (keys_not_text_beyond(graph, kMaxKeysNotText)) {
        refuse("Agent definition mapping exceeds the allowed number of keys that are not text in ", path);
    }
    const Size written = graph.written();
    const Size bound = std::max(kFloor, written > kUnbounded / kRatio ? kUnbounded : written * kRatio);
    if (expands_beyond(graph, bound)) refuse("Agent definition aliases expand beyond the allowed size in ", path);
}

// yaml.load(stream, SafeLoader) with the weighing between composing and
// constructing the document; the loader is disposed of on every path.
py::object guarded_load(py::handle yaml, py::handle stream, py::handle path) {
    NodeKinds kinds{pybridge::attr(yaml, n_sequence_node), pybridge::attr(yaml, n_mapping_node)};
    py::object loader = pybridge::call(pybridge::attr(yaml, n_safe_loader), {stream});
    py::object data;
    py::object error = pybridge::capture(PyExc_BaseException, [&] {
        py::object node = pybridge::call_method(loader, n_get_single_node);
        if (node.is_none()) {
            data = py::none();
        } else {
            refuse_if_unbounded(kinds, node, path);
            data = pybridge::call_method(loader, n_construct_document, {node});
        }
    });
    if (error) {
        {
            pybridge::HandlingScope handling(error);
            pybridge::call_method_unbound(loader, n_dispose);
        }
        pybridge::reraise(error);
    }
    pybridge::call_method_unbound(loader, n_dispose);
    return data;
}

}  // namespace

py::object load_yaml_document(const pybridge::Args& args, py::handle stream, py::handle path) {
    py::object safe_load = pybridge::attr(args.global(n_yaml), n_safe_load);
    const pybridge::State state = args.state();
    py::object own = py::reinterpret_borrow<py::object>(state.get(kSafeLoad));
    py::object own_module = py::reinterpret_borrow<py::object>(state.get(kYamlModule));
    // A host that put its own safe_load in place gets it called as it is;
    // the module's own is followed step by step, in its own module.
    if (!own || !own_module || !safe_load.is(own)) return pybridge::call(safe_load, {stream});
    return guarded_load(own_module, stream, path);
}

void remember_definition_readers(ModuleBody& body, py::handle front_matter_pattern) {
    py::object yaml = body.get("yaml");
    body.state().set(kFrontMatterPattern, front_matter_pattern);
    body.state().set(kYamlModule, yaml);
    body.state().set(kSafeLoad, pybridge::attr(yaml, n_safe_load));
}

}  // namespace crewmint
