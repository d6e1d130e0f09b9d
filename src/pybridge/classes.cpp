#include "pybridge/classes.hpp"

namespace pybridge {

ClassBuilder::ClassBuilder(const ModuleBody& body, const char* name)
    : globals_(body.ns()), state_(py::reinterpret_borrow<py::object>(body.state().object())), name_(name) {}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, const char* annotation, py::handle default_value) {
    has_annotations_ = true;
    annotations_[py::str(name)] = py::str(annotation);
    if (default_value) members_.emplace_back(py::str(name), py::reinterpret_borrow<py::object>(default_value));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    members_.emplace_back(py::str(name), py::reinterpret_borrow<py::object>(value));
    return *this;
}

ClassBuilder& ClassBuilder::method(const FunctionSpec& spec) {
    members_.emplace_back(py::str(spec.name), make_function(spec, globals_, State(state_), name_ + "." + spec.name));
    return *this;
}

ClassBuilder& ClassBuilder::property(const FunctionSpec& getter) {
    py::object fget = make_function(getter, globals_, State(state_), name_ + "." + getter.name);
    members_.emplace_back(py::str(getter.name), steal_or_throw(PyObject_CallOneArg(
                                                    reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr())));
    return *this;
}

py::object ClassBuilder::build(std::initializer_list<py::handle> bases) {
    py::tuple base_tuple(bases.size());
    size_t i = 0;
    for (py::handle base : bases) base_tuple[i++] = base;
    py::object metaclass =
        bases.size() == 0
            ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
            : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base_tuple[0].ptr())));
    py::str name(name_);
    py::object ns = metaclass.attr("__prepare__")(name, base_tuple);
    // The order a class body produces: module and qualname first, then the
    // annotation mapping, the help text, and the members as written.
    ns["__module__"] = globals_["__name__"];
    ns["__qualname__"] = name;
    if (has_annotations_) ns["__annotations__"] = annotations_;
    if (doc_) ns["__doc__"] = doc_;
    for (auto& [key, value] : members_) ns[key] = value;
    return metaclass(name, base_tuple, ns);
}

}  // namespace pybridge
