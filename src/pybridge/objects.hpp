// New interpreter objects made from C++ values.
//
// pybind11's own constructors of these (py::list(), py::dict(), py::tuple(n),
// py::set(), py::int_(v), py::float_(v)) and what is built on them
// (py::make_tuple, calls through obj(...)) report a failed allocation as a
// plain std::runtime_error, with the interpreter's MemoryError left pending,
// and assert on that pending error in debug builds. These throw the pending
// error as py::error_already_set, as every other failure here does; the
// modules make their objects with these only.
#pragma once

#include <string_view>

#include "pybridge/errors.hpp"

namespace pybridge {

// `result` (a new reference) as a T, or throws the pending error when it is null.
template <typename T>
T steal_as(PyObject* result) {
    if (result == nullptr) throw_pending();
    return py::reinterpret_steal<T>(result);
}

// A list of `size` empty slots (each to be set before the list is used), or an empty list.
inline py::list new_list(Py_ssize_t size = 0) { return steal_as<py::list>(PyList_New(size)); }
inline py::dict new_dict() { return steal_as<py::dict>(PyDict_New()); }
// A tuple of `size` empty slots, each to be set before the tuple is used.
inline py::tuple new_tuple(Py_ssize_t size) { return steal_as<py::tuple>(PyTuple_New(size)); }
inline py::set new_set() { return steal_as<py::set>(PySet_New(nullptr)); }
// Text from UTF-8.
inline py::str new_text(const char* text) { return steal_as<py::str>(PyUnicode_FromString(text)); }
inline py::str new_text(std::string_view text) {
    return steal_as<py::str>(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline py::int_ new_int(long long value) { return steal_as<py::int_>(PyLong_FromLongLong(value)); }
inline py::float_ new_float(double value) { return steal_as<py::float_>(PyFloat_FromDouble(value)); }

}  // namespace pybridge
