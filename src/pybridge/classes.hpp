// Class building as a `class` statement does it: the metaclass's namespace,
// __module__ and __qualname__, the help text, annotated fields, attributes,
// methods and read-only properties, in the order they are added.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pybridge/module_body.hpp"

namespace pybridge {

class ClassBuilder {
public:
    ClassBuilder(const ModuleBody& body, const char* name);

    ClassBuilder& doc(const char* text);
    // An annotated field, as `name: annotation` or `name: annotation = value`.
    ClassBuilder& field(const char* name, const char* annotation, py::handle default_value = {});
    ClassBuilder& attr(const char* name, py::handle value);
    ClassBuilder& method(const FunctionSpec& spec);
    // A read-only property made by the builtin property type from its getter.
    ClassBuilder& property(const FunctionSpec& getter);

    // Runs the metaclass of the first base (or type) and returns the class.
    py::object build(std::initializer_list<py::handle> bases = {});

private:
    py::dict globals_;
    py::object state_;
    std::string name_;
    py::object doc_;
    py::dict annotations_;
    bool has_annotations_ = false;
    std::vector<std::pair<py::object, py::object>> members_;
};

}  // namespace pybridge
