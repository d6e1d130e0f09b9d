// Error propagation between C++ and the interpreter.
//
// One idiom throughout: a Python error travels through C++ as a thrown
// py::error_already_set, never as a pending error beside a return value.
// - A C API call that fails is checked at once: steal_or_throw() for a new
//   reference, check_status() for a status code, dict_get() for a dictionary
//   lookup (PyDict_GetItemWithError, never PyDict_GetItemString, which hides
//   errors), throw_pending() for anything else. pybind11's throwing wrappers
//   (py::list::append, obj.attr("name")) follow the same idiom; its
//   constructors of new objects do not, and objects.hpp stands in for them.
// - An error is caught only with capture(), and handled after it.
// - A new error is raised with raise() or raise_format(), never with
//   PyErr_Format() followed by a throw.
// - At the boundary back into the interpreter, restore_python_error() turns
//   the exception into the pending Python error again. Slot functions that
//   the interpreter calls directly and that own no C++ code that throws may
//   set the error and return -1 or null themselves.
#pragma once

#include "pybridge/python.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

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

// Whether the exception (an instance) is of `kind`, as an except clause tests it.
inline bool matches(py::handle exception, py::handle kind) {
    return PyErr_GivenExceptionMatches(exception.ptr(), kind.ptr()) != 0;
}

// Runs `work` and returns the Python exception of `kind` that it raised, or
// an empty object when it raised none; anything else propagates. The
// exception is taken in whichever C++ form it travels: py::error_already_set,
// or another C++ exception thrown while a Python error is pending (a
// library's report of a failed allocation, whose cause is the pending
// MemoryError; std::bad_alloc counts as MemoryError).
//
// Every handler of the modules is this one: it only takes the exception,
// and whatever the handling needs (logging, a clean-up, raising it again with
// reraise()) runs after it. No host code may run while a caught C++
// exception is alive: a daemon thread that the interpreter ends at exit
// inside host code would destroy it without a thread state, and destroying
// py::error_already_set takes the GIL.
template <typename Work>
py::object capture(PyObject* kind, Work&& work);

// capture() of the errors an `except Exception` clause catches; interrupt
// and exit requests pass.
template <typename Work>
py::object capture_ordinary(Work&& work) {
    return capture(PyExc_Exception, std::forward<Work>(work));
}

// Raises `exception` again, as a bare `raise` does: its traceback, cause and
// context stay as they are.
[[noreturn]] void reraise(py::handle exception);

// The handlers of capture(), called inside them: the exception of `kind`
// caught, or the one in flight thrown again.
py::object captured(PyObject* kind, py::error_already_set& error);
py::object captured_pending(PyObject* kind, bool out_of_memory);

template <typename Work>
py::object capture(PyObject* kind, Work&& work) {
    // Inline, so that the work is called directly: it stands in the plain
    // search's innermost loop.
    try {
        std::forward<Work>(work)();
        return {};
    } catch (py::error_already_set& error) {
        return captured(kind, error);
    } catch (const std::bad_alloc&) {
        return captured_pending(kind, true);
    } catch (const std::exception&) {
        return captured_pending(kind, false);
    }
}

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
