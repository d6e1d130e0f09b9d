#include "pybridge/module_body.hpp"

namespace pybridge {
namespace {

bool spec_is_initializing(py::handle spec) {
    if (!spec || spec.is_none()) return false;
    PyObject* value = PyObject_GetAttrString(spec.ptr(), "_initializing");
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0) PyErr_Clear();
    return truth > 0;
}

// `from module import name` for one name, as the interpreter's IMPORT_FROM.
py::object import_name(py::handle module, py::handle name) {
    PyObject* found = PyObject_GetAttr(module.ptr(), name.ptr());
    if (found != nullptr) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    // A circular relative import may have left the submodule only in sys.modules.
    PyObject* pkgname = PyObject_GetAttrString(module.ptr(), "__name__");
    if (pkgname != nullptr && !PyUnicode_Check(pkgname)) Py_CLEAR(pkgname);
    PyErr_Clear();
    py::object owner = py::reinterpret_steal<py::object>(pkgname);
    if (owner) {
        py::object full = steal_or_throw(PyUnicode_FromFormat("%U.%U", owner.ptr(), name.ptr()));
        PyObject* submodule = PyImport_GetModule(full.ptr());
        if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
        if (PyErr_Occurred()) throw_pending();
    }
    py::object shown = owner ? owner : py::object(py::str("<unknown module name>"));
    PyObject* path = PyModule_GetFilenameObject(module.ptr());
    py::object pkgpath = py::reinterpret_steal<py::object>(path);
    py::object message;
    if (!pkgpath || !PyUnicode_Check(pkgpath.ptr())) {
        PyErr_Clear();
        pkgpath = py::object();
        message = steal_or_throw(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(), shown.ptr()));
    } else {
        py::object spec = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__spec__"));
        PyErr_Clear();
        const char* fmt = spec_is_initializing(spec) ? "cannot import name %R from partially initialized module %R "
                                                       "(most likely due to a circular import) (%S)"
                                                     : "cannot import name %R from %R (%S)";
        message = steal_or_throw(PyUnicode_FromFormat(fmt, name.ptr(), shown.ptr(), pkgpath.ptr()));
    }
    PyErr_SetImportError(message.ptr(), owner ? owner.ptr() : nullptr, pkgpath ? pkgpath.ptr() : nullptr);
    // The interpreter also records which name was asked for.
    py::error_already_set error;
    PyObject_SetAttrString(error.value().ptr(), "name_from", name.ptr());
    PyErr_Clear();
    throw error;
}

}  // namespace

ModuleBody::ModuleBody(PyObject* module)
    : module_(module), ns_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module))), state_(make_state()) {
    // As exec() does for a module's code: bodies see these builtins, and
    // later host code run against the namespace finds the key in place.
    static const Name n_builtins{"__builtins__"};
    if (!dict_get(ns_, n_builtins)) ns_[n_builtins.handle()] = py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
}

py::object ModuleBody::get(const char* name) const {
    py::object value = dict_get(ns_, py::str(name));
    if (!value) raise(PyExc_KeyError, name);
    return value;
}

void ModuleBody::set_package() {
    py::object name = ns_["__name__"];
    py::str text(name);
    std::string dotted = text;
    size_t dot = dotted.rfind('.');
    if (dot != std::string::npos) ns_["__package__"] = py::str(dotted.substr(0, dot));
}

void ModuleBody::set_doc(const char* text) { ns_["__doc__"] = py::str(text); }

void ModuleBody::future_annotations() {
    ns_["__annotations__"] = py::dict();
    import_from("__future__", {"annotations"});
}

void ModuleBody::import(const char* name) {
    py::object module = steal_or_throw(PyImport_ImportModuleLevel(name, ns_.ptr(), nullptr, nullptr, 0));
    bind(name, module);
}

void ModuleBody::import_from(const char* module, std::initializer_list<const char*> names, int level) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    py::object source = steal_or_throw(PyImport_ImportModuleLevel(module, ns_.ptr(), nullptr, fromlist.ptr(), level));
    for (py::handle name : fromlist) ns_[name] = import_name(source, name);
}

void ModuleBody::bind(const char* name, py::handle value) { ns_[name] = value; }

void ModuleBody::annotate(const char* name, const char* text) {
    py::object annotations = get("__annotations__");
    annotations[py::str(name)] = py::str(text);
}

py::object ModuleBody::def(const FunctionSpec& spec) {
    py::object function = make_function(spec, ns_, state());
    bind(spec.name, function);
    return function;
}

int run_module_body(PyObject* module, void (*body)(ModuleBody&)) noexcept {
    try {
        ModuleBody state(module);
        body(state);
        return 0;
    } catch (...) {
        restore_python_error();
        return -1;
    }
}

}  // namespace pybridge
