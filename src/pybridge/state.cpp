/*
 * Builds the state object of one module copy: a collector-tracked instance of a heap type made per
 * call to make_state, holding the copy's function type and kStateSlots object slots. State reads
 * and writes those slots through a borrowed handle, while traverse, clear and dealloc let the
 * collector break the cycle formed by function objects that hold the state.
 */
#include "pybridge/state.hpp"

#include <string>

#include "pybridge/function.hpp"

namespace pybridge {
namespace {

struct StateObject {
    PyObject_HEAD
    PyObject* function_type;
    PyObject* slots[kStateSlots];
};

StateObject* as_state(PyObject* self) { return reinterpret_cast<StateObject*>(self); }

int state_traverse(PyObject* self, visitproc visit, void* arg) {
    StateObject* s = as_state(self);
    // An instance of a heap type holds a reference to that type, so it is visited here and
    // released last in dealloc.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->function_type);
    for (PyObject* slot : s->slots) Py_VISIT(slot);
    return 0;
}

int state_clear(PyObject* self) {
    StateObject* s = as_state(self);
    Py_CLEAR(s->function_type);
    for (PyObject*& slot : s->slots) Py_CLEAR(slot);
    return 0;
}

void state_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before clearing, so the collector never visits a half-cleared object.
    PyObject_GC_UnTrack(self);
    state_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot state_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(state_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(state_clear)},
    {0, nullptr},
};

StateObject* checked(py::handle object) {
    if (!object) raise(PyExc_SystemError, "the module's state is gone");
    return as_state(object.ptr());
}

}  // namespace

PyTypeObject* State::function_type() const {
    PyObject* type = checked(object_)->function_type;
    if (type == nullptr) raise(PyExc_SystemError, "the module's state is gone");
    return reinterpret_cast<PyTypeObject*>(type);
}

py::handle State::get(int slot) const {
    // A cleared function's null state reads as an empty slot, where set() raises instead.
    if (!object_) return {};
    return as_state(object_.ptr())->slots[slot];
}

void State::set(int slot, py::handle value) const {
    Py_XSETREF(checked(object_)->slots[slot], Py_XNewRef(value.ptr()));
}

py::object make_state() {
    // Never bound to a name: only the copy's function objects reach it.
    const std::string name = std::string(kOwnerModule) + "._state";
    PyType_Spec spec = {
        name.c_str(),
        sizeof(StateObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        state_slots,
    };
    // A fresh type per call, so no two copies share a type object.
    py::object type = steal_or_throw(PyType_FromSpec(&spec));
    py::object function_type = make_function_type();
    auto* s = PyObject_GC_New(StateObject, reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (s == nullptr) throw_pending();
    s->function_type = function_type.release().ptr();
    // PyObject_GC_New leaves the fields unset; every field must be filled before tracking.
    for (PyObject*& slot : s->slots) slot = nullptr;
    PyObject_GC_Track(s);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(s));
}

}  // namespace pybridge
