// Error propagation between C++ and the interpreter.
//
// Convention: C++ code that finds a Python exception pending throws
// py::error_already_set (pybind11's wrappers already do). At the boundary back
// into the interpreter the exception is turned into the pending Python error
// again by restore_python_error().
#pragma once

#include <Python.h>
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
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);

// True for errors a Python `except Exception` clause catches; interrupt and
// exit requests (BaseException only) are never ordinary.
inline bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

// Call inside a catch (...) at an interpreter boundary: sets the pending
// Python error for whatever C++ exception is in flight.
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
