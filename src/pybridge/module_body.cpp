#include "pybridge/module_body.hpp"

#include <cxxabi.h>

#include "pybridge/names.hpp"

namespace pybridge {
namespace {

// The import system's "module still initialising" test; any error reads as no.
bool spec_is_initializing(py::handle spec) {
    if (!spec || spec.is_none()) return false;
    PyObject* value = PyObject_GetAttr(spec.ptr(), n_initializing.ptr());
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    int initializing = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (initializing < 0) PyErr_Clear();
    return initializing > 0;
}

// module.__name__ when it is text, else an empty object; errors cleared.
py::object module_name_of(py::handle module) {
    PyObject* name = PyObject_GetAttr(module.ptr(), n_dunder_name.ptr());
    if (name != nullptr && !PyUnicode_Check(name)) Py_CLEAR(name);
    PyErr_Clear();
    return py::reinterpret_steal<py::object>(name);
}

// The message of a failed `from module import name`; `path` receives the
// module's file name when it has one.
py::object cannot_import_message(py::handle module, py::handle name, py::handle owner, py::object& path) {
    py::object shown =
        owner ? py::reinterpret_borrow<py::object>(owner) : py::object(new_text("<unknown module name>"));
    path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(module.ptr()));
    if (!path || !PyUnicode_Check(path.ptr())) {
        PyErr_Clear();
        path = py::object();
        return steal_or_throw(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
    }
    py::object spec = py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), n_dunder_spec.ptr()));
    PyErr_Clear();
    const char* format = spec_is_initializing(spec) ? "cannot import name %R from partially initialized module %R "
                                                      "(most likely due to a circular import) (%S)"
                                                    : "cannot import name %R from %R (%S)";
    return steal_or_throw(PyUnicode_FromFormat(format, name.ptr(), shown.ptr(), path.ptr()));
}

// The interpreter's ImportError for a name the module lacks: its message,
// the module's name and path, and the name asked for.
[[noreturn]] void raise_cannot_import(py::handle module, py::handle name, py::handle owner) {
    py::object path;
    py::object message = cannot_import_message(module, name, owner, path);
    py::handle none = Py_None;
    py::object error =
        call(PyExc_ImportError, {message}, {{n_name, owner ? owner : none}, {n_path, path ? path : none}});
    check_status(PyObject_SetAttr(error.ptr(), n_name_from.ptr(), name.ptr()));
    raise(PyExc_ImportError, error);
}

// `from module import name` for one name, as the interpreter's IMPORT_FROM.
py::object import_name(py::handle module, py::handle name) {
    PyObject* found = PyObject_GetAttr(module.ptr(), name.ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    py::object owner = module_name_of(module);
    if (owner) {
        // A circular relative import may have left the submodule only in sys.modules.
        py::object full = steal_or_throw(PyUnicode_FromFormat("%U.%U", owner.ptr(), name.ptr()));
        PyObject* submodule = PyImport_GetModule(full.ptr());
        if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw_pending();
    }
    raise_cannot_import(module, name, owner);
}

}  // namespace

ModuleBody::ModuleBody(PyObject* module)
    : module_(module), ns_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module))), state_(make_state()) {
    // As exec() does for a module's code: bodies see these builtins, and
    // later host code run against the namespace finds the key in place.
    if (!dict_get(ns_, n_dunder_builtins)) {
        ns_[n_dunder_builtins.handle()] = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
    }
}

py::object ModuleBody::get(const char* name) const {
    py::object value = dict_get(ns_, new_text(name));
    if (!value) raise(PyExc_KeyError, name);
    return value;
}

void ModuleBody::set_package() {
    py::object name = ns_[n_dunder_name.handle()];
    py::str text(name);
    std::string dotted = text;
    size_t dot = dotted.rfind('.');
    if (dot != std::string::npos) {
        ns_[n_dunder_package.handle()] = new_text(std::string_view(dotted).substr(0, dot));
    }
}

void ModuleBody::set_doc(const char* text) { ns_[n_dunder_doc.handle()] = new_text(text); }

void ModuleBody::future_annotations() {
    ns_[n_dunder_annotations.handle()] = new_dict();
    import_from("__future__", {"annotations"});
}

void ModuleBody::import(const char* name) {
    py::object module = steal_or_throw(PyImport_ImportModuleLevel(name, ns_.ptr(), nullptr, nullptr, 0));
    bind(name, module);
}

void ModuleBody::import_from(const char* module, std::initializer_list<const char*> names, int level) {
    py::tuple fromlist = new_tuple(static_cast<Py_ssize_t>(names.size()));
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, new_text(name).release().ptr());
    py::object source = steal_or_throw(PyImport_ImportModuleLevel(module, ns_.ptr(), nullptr, fromlist.ptr(), level));
    for (py::handle name : fromlist) ns_[name] = import_name(source, name);
}

void ModuleBody::bind(const char* name, py::handle value) {
    py::object key = new_text(name);
    ns_[key] = value;
}

void ModuleBody::annotate(const char* name, const char* text) {
    py::object annotations = get("__annotations__");
    py::object key = new_text(name);
    annotations[key] = new_text(text);
}

py::object ModuleBody::def(const FunctionSpec& spec) {
    py::object function = make_function(spec, ns_, state());
    bind(spec.name, function);
    return function;
}

namespace {

// pybind11 builds its per-interpreter state on first use, and the first
// py::error_already_set destroyed uses it. Built at the recursion limit, that
// fails, and pybind11's error formatting then calls itself until the C stack
// is gone. So it is built here, before anything can throw, and only with
// headroom: without it, RecursionError is left pending and no C++ exception
// is made.
PYBRIDGE_CATCHES_FORCED_UNWIND bool prepare_error_support() noexcept {
    constexpr int kHeadroom = 50;
    int entered = 0;
    while (entered < kHeadroom && Py_EnterRecursiveCall(" while executing a module") == 0) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered < kHeadroom) return false;
    try {
        py::detail::get_internals();
        return true;
    } catch (abi::__forced_unwind&) {
        park_thread();  // nothing may pass a noexcept boundary: see python.hpp
    } catch (...) {
        restore_python_error();
        return false;
    }
}

}  // namespace

PYBRIDGE_CATCHES_FORCED_UNWIND int run_module_body(PyObject* module, void (*body)(ModuleBody&)) noexcept {
    if (!prepare_error_support()) return -1;
    try {
        ModuleBody state(module);
        body(state);
        return 0;
    } catch (abi::__forced_unwind&) {
        park_thread();
    } catch (...) {
        restore_python_error();
        return -1;
    }
}

}  // namespace pybridge
