#include "pybridge/errors.hpp"

#include <cstdarg>
#include <new>

namespace pybridge {

void throw_pending() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw py::error_already_set();
}

py::object captured(PyObject* kind, py::error_already_set& error) {
    if (!error.matches(kind)) throw;
    return py::reinterpret_borrow<py::object>(error.value());
}

py::object captured_pending(PyObject* kind, bool out_of_memory) {
    if (out_of_memory && !PyErr_Occurred()) PyErr_NoMemory();
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(kind)) throw;
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

void reraise(py::handle exception) {
    PyErr_SetRaisedException(exception.inc_ref().ptr());
    throw py::error_already_set();
}

// A C++ exception thrown while a Python error is pending (a library's report
// of a failed allocation) passes the pending error on: it is the cause.
void restore_python_error() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        if (!PyErr_Occurred()) error.set_error();
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception& error) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// The handled exception lives in one level per running frame or generator;
// sys.exc_info() reads the innermost level that holds one. An `except` block
// sets and restores only the innermost level, so this does the same: the
// C API pair (PyErr_Get/SetHandledException) reads the top-most one of any
// level and would leave an outer exception in a generator's own level.
static_assert(PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000,
              "HandlingScope reads the thread's exception stack of CPython 3.12");

HandlingScope::HandlingScope(py::handle exception) {
    _PyErr_StackItem* level = PyThreadState_Get()->exc_info;
    previous_ = level->exc_value;  // the reference moves to this scope
    level->exc_value = Py_NewRef(exception.ptr());
}

HandlingScope::~HandlingScope() {
    PyThreadState* thread = _PyThreadState_UncheckedGet();
    if (thread == nullptr) return;  // ended at exit: what the scope holds stays with the process
    Py_XSETREF(thread->exc_info->exc_value, previous_);
}

}  // namespace pybridge
