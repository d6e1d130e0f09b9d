// Calling into the interpreter: interned names, keyword calls in a fixed
// order, and global-name lookup with the interpreter's own semantics.
#pragma once

#include <initializer_list>
#include <utility>

#include "pybridge/errors.hpp"

namespace pybridge {

// An interned text made on first use and kept for the life of the process.
// Meant for static storage: `static const Name n_text{"text"};`.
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
py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                std::initializer_list<Keyword> keywords = {});

// getattr(object, name)
py::object attr(py::handle object, const Name& name);

// object.name(*args, **keywords), keywords in the order given.
py::object call_method(py::handle object, const Name& name, std::initializer_list<py::handle> args = {},
                       std::initializer_list<Keyword> keywords = {});

// bool(value), by the host's truth rule.
bool truth(py::handle value);

// value[:stop], by the value's own slicing.
py::object head(py::handle value, Py_ssize_t stop);

// Looks `name` up as a module-level function body would: the module
// namespace first, then the builtins; NameError when neither has it.
py::object global(py::handle globals, const Name& name);

// format(value, "") as the interpreter does it.
py::str format_text(py::handle value);

}  // namespace pybridge
