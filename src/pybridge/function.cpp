#include "pybridge/function.hpp"

#include <cxxabi.h>

#include <cstddef>

#include "pybridge/names.hpp"

namespace pybridge {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // The fields marked * are null once the collector has cleared the
    // function (function_clear), as a Python function's are; the others stay.
    PyObject* dict;         // * __dict__, also holds __module__
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* doc;          // * any
    PyObject* annotations;  // * dict of stored texts
    PyObject* globals;      // * the defining module's namespace
    PyObject* param_names;  // tuple of interned str, in order
    PyObject* defaults;     // * tuple of the trailing parameters' defaults
    PyObject* weakrefs;     // weak references, as Python functions allow them
    PyObject* state;        // * the defining module copy's state
    Body body;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// --- argument binding, with the interpreter's own TypeError texts ---------

void raise_too_many_positional(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
    Py_ssize_t defcount = PyTuple_GET_SIZE(f->defaults);
    py::object sig;
    bool plural;
    if (defcount != 0) {
        plural = true;
        sig = steal_or_throw(PyUnicode_FromFormat("from %zd to %zd", count - defcount, count));
    } else {
        plural = count != 1;
        sig = steal_or_throw(PyUnicode_FromFormat("%zd", count));
    }
    raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.ptr(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

void raise_missing(FunctionObject* f, PyObject** slots, Py_ssize_t end) {
    py::list names = new_list();
    for (Py_ssize_t i = 0; i < end; ++i) {
        if (slots[i] == nullptr) {
            names.append(steal_or_throw(PyObject_Repr(PyTuple_GET_ITEM(f->param_names, i))));
        }
    }
    Py_ssize_t len = static_cast<Py_ssize_t>(names.size());
    py::object text;
    if (len == 1) {
        text = names[0];
    } else if (len == 2) {
        text = steal_or_throw(PyUnicode_FromFormat("%U and %U", names[0].ptr(), names[1].ptr()));
    } else {
        py::object tail =
            steal_or_throw(PyUnicode_FromFormat(", %U, and %U", names[len - 2].ptr(), names[len - 1].ptr()));
        py::list head = new_list();
        for (Py_ssize_t i = 0; i < len - 2; ++i) head.append(names[i]);
        py::object separator = new_text(", ");
        py::object joined = steal_or_throw(PyUnicode_Join(separator.ptr(), head.ptr()));
        text = steal_or_throw(PyUnicode_Concat(joined.ptr(), tail.ptr()));
    }
    raise_format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, len,
                 len == 1 ? "" : "s", text.ptr());
}

Py_ssize_t keyword_index(FunctionObject* f, PyObject* keyword) {
    Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyTuple_GET_ITEM(f->param_names, j) == keyword) return j;
    }
    for (Py_ssize_t j = 0; j < count; ++j) {
        int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->param_names, j), Py_EQ);
        if (equal < 0) throw_pending();
        if (equal > 0) return j;
    }
    return -1;
}

// Places keyword arguments (`values`, named by `kwnames`) in their slots.
void place_keywords(FunctionObject* f, PyObject* const* values, PyObject* kwnames, PyObject** slots) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t j = keyword_index(f, keyword);
        if (j < 0 || slots[j] != nullptr) {
            // str() of a keyword of a str subclass runs host code, which may
            // rebind __qualname__ while the message is made.
            py::object qualname = py::reinterpret_borrow<py::object>(f->qualname);
            raise_format(
                PyExc_TypeError,
                j < 0 ? "%U() got an unexpected keyword argument '%S'" : "%U() got multiple values for argument '%S'",
                qualname.ptr(), keyword);
        }
        slots[j] = values[k];
    }
}

