/*
 * Collects a class's parts in the order they are added and creates the class in build(), as a
 * class statement would. Fields record an annotation and, when given, a default. Attributes,
 * methods and properties are appended to the member list. Methods get the module's globals, its
 * state and a qualified name. build() gets a namespace from the metaclass's __prepare__, fills it,
 * and calls the metaclass.
 */
#include "pybridge/classes.hpp"

#include "pybridge/names.hpp"

namespace pybridge {

// The state object is kept as a strong reference, so each method made later wraps the same object.
ClassBuilder::ClassBuilder(const ModuleBody& body, const char* name)
    : globals_(body.ns()),
      state_(py::reinterpret_borrow<py::object>(body.state().object())),
      name_(name),
      annotations_(new_dict()) {}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = new_text(text);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, const char* annotation, py::handle default_value) {
    // annotations_ always exists; this flag decides whether __annotations__ is set at all.
    has_annotations_ = true;
    py::object key = new_text(name);
    annotations_[key] = new_text(annotation);
    // A field without a default appears only in the annotations, like `x: int`.
    if (default_value) members_.emplace_back(key, py::reinterpret_borrow<py::object>(default_value));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    members_.emplace_back(new_text(name), py::reinterpret_borrow<py::object>(value));
    return *this;
}

ClassBuilder& ClassBuilder::method(const FunctionSpec& spec) {
    // A builder named "Report" with a method "render" gives the qualified name "Report.render".
    members_.emplace_back(new_text(spec.name), make_function(spec, globals_, State(state_), name_ + "." + spec.name));
    return *this;
}

ClassBuilder& ClassBuilder::property(const FunctionSpec& getter) {
    py::object fget = make_function(getter, globals_, State(state_), name_ + "." + getter.name);
    // property(fget) with no setter, so assigning to the attribute fails.
    members_.emplace_back(new_text(getter.name), steal_or_throw(PyObject_CallOneArg(
                                                     reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr())));
    return *this;
}

py::object ClassBuilder::build(std::initializer_list<py::handle> bases) {
    py::tuple base_tuple = new_tuple(static_cast<Py_ssize_t>(bases.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each base gets a new one.
    for (py::handle base : bases) PyTuple_SET_ITEM(base_tuple.ptr(), i++, base.inc_ref().ptr());
    py::object metaclass =
        bases.size() == 0
            ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
            : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base_tuple[0].ptr())));
    py::str name = new_text(std::string_view(name_));
    py::object ns = call(pybridge::attr(metaclass, n_dunder_prepare), {name, base_tuple});
    // The order a class body produces: module and qualname first, then the
    // annotation mapping, the help text, and the members as written.
    ns[n_dunder_module.handle()] = steal_or_throw(PyObject_GetItem(globals_.ptr(), n_dunder_name.ptr()));
    ns[n_dunder_qualname.handle()] = name;
    if (has_annotations_) ns[n_dunder_annotations.handle()] = annotations_;
    if (doc_) ns[n_dunder_doc.handle()] = doc_;
    // Entries with the same key overwrite earlier ones, so the member added last wins.
    for (auto& [key, value] : members_) ns[key] = value;
    return call(metaclass, {name, base_tuple, ns});
}

}  // namespace pybridge
