// What one copy of a module owns: every Python object the module keeps
// between calls.
//
// A host makes several copies of a module (a re-import after removing it from
// sys.modules, importlib's module_from_spec, a subinterpreter sharing the main
// GIL), and each copy must neither see nor disturb another's objects. The
// module definitions keep no per-module state size, so the state is a Python
// object of its own, made in the copy's execution step; every function object
// of the copy holds a reference to it, as a closure holds its cells, and the
// collector visits it: when the copy goes, the state goes with it.
#pragma once

#include "pybridge/errors.hpp"

namespace pybridge {

// Slots for a module's own objects; each module names its slots with an enum.
constexpr int kStateSlots = 8;

// A borrowed view of one copy's state object (null for a cleared function).
class State {
public:
    explicit State(py::handle object) : object_(object) {}

    py::handle object() const { return object_; }
    // The copy's type of function objects; throws when the state is gone.
    PyTypeObject* function_type() const;
    // The object stored in `slot` (borrowed), or null when there is none.
    // Borrowed safely for a whole call: slots are written only while the
    // copy's body runs, and the function being called holds the state, which
    // the collector therefore cannot clear meanwhile.
    py::handle get(int slot) const;
    void set(int slot, py::handle value) const;

private:
    py::handle object_;
};

// The state of a new module copy, with its own state and function types.
py::object make_state();

}  // namespace pybridge