// Fills the empty slots after the `given` positional ones with the defaults;
// a required parameter left empty is missing.
void fill_defaults(FunctionObject* f, Py_ssize_t given, PyObject** slots) {
    const Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
    const Py_ssize_t required = count - PyTuple_GET_SIZE(f->defaults);
    for (Py_ssize_t i = given; i < required; ++i) {
        if (slots[i] == nullptr) raise_missing(f, slots, required);
    }
    for (Py_ssize_t i = required; i < count; ++i) {
        if (slots[i] == nullptr) slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
}

PYBRIDGE_CATCHES_FORCED_UNWIND PyObject* call_function(FunctionObject* f, PyObject* const* args, size_t nargsf,
                                                       PyObject* kwnames);

// Like the interpreter's own C functions, each call counts against the
// recursion limit: recursion through host code ends in RecursionError, raised
// here before any C++ frame of the body is on the stack.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = call_function(as_function(callable), args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

PYBRIDGE_CATCHES_FORCED_UNWIND PyObject* call_function(FunctionObject* f, PyObject* const* args, size_t nargsf,
                                                       PyObject* kwnames) {
    if (f->state == nullptr) {
        // Cleared by the collector: its namespace and state are gone.
        PyErr_SetString(PyExc_SystemError, "the module's state is gone");
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    constexpr Py_ssize_t inline_slots = 8;
    PyObject* small[inline_slots] = {};
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (count > inline_slots) {
        large.assign(static_cast<size_t>(count), nullptr);
        slots = large.data();
    }
    try {
        const Py_ssize_t positional = given < count ? given : count;
        for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];
        if (kwnames != nullptr) place_keywords(f, args + given, kwnames, slots);
        if (given > count) raise_too_many_positional(f, given);
        fill_defaults(f, given, slots);
        Args call_args(slots, count, f->globals, reinterpret_cast<PyObject*>(f));
        return f->body(call_args).release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread: see python.hpp
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

// --- type slots ------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->param_names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->state);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->state);
    // As for a Python function: a str subclass may hold a cycle, the empty
    // text cannot.
    Py_SETREF(f->name, PyUnicode_New(0, 0));
    Py_SETREF(f->qualname, PyUnicode_New(0, 0));
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->param_names);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* new_or_none(PyObject* value) { return Py_NewRef(value != nullptr ? value : Py_None); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return new_or_none(as_function(self)->doc); }
PyObject* get_globals(PyObject* self, void*) { return new_or_none(as_function(self)->globals); }
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return new_or_none(defaults != nullptr && PyTuple_GET_SIZE(defaults) != 0 ? defaults : nullptr);
}
// No parameter is keyword-only.
PyObject* get_kwdefaults(PyObject*, void*) { return Py_NewRef(Py_None); }
// A cleared function gets a new empty mapping, as a Python function does.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}
int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value == nullptr ? Py_None : value));
    return 0;
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    PyObject* annotations = value == nullptr ? PyDict_New() : Py_NewRef(value);
    if (annotations == nullptr) return -1;
    Py_XSETREF(as_function(self)->annotations, annotations);
    return 0;
}

// inspect.signature() support: an inspect.Signature built from the parameter
// names, defaults and stored annotation texts. The annotation mapping may be
// rebound by host code its lookups run (a key's __eq__), so the one read
// first is held throughout.
PYBRIDGE_CATCHES_FORCED_UNWIND PyObject* get_signature(PyObject* self, void*) {
    try {
        FunctionObject* f = as_function(self);
        py::object annotations = py::reinterpret_borrow<py::object>(f->annotations);
        py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
        py::object inspect = steal_or_throw(PyImport_Import(n_inspect.ptr()));
        py::object parameter = attr(inspect, n_parameter);
        py::object kind = attr(parameter, n_positional_or_keyword);
        py::object empty = attr(parameter, n_empty);
        py::list params = new_list();
        const Py_ssize_t count = PyTuple_GET_SIZE(f->param_names);
        const Py_ssize_t required = defaults ? count - PyTuple_GET_SIZE(defaults.ptr()) : count;
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::handle name = PyTuple_GET_ITEM(f->param_names, i);
            py::handle fallback = i < required ? empty : py::handle(PyTuple_GET_ITEM(defaults.ptr(), i - required));
            py::object annotation = annotations ? dict_get(annotations, name) : py::object();
            params.append(call(parameter, {name, kind},
                               {{n_default, fallback}, {n_annotation, annotation ? annotation : empty}}));
        }
        py::object returns = annotations ? dict_get(annotations, n_return) : py::object();
        return call(attr(inspect, n_signature), {params}, {{n_return_annotation, returns ? returns : empty}})
            .release()
            .ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

// Pickled and copied by reference, as Python functions are: the qualified
// name, which pickle looks up in the module named by __module__.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool is_text(PyObject* name, const char* text) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// A cleared function reads as a cleared Python function does. Its type is
// usually garbage of the same collection, and the collector empties a type's
// dictionary too: the attributes are then found in the table itself.
// __module__ lives in __dict__; when that is gone it reads None, not the
// type's own module name.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    FunctionObject* f = as_function(self);
    if (f->state != nullptr) return PyObject_GenericGetAttr(self, name);
    if (is_text(name, "__module__")) {
        if (f->dict != nullptr) {
            py::object dict = py::reinterpret_borrow<py::object>(f->dict);  // a key's __eq__ may drop it
            PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);
            if (found != nullptr) return Py_NewRef(found);
            if (PyErr_Occurred()) return nullptr;
        }
        return Py_NewRef(Py_None);
    }
    for (const PyGetSetDef* def = function_getset; def->name != nullptr; ++def) {
        if (is_text(name, def->name)) return def->get(self, nullptr);
    }
    return PyObject_GenericGetAttr(self, name);
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

}  // namespace

