// Calling into the interpreter: interned names, keyword calls in a fixed
// order, global-name lookup with the interpreter's own semantics, and
// iteration.
#pragma once

#include <initializer_list>
#include <utility>

#include "pybridge/errors.hpp"
#include "pybridge/objects.hpp"

namespace pybridge {

// An interned text made on first use and kept for the life of the process.
// Meant for static storage, declared once in a name table (plyfold/names.hpp,
// crewmint/names.hpp, pybridge/names.hpp): `inline const Name n_text{"text"};`.
//
// The only Python objects allowed in statics: on CPython 3.12 interned strings
// are immortal (never freed, reference counts untouched) and shared by all
// interpreters that can load these modules, which use the main interpreter's
// allocator. Everything else a module keeps belongs to one copy (State).
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}
    PyObject* ptr() const;
    py::handle handle() const { return ptr(); }
    const char* c_str() const { return text_; }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

using Keyword = std::pair<const Name&, py::handle>;

// callable(*positional, **keywords), the keywords passed in the order given.
// The arguments are lent to the callee, which may run host code: the caller
// keeps each of them alive (a strong reference, not an item of a container
// the host can reach).
py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                std::initializer_list<Keyword> keywords = {});

// getattr(object, name)
py::object attr(py::handle object, const Name& name);

// object.name(*args, **keywords), keywords in the order given.
py::object call_method(py::handle object, const Name& name, std::initializer_list<py::handle> args = {},
                       std::initializer_list<Keyword> keywords = {});

// object.name(), called as the interpreter calls a method, without making a
// bound method first: a clean-up called this way needs no memory to start.
inline py::object call_method_unbound(py::handle object, const Name& name) {
    return steal_or_throw(PyObject_CallMethodNoArgs(object.ptr(), name.ptr()));
}

// bool(value), by the host's truth rule.
bool truth(py::handle value);

// len(value)
Py_ssize_t length(py::handle value);

// value[:stop], by the value's own slicing.
py::object head(py::handle value, Py_ssize_t stop);

// Looks `name` up as a module-level function body would: the module
// namespace first, then the builtins; NameError when neither has it.
py::object global(py::handle globals, const Name& name);

// format(value, "") as the interpreter does it.
py::str format_text(py::handle value);

// dict[key] for an interned key; see dict_get() in errors.hpp.
inline py::object dict_get(py::handle dict, const Name& key) { return dict_get(dict, key.handle()); }

// `for item in iterable` as a C++ range, the one way to iterate a Python
// object here:
//     for (py::handle item : pybridge::iterate(values)) { ... }
// iter() is called when the range is made; an error of the iteration is
// thrown from the loop header. `break` and `return` simply drop the iterator.
// An exact list is walked by index, its size read at every step, which is
// what the list iterator does, without making one.
class Iteration {
public:
    struct End {};

    class Cursor {
    public:
        explicit Cursor(const Iteration& range) : range_(range) { advance(); }
        const py::object& operator*() const { return item_; }
        Cursor& operator++() {
            advance();
            return *this;
        }
        bool operator!=(End) const { return static_cast<bool>(item_); }

    private:
        void advance() {
            item_ = py::object();  // the previous item goes before the next is made
            PyObject* source = range_.source_.ptr();
            if (!range_.by_index_) {
                item_ = py::reinterpret_steal<py::object>(PyIter_Next(source));
                if (!item_ && PyErr_Occurred()) throw_pending();
            } else if (index_ < PyList_GET_SIZE(source)) {
                item_ = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(source, index_++));
            }
        }

        const Iteration& range_;
        Py_ssize_t index_ = 0;
        py::object item_;
    };

    explicit Iteration(py::handle iterable)
        : by_index_(PyList_CheckExact(iterable.ptr())),
          source_(by_index_ ? py::reinterpret_borrow<py::object>(iterable)
                            : steal_or_throw(PyObject_GetIter(iterable.ptr()))) {}

    Cursor begin() const { return Cursor(*this); }
    static End end() { return {}; }

private:
    bool by_index_;
    py::object source_;  // the list itself, or the iterator
};

inline Iteration iterate(py::handle iterable) { return Iteration(iterable); }

}  // namespace pybridge
