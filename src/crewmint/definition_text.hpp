// Reading the text of an agent definition file: the Markdown front matter
// and the YAML document, both bounded in their work by the file's size.
#pragma once

#include <optional>

#include "crewmint/crewmint.hpp"

namespace crewmint {

namespace py = pybind11;
using pybridge::steal_or_throw;

// The two groups of the module's front-matter pattern matched at the start of
// `text` (a str), found in linear time; nothing when the pattern does not match.
struct FrontMatter {
    py::object front;  // group 1
    py::object body;   // group 2
};
std::optional<FrontMatter> split_front_matter(py::handle text);

// yaml.safe_load(stream), refusing with ValueError, naming `path`, a document
// whose aliases expand it far beyond its written size, or whose integers or
// mapping keys would take time quadratic in its size (see yaml_document.cpp).
py::object load_yaml_document(const pybridge::Args& args, py::handle stream, py::handle path);

// At import: the objects whose identity allows the module's own routes above.
void remember_definition_readers(ModuleBody& body, py::handle front_matter_pattern);

}  // namespace crewmint
