// Error propagation between C++ and the interpreter.
//
// One idiom throughout: a Python error travels through C++ as a thrown
// py::error_already_set, never as a pending error beside a return value.
// - A C API call that fails is checked at once: steal_or_throw() for a new
//   reference, check_status() for a status code, dict_get() for a dictionary
//   lookup (PyDict_GetItemWithError, never PyDict_GetItemString, which hides
//   errors), throw_pending() for anything else. pybind11's throwing wrappers
//   (py::list::append, obj.attr(...)(...)) follow the same idiom.
// - A new error is raised with raise() or raise_format(), never with
//   PyErr_Format() followed by a throw.
// - At the boundary back into the interpreter, restore_python_error() turns
//   the exception into the pending Python error again. Slot functions that
//   the interpreter calls directly and that own no C++ code that throws may
//   set the error and return -1 or null themselves.
#pragma once

#include "pybridge/python.hpp"

#include <pybind11/pybind11.h>

namespace pybridge {
namespace py = pybind11;

// Throws the pending Python error as py::error_already_set.
[[noreturn]] void throw_pending();

// New reference from a C API call, or throws the pending error when it is null.
inline py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw_pending();
    return py::reinterpret_steal<py::object>(result);
}

inline void check_status(int status) {
    if (status < 0) throw_pending();
}

// Raises `type(message)` as a C++ exception carrying the Python error.
// `message` may also be an instance of `type`, which is raised as it is.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);

// Raises `type` with a message formatted as PyUnicode_FromFormat() does
// (%U, %R, %S, %zd, ...).
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// dict[key] as a new reference, or an empty object when the key is absent;
// an error of the lookup itself (an unhashable key, a failing __eq__) is
// thrown. `dict` must be a dict. Both are held during the lookup: a key's
// __eq__ is host code, which may drop the caller's references to either.
inline py::object dict_get(py::handle dict, py::handle key) {
    py::object held_dict = py::reinterpret_borrow<py::object>(dict);
    py::object held_key = py::reinterpret_borrow<py::object>(key);
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw_pending();
    return py::reinterpret_borrow<py::object>(value);
}

// True for errors a Python `except Exception` clause catches; interrupt and
// exit requests (BaseException only) are never ordinary.
inline bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

// Call inside a catch (...) at an interpreter boundary: sets the pending
// Python error for whatever C++ exception is in flight. A forced unwind
// (abi::__forced_unwind, the interpreter ending the thread) is caught before
// it and never swallowed.
void restore_python_error() noexcept;

// While alive, makes `exception` the one being handled, as inside a Python
// `except` block: sys.exc_info() and logging's exception() see it, and errors
// raised meanwhile get it as their __context__.
class HandlingScope {
public:
    explicit HandlingScope(py::handle exception);
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    PyObject* previous_;
};

}  // namespace pybridge