State Args::state() const { return State(as_function(function_)->state); }

py::object make_function_type() {
    const std::string name = std::string(kOwnerModule) + ".function";
    PyType_Spec spec = {
        name.c_str(),  // copied by the interpreter
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        function_slots,
    };
    return steal_or_throw(PyType_FromSpec(&spec));
}

py::object return_none(const Args&) { return py::none(); }

namespace {

// What a spec's parameters become on the function object.
struct Parameters {
    py::tuple names;  // interned, in order
    py::tuple defaults;
    py::dict annotations;  // stored texts, "return" included
};

Parameters read_parameters(const FunctionSpec& spec) {
    const auto count = static_cast<Py_ssize_t>(spec.params.size());
    Parameters parameters{new_tuple(count), new_tuple(0), new_dict()};
    py::list default_values = new_list();
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Param& param = spec.params[static_cast<size_t>(i)];
        PyObject* name = PyUnicode_InternFromString(param.name);
        if (name == nullptr) throw_pending();
        PyTuple_SET_ITEM(parameters.names.ptr(), i, name);
        if (param.default_value) {
            default_values.append(param.default_value);
        } else if (!default_values.empty()) {
            raise(PyExc_SystemError, "a parameter without default follows one with a default");
        }
        if (param.annotation != nullptr) parameters.annotations[name] = new_text(param.annotation);
    }
    if (spec.returns != nullptr) parameters.annotations[n_return.handle()] = new_text(spec.returns);
    parameters.defaults = steal_as<py::tuple>(PyList_AsTuple(default_values.ptr()));
    return parameters;
}

}  // namespace

py::object make_function(const FunctionSpec& spec, py::handle globals, const State& state,
                         const std::string& qualname) {
    Parameters parameters = read_parameters(spec);
    py::str name = new_text(spec.name);
    py::str qual = qualname.empty() ? new_text(spec.name) : new_text(std::string_view(qualname));
    py::object doc = spec.doc ? py::object(new_text(spec.doc)) : py::object(py::none());

    auto* f = PyObject_GC_New(FunctionObject, state.function_type());
    if (f == nullptr) throw_pending();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->name = name.release().ptr();
    f->qualname = qual.release().ptr();
    f->doc = doc.release().ptr();
    f->annotations = parameters.annotations.release().ptr();
    f->globals = Py_NewRef(globals.ptr());
    f->param_names = parameters.names.release().ptr();
    f->defaults = parameters.defaults.release().ptr();
    f->weakrefs = nullptr;
    f->state = Py_NewRef(state.object().ptr());
    f->body = spec.body;
    py::object function = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(function.ptr());

    // Like a Python function, __module__ is the defining module's __name__.
    py::object module_name = dict_get(globals, n_dunder_name);
    check_status(PyObject_SetAttr(function.ptr(), n_dunder_module.ptr(), module_name ? module_name.ptr() : Py_None));
    return function;
}

}  // namespace pybridge
