// Decoding a definition's YAML with its alias expansion bounded.
//
// yaml.safe_load shares the object of an anchor among its aliases, so a few
// hundred bytes of nested aliases decode at once into a value whose printed
// form (str of a field, the review prompt, the host's logs) runs to gigabytes,
// and merge keys (`<<`) copy their mappings' entries while the document is
// built. The document is therefore composed first, the same way safe_load
// does it, and its node graph weighed before anything is built:
// - every node counts one, and a scalar one more per character of its text;
// - the written size counts each node once and each further reference to it
//   (an alias) one; the expanded size counts every reference in full, as the
//   document reads with each alias replaced by a copy of what it names.
// A document whose expanded size is above both kFloor and kRatio times its
// written size is refused, as is one whose aliases refer back into
// themselves. Without aliases the two sizes are equal, so size alone refuses
// nothing; the weighing is one pass over the distinct nodes.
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

Size add(Size a, Size b) { return a > kUnbounded - b ? kUnbounded : a + b; }

// The node classes of the yaml module the loader comes from.
struct NodeKinds {
    py::object sequence;
    py::object mapping;
};

bool is_instance(py::handle node, py::handle kind) {
    int result = PyObject_IsInstance(node.ptr(), kind.ptr());
    pybridge::check_status(result);
    return result != 0;
}

class Weighing {
public:
    explicit Weighing(NodeKinds kinds) : kinds_(std::move(kinds)) {}

    // The expanded size of the document at `root`, kUnbounded for a cycle.
    Size expanded(py::handle root) {
        Reference first = enter(root);
        if (!first.pending) return first.size;
        Size total = 0;
        while (!stack_.empty()) {
            const Py_ssize_t next = stack_.back().next;
            if (next < PyList_GET_SIZE(stack_.back().children.ptr())) {
                stack_.back().next = next + 1;
                py::object child =
                    py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack_.back().children.ptr(), next));
                Reference reference = enter(child);  // may open a frame
                if (reference.cycle) return kUnbounded;
                if (!reference.pending) stack_.back().sum = add(stack_.back().sum, reference.size);
                continue;
            }
            const Size size = stack_.back().sum;
            sizes_[stack_.back().node.ptr()] = size;
            stack_.pop_back();
            if (stack_.empty()) {
                total = size;
            } else {
                stack_.back().sum = add(stack_.back().sum, size);
            }
        }
        return total;
    }

    Size written() const { return written_; }

private:
    struct Frame {
        py::object node;
        py::object children;  // the module's own list of the child nodes
        Py_ssize_t next = 0;
        Size sum = 1;
    };

    // What one reference adds: a size known now, or a frame opened whose
    // size is added when it closes, or a cycle.
    struct Reference {
        Size size = 0;
        bool pending = false;
        bool cycle = false;
    };

    static constexpr Size kOpen = kUnbounded;  // counting its children now

    Reference enter(py::handle node) {
        auto seen = sizes_.find(node.ptr());
        if (seen != sizes_.end()) {
            if (seen->second == kOpen) return {0, false, true};
            written_ = add(written_, 1);
            return {seen->second};
        }
        // Every node stays referenced until the weighing ends, so no address
        // in the table is reused meanwhile.
        kept_.push_back(py::reinterpret_borrow<py::object>(node));
        written_ = add(written_, 1);
        py::object value = pybridge::attr(node, n_value);
        if (is_instance(node, kinds_.sequence)) {
            open(node, steal_or_throw(PySequence_List(value.ptr())));
            return {0, true};
        }
        if (is_instance(node, kinds_.mapping)) {
            py::list children;
            for (py::handle pair : pybridge::iterate(value)) {
                for (py::handle part : pybridge::iterate(pair)) children.append(part);
            }
            open(node, children);
            return {0, true};
        }
        const Size text = PyUnicode_Check(value.ptr()) ? static_cast<Size>(PyUnicode_GET_LENGTH(value.ptr())) : 0;
        written_ = add(written_, text);
        sizes_[node.ptr()] = add(1, text);
        return {add(1, text)};
    }

    void open(py::handle node, py::object children) {
        sizes_[node.ptr()] = kOpen;
        stack_.push_back(Frame{py::reinterpret_borrow<py::object>(node), std::move(children)});
    }

    NodeKinds kinds_;
    std::unordered_map<PyObject*, Size> sizes_;
    std::vector<py::object> kept_;
    std::vector<Frame> stack_;
    Size written_ = 0;
};

void refuse_if_unbounded(const NodeKinds& kinds, py::handle node, py::handle path) {
    Weighing weighing(kinds);
    const Size expanded = weighing.expanded(node);
    Size ratio_bound = weighing.written() > kUnbounded / kRatio ? kUnbounded : weighing.written() * kRatio;
    if (expanded <= kFloor || expanded <= ratio_bound) return;
    py::str message = py::str("Agent definition aliases expand beyond the allowed size in ") + pybridge::format_text(path);
    pybridge::raise(PyExc_ValueError, message);
}

// yaml.load(stream, SafeLoader) with the weighing between composing and
// constructing the document; the loader is disposed of on every path.
py::object guarded_load(py::handle yaml, py::handle stream, py::handle path) {
    NodeKinds kinds{pybridge::attr(yaml, n_sequence_node), pybridge::attr(yaml, n_mapping_node)};
    py::object loader = pybridge::call(pybridge::attr(yaml, n_safe_loader), {stream});
    py::object data;
    try {
        py::object node = pybridge::call_method(loader, n_get_single_node);
        if (node.is_none()) {
            data = py::none();
        } else {
            refuse_if_unbounded(kinds, node, path);
            data = pybridge::call_method(loader, n_construct_document, {node});
        }
    } catch (py::error_already_set& error) {
        {
            pybridge::HandlingScope handling(error.value());
            pybridge::call_method(loader, n_dispose);
        }
        throw;
    }
    pybridge::call_method(loader, n_dispose);
    return data;
}

}  // namespace

py::object load_yaml_document(const pybridge::Args& args, py::handle stream, py::handle path) {
    py::object yaml = args.global(n_yaml);
    py::object safe_load = pybridge::attr(yaml, n_safe_load);
    py::object own = py::reinterpret_borrow<py::object>(args.state().get(kSafeLoad));
    // A host that put its own safe_load in place gets it called as it is.
    if (!own || !safe_load.is(own)) return pybridge::call(safe_load, {stream});
    return guarded_load(yaml, stream, path);
}

void remember_definition_readers(ModuleBody& body, py::handle front_matter_pattern) {
    body.state().set(kFrontMatterPattern, front_matter_pattern);
    body.state().set(kSafeLoad, pybridge::attr(body.get("yaml"), n_safe_load));
}

}  // namespace crewmint
