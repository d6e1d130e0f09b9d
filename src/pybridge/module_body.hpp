// The import-time steps of a module body, one call per statement, with the
// interpreter's own semantics and error messages.
#pragma once

#include <initializer_list>

#include "pybridge/function.hpp"

namespace pybridge {

class ModuleBody {
public:
    explicit ModuleBody(PyObject* module);

    py::handle module() const { return module_; }
    py::dict ns() const { return ns_; }
    // This copy's state, made with the body: its functions refer to it.
    State state() const { return State(state_); }
    py::object get(const char* name) const;  // ns[name], KeyError if absent

    // `__package__` = everything before the last dot of `__name__` (if any).
    void set_package();
    void set_doc(const char* text);
    // `__annotations__ = {}` then `from __future__ import annotations`.
    void future_annotations();
    // `import name`
    void import(const char* name);
    // `from module import a, b` (level 0) or `from .module import a, b` (level 1).
    void import_from(const char* module, std::initializer_list<const char*> names, int level = 0);

    void bind(const char* name, py::handle value);
    // Enters `name: text` in the module's annotation mapping.
    void annotate(const char* name, const char* text);
    // Makes a module-level function and binds it under its name.
    py::object def(const FunctionSpec& spec);

private:
    py::handle module_;
    py::dict ns_;
    py::object state_;
};

// The module's execution slot: runs `body` and reports failure with the
// body's exception pending, as the import machinery expects.
int run_module_body(PyObject* module, void (*body)(ModuleBody&)) noexcept;

}  // namespace pybridge
