/*
 * Implements the helpers that call into the interpreter: interned names made on first use,
 * vectorcalls with keyword names passed as a tuple, attribute and global lookup, truth, length,
 * slicing and formatting. Each C API result is checked at once, and a failure is thrown as the
 * pending Python error, so callers never see a null result or a negative status. global() looks
 * first in the module namespace, then in its __builtins__ (a module, a dict or another mapping),
 * and finally raises NameError.
 */
#include "pybridge/calls.hpp"

#include <vector>

#include "pybridge/names.hpp"

namespace pybridge {

// A failed intern leaves object_ null and throws, so the next call tries again.
PyObject* Name::ptr() const {
    if (object_ == nullptr) {
        object_ = PyUnicode_InternFromString(text_);
        if (object_ == nullptr) throw_pending();
    }
    return object_;
}

py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                std::initializer_list<Keyword> keywords) {
    // Slot 0 stays free so the callee may borrow it (PY_VECTORCALL_ARGUMENTS_OFFSET).
    std::vector<PyObject*> args(1 + positional.size() + keywords.size());
    // Arguments start at index 1, after the reserved slot 0.
    size_t i = 1;
    for (py::handle arg : positional) args[i++] = arg.ptr();
    py::object kwnames;
    if (keywords.size() != 0) {
        kwnames = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t k = 0;
        for (const Keyword& kw : keywords) {
            PyObject* key = kw.first.ptr();
            // PyTuple_SET_ITEM steals a reference, so the tuple needs its own reference to each
            // interned key.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), k++, key);
            // Keyword values follow the positionals in the same order as kwnames; the callee pairs
            // them by position.
            args[i++] = kw.second.ptr();
        }
    }
    // nargs counts only the positionals: two positionals and one keyword give four slots, nargs 2
    // with the offset flag, and a kwnames tuple of length 1.
    size_t nargs = positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), args.data() + 1, nargs, kwnames.ptr()));
}

py::object attr(py::handle object, const Name& name) {
    return steal_or_throw(PyObject_GetAttr(object.ptr(), name.ptr()));
}

py::object call_method(py::handle object, const Name& name, std::initializer_list<py::handle> args,
                       std::initializer_list<Keyword> keywords) {
    return call(attr(object, name), args, keywords);
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    check_status(result);
    return result != 0;
}

Py_ssize_t length(py::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw_pending();
    return size;
}

py::object head(py::handle value, Py_ssize_t stop) {
    py::object end = steal_or_throw(PyLong_FromSsize_t(stop));
    // slice(None, stop, None), so stop 3 means value[:3], and a negative stop is left to the
    // value's own slicing.
    py::object bounds = steal_or_throw(PySlice_New(nullptr, end.ptr(), nullptr));
    return steal_or_throw(PyObject_GetItem(value.ptr(), bounds.ptr()));
}

py::object global(py::handle globals, const Name& name) {
    if (py::object found = dict_get(globals, name)) return found;
    // Function bodies see the builtins of their module, as the interpreter does.
    py::object builtins = dict_get(globals, n_dunder_builtins);
    py::object mapping;
    // With no __builtins__ key, the builtins of the running frame are used.
    if (!builtins) {
        mapping = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    } else if (PyModule_Check(builtins.ptr())) {
        mapping = py::reinterpret_borrow<py::object>(PyModule_GetDict(builtins.ptr()));
    } else {
        mapping = builtins;
    }
    if (PyDict_Check(mapping.ptr())) {
        if (py::object found = dict_get(mapping, name)) return found;
    } else {
        // For a mapping that is not a dict, only KeyError means the name is absent; any other
        // error propagates.
        PyObject* item = PyObject_GetItem(mapping.ptr(), name.ptr());
        if (item != nullptr) return py::reinterpret_steal<py::object>(item);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_pending();
        PyErr_Clear();
    }
    // Like the interpreter, the error carries the missing name (for suggestions).
    py::object message = steal_or_throw(PyUnicode_FromFormat("name '%U' is not defined", name.ptr()));
    // The instance is built first so its name attribute can be set; raise() passes an instance on
    // as it is.
    py::object error = steal_or_throw(PyObject_CallOneArg(PyExc_NameError, message.ptr()));
    check_status(PyObject_SetAttr(error.ptr(), n_name.ptr(), name.ptr()));
    raise(PyExc_NameError, error);
}

py::str format_text(py::handle value) {
    // An exact str comes back as it is; a str subclass goes through format() and comes back as a
    // plain str.
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(steal_or_throw(PyObject_Format(value.ptr(), nullptr)).release());
}

}  // namespace pybridge
