// Numbers that native code may compare in place of the interpreter.
//
// Exact ints of magnitude at most 2**53 convert to double exactly, so
// comparing the doubles (or the long longs) compares the values as the
// interpreter does. Subclasses never pass: their comparisons may be host code.
#pragma once

#include "pybridge/errors.hpp"

namespace plyfold {

constexpr long long kExactIntLimit = 1LL << 53;

// An exact int within the limit, as a long long.
inline bool exact_whole_number(PyObject* value, long long& out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (whole == -1 && PyErr_Occurred()) pybridge::throw_pending();
    if (overflow != 0 || whole > kExactIntLimit || whole < -kExactIntLimit) return false;
    out = whole;
    return true;
}

// An exact float (NaN included), or an exact int within the limit, as a double.
inline bool exact_real_number(PyObject* value, double& out) {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    long long whole = 0;
    if (!exact_whole_number(value, whole)) return false;
    out = static_cast<double>(whole);
    return true;
}

}  // namespace plyfold
