// The interpreter's C API as the modules compile against it: every source
// includes this before pybind11 (errors.hpp does), so that every reference
// the modules and pybind11 release goes through release() below.
//
// Why: at exit, CPython 3.12 ends a daemon thread that waits to take the GIL
// back with pthread_exit(), a forced unwind. When that thread was inside a
// module call (waiting in the host's model client, a strategy, a logging
// handler...), the unwind runs the destructors of every C++ frame of ours on
// its stack with no thread state, while the main thread finalises the
// interpreter. A reference released then would race with the finalisation or
// free an object with no interpreter behind it. So a thread without a thread
// state releases nothing: what its frames hold is left to the dying process,
// as the interpreter leaves a daemon thread's Python frames.
//
// The other half is in the boundaries (function.cpp, module_body.cpp): a
// forced unwind is never swallowed, and no host code runs while a caught C++
// exception is alive (errors.hpp).
#pragma once

#ifdef PYBIND11_VERSION_MAJOR
#error "pybridge/python.hpp must be included before any pybind11 header"
#endif

#include <Python.h>

// pybind11's debug builds check that the GIL is held at every reference
// count change and throw, which in a destructor ends such a thread with
// std::terminate; release() below makes the test that matters itself.
#define PYBIND11_NO_ASSERT_GIL_HELD_INCREF_DECREF

static_assert(PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000,
              "releasing references reads the thread state as CPython 3.12 exposes it");

namespace pybridge {

// True while this thread has an interpreter thread state attached (holds the
// GIL). Only a thread that the interpreter is ending at exit, unwinding
// through our frames, runs our code without one.
inline bool attached() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

// !attached(), cheaper on the common path: the interpreter ends threads only
// once its finalisation has begun, and that is a plain load, where attached()
// reads a thread-local of the interpreter's.
inline bool detached() noexcept { return _Py_IsFinalizing() && !attached(); }

// The last reference's release: deallocation, which may run host code (a
// finaliser, a weak reference callback) and so may itself be where the thread
// is ended. Out of line: it is the rare path.
void release_last(PyObject* object) noexcept;

[[gnu::always_inline]] inline void release(PyObject* object) noexcept {
    // Immortal objects (None, interned names, small ints) first: the most
    // common release needs no look at the thread.
    if (_Py_IsImmortal(object) || detached()) return;
    if (Py_REFCNT(object) == 1) {
        release_last(object);
    } else {
        (Py_DECREF)(object);
    }
}

inline void release_nullable(PyObject* object) noexcept {
    if (object != nullptr) release(object);
}

// Marks a function that catches abi::__forced_unwind. The unwind carries no
// exception object, so the handler's reference binds to null, which UBSan
// would report; such a handler only rethrows or parks. Not inlined: the check
// is made after inlining, in the caller's name.
#define PYBRIDGE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))

// Blocks the calling thread for good. For a thread that the interpreter ended
// where no exception may pass (a destructor, a noexcept boundary): it must not
// return into code that expects the interpreter, and the process is exiting.
[[noreturn]] void park_thread() noexcept;

}  // namespace pybridge

// The C API's own release macros, as every later header and source sees them.
#undef Py_DECREF
#define Py_DECREF(op) ::pybridge::release(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::pybridge::release_nullable(_PyObject_CAST(op))
