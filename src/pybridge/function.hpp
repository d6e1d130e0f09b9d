// A Python-visible function object whose body is C++.
//
// Unlike the interpreter's builtin functions it carries an annotation mapping,
// binds as a method when stored on a class, and parses arguments exactly like
// a Python function whose parameters are all positional-or-keyword: same
// defaults handling, same TypeError messages, raised before the body runs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "pybridge/calls.hpp"
#include "pybridge/state.hpp"

namespace pybridge {

// Name of the extension module the shared layer is compiled into; each
// module defines it. Names the types this layer creates.
extern const char* const kOwnerModule;

// What a body sees of one call: the resolved arguments, in parameter order
// (defaults filled in), and the namespace and state of the module copy that
// defined it.
class Args {
public:
    Args(PyObject* const* values, Py_ssize_t count, PyObject* globals, PyObject* function)
        : values_(values), count_(count), globals_(globals), function_(function) {}

    // The arguments by name, in the order of the declared parameters:
    //     auto [self, path] = args.take<2>();
    // N must be the number of declared parameters; anything else is a fault
    // of the body (SystemError), caught on its first call.
    template <std::size_t N>
    std::array<py::handle, N> take() const {
        if (count_ != static_cast<Py_ssize_t>(N)) [[unlikely]] {
            raise_format(PyExc_SystemError, "%R: the body takes %zu arguments but the function declares %zd", function_,
                         N, count_);
        }
        std::array<py::handle, N> taken;
        for (std::size_t i = 0; i < N; ++i) taken[i] = values_[i];
        return taken;
    }
    py::handle globals() const { return globals_; }
    State state() const;
    // A module-level name, read at call time (module namespace, then builtins).
    py::object global(const Name& name) const { return pybridge::global(globals_, name); }

private:
    PyObject* const* values_;
    Py_ssize_t count_;
    PyObject* globals_;
    PyObject* function_;
};

using Body = py::object (*)(const Args&);

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored annotation text; nullptr: none
    py::object default_value = {};     // empty: the parameter is required
};

struct FunctionSpec {
    const char* name;
    const char* doc;  // nullptr: __doc__ is None
    std::vector<Param> params;
    const char* returns;  // "return" annotation text; nullptr: none
    Body body;
};

// Makes a function object bound to the module namespace `globals` and the
// state of the same module copy. `qualname` defaults to the name (use
// "Class.method" for methods).
py::object make_function(const FunctionSpec& spec, py::handle globals, const State& state,
                         const std::string& qualname = {});

// A new type for the function objects of one module copy (see make_state).
py::object make_function_type();

// Body helper for methods and protocol operations that do nothing.
py::object return_none(const Args&);

}  // namespace pybridge
