// Agent definition record, the YAML and Markdown parsers, and the
// single-file loader.
#include "crewmint/crewmint.hpp"
#include "crewmint/definition_text.hpp"
#include "crewmint/names.hpp"

namespace crewmint {
namespace {

using pybridge::call_method;
using pybridge::truth;

namespace py = pybind11;
using pybridge::Args;
using pybridge::ClassBuilder;
using pybridge::FunctionSpec;
using pybridge::new_dict;
using pybridge::new_list;
using pybridge::new_text;
using pybridge::steal_or_throw;

// Compares `path.suffix` with each candidate using Python `==` and stops at the first match. An
// error from the comparison is raised through check_status. Example: "team/agent.yml" has suffix
// ".yml", so it matches the second candidate of the YAML list, while ".YAML" matches neither.
py::object suffix_in(py::handle path, std::initializer_list<const char*> suffixes) {
    py::object suffix = pybridge::attr(path, n_suffix);
    for (const char* candidate : suffixes) {
        int equal = PyObject_RichCompareBool(suffix.ptr(), new_text(candidate).ptr(), Py_EQ);
        pybridge::check_status(equal);
        if (equal) return py::bool_(true);
    }
    return py::bool_(false);
}

// A false document (empty, null, false, zero, empty collection) counts as an
// empty mapping.
py::object mapping_or_empty(const py::object& decoded) { return truth(decoded) ? decoded : new_dict(); }

// `_dict_to_definition` is looked up in the module namespace at each call, so a host reassignment
// takes effect. The source keyword gets the path formatted as text, which that function uses in
// its error message.
py::object definition_from(const Args& args, py::handle data, py::handle path) {
    return pybridge::call(args.global(n_dict_to_definition), {data}, {{n_source, pybridge::format_text(path)}});
}

// Only the suffix decides; the file is not opened here.
py::object yaml_can_parse(const Args& args) {
    auto [self, path] = args.take<2>();
    return suffix_in(path, {".yaml", ".yml"});
}

// Opens the path with the namespace's `open` and decodes it with load_yaml_document. The file is
// closed on both the failing and the succeeding path. A false document then becomes an empty
// mapping before conversion.
py::object yaml_parse(const Args& args) {
    auto [self, path] = args.take<2>();
    py::object file = pybridge::call(args.global(n_open), {path});
    py::object decoded;
    // BaseException is captured, not only ordinary errors, so an interrupt during the load still
    // reaches the close below.
    py::object error =
        pybridge::capture(PyExc_BaseException, [&, path = path] { decoded = load_yaml_document(args, file, path); });
    if (error) {
        // Closed on the failing path too; a failing close reports the load error as its context.
        {
            pybridge::HandlingScope handling(error);
            pybridge::call_method_unbound(file, n_close);
        }
        pybridge::reraise(error);
    }
    // The file is closed before conversion, so a missing name or other conversion error never
    // leaves it open.
    pybridge::call_method_unbound(file, n_close);
    return definition_from(args, mapping_or_empty(decoded), path);
}

// Only ".md" is accepted, so a Markdown file with another suffix reaches no parser.
py::object markdown_can_parse(const Args& args) {
    auto [self, path] = args.take<2>();
    return suffix_in(path, {".md"});
}

// The pattern's groups: for the module's own pattern on a text, found in
// linear time; otherwise read from the pattern's match(), group 2 only after
// group 1 is decoded, as the parser reads them.
struct Groups {
    // Holds both groups on the linear route. When `match` is set, only `found.front` is filled and
    // group 2 is fetched by body().
    FrontMatter found;
    py::object match;  // set when the host's match() was used

    py::object body() const { return match ? call_method(match, n_group, {pybridge::new_int(2)}) : found.body; }
};

std::optional<Groups> front_matter_of(const Args& args, py::handle text) {
    py::object pattern = args.global(n_frontmatter_re);
    py::object own = py::reinterpret_borrow<py::object>(args.state().get(kFrontMatterPattern));
    if (own && pattern.is(own) && PyUnicode_Check(text.ptr())) {
        std::optional<FrontMatter> found = split_front_matter(text);
        if (!found) return std::nullopt;
        return Groups{std::move(*found), {}};
    }
    py::object match = call_method(pattern, n_match, {text});
    if (match.is_none()) return std::nullopt;
    return Groups{{call_method(match, n_group, {pybridge::new_int(1)}), {}}, match};
}

// The body after the front matter becomes system_prompt only when the front matter has no such key
// and the stripped body is non-empty. Example: front matter "name: x" with body "\n  Hello \n"
// gives system_prompt "Hello". A key present as null keeps None.
py::object markdown_parse(const Args& args) {
    auto [self, path] = args.take<2>();
    py::object text = call_method(path, n_read_text);
    std::optional<Groups> groups = front_matter_of(args, text);
    if (!groups) {
        py::str message = new_text("No YAML front-matter found in ") + pybridge::format_text(path);
        pybridge::raise(PyExc_ValueError, message);
    }
    // The path is passed so a refused document's ValueError names the file. Group 1 is decoded
    // here before group 2 is read at the next line.
    py::object front_matter = mapping_or_empty(load_yaml_document(args, groups->found.front, path));
    py::object prompt = call_method(groups->body(), n_strip);
    int present = PySequence_Contains(front_matter.ptr(), n_system_prompt.ptr());
    pybridge::check_status(present);
    // An explicit system_prompt key wins over the body, whatever its value.
    if (!present && truth(prompt)) {
        pybridge::check_status(PyObject_SetItem(front_matter.ptr(), n_system_prompt.ptr(), prompt.ptr()));
    }
    return definition_from(args, front_matter, path);
}

// The argument is turned into a Path with the namespace's Path. Parsers from `_DEFAULT_PARSERS`
// are tried in list order, and the first whose can_parse is true parses the file. The error
// message shows the argument as given, not the Path.
py::object load_agent_definition(const Args& args) {
    auto [argument] = args.take<1>();
    py::object path = pybridge::call(args.global(n_path), {argument});
    for (py::handle parser : pybridge::iterate(args.global(n_default_parsers))) {
        if (truth(call_method(parser, n_can_parse, {path}))) return call_method(parser, n_parse, {path});
    }
    py::str message = new_text("No parser for agent definition file: ") + pybridge::format_text(argument);
    pybridge::raise(PyExc_ValueError, message);
}

// This is `data.get(key, fallback)`, so data needs only a get method. The fallback is built before
// the call, whether or not it is used.
py::object lookup(py::handle data, const Name& key, py::handle fallback) {
    return steal_or_throw(PyObject_CallMethodObjArgs(data.ptr(), n_get.ptr(), key.ptr(), fallback.ptr(), nullptr));
}

// A false name ("", None, 0) raises ValueError naming the source. display_name defaults to
// name.title(), so "security_reviewer" gives "Security_Reviewer". The lists go through list(), so
// a key present with a null value raises TypeError. enabled is coerced to bool. version goes
// through str(), so a YAML 2 becomes "2".
py::object dict_to_definition(const Args& args) {
    auto [data, source] = args.take<2>();
    py::object name = lookup(data, n_name, new_text(""));
    if (!truth(name)) {
        py::str message =
            new_text("Agent definition missing required 'name' field in ") + pybridge::format_text(source);
        pybridge::raise(PyExc_ValueError, message);
    }
    // The title form is computed even when display_name is present.
    py::object display_name = lookup(data, n_display_name, call_method(name, n_title));
    py::object role = lookup(data, n_role, new_text(""));
    py::object system_prompt = lookup(data, n_system_prompt, new_text(""));
    py::object focus_areas = steal_or_throw(PySequence_List(lookup(data, n_focus_areas, new_list()).ptr()));
    py::object trigger_patterns = steal_or_throw(PySequence_List(lookup(data, n_trigger_patterns, new_list()).ptr()));
    py::object severity_default = lookup(data, n_severity_default, new_text("minor"));
    py::object enabled = py::bool_(truth(lookup(data, n_enabled, py::bool_(true))));
    py::object version = steal_or_throw(PyObject_Str(lookup(data, n_version, new_text("1.0")).ptr()));
    // Every field is passed by keyword to the namespace's AgentDefinition.
    return pybridge::call(args.global(n_agent_definition), {},
                          {{n_name, name},
                           {n_display_name, display_name},
                           {n_role, role},
                           {n_system_prompt, system_prompt},
                           {n_focus_areas, focus_areas},
                           {n_trigger_patterns, trigger_patterns},
                           {n_severity_default, severity_default},
                           {n_enabled, enabled},
                           {n_version, version}});
}

// One signature is shared by the protocol and both parsers; only the body differs.
FunctionSpec can_parse_spec(pybridge::Body body) {
    return {"can_parse", nullptr, {{"self"}, {"path", "Path"}}, "bool", body};
}

FunctionSpec parse_spec(pybridge::Body body) {
    return {"parse", nullptr, {{"self"}, {"path", "Path"}}, "AgentDefinition", body};
}

}  // namespace

// Builds a class with annotated fields, required ones first and defaulted ones after, then
// decorates it with the namespace's dataclass.
void bind_agent_definition(ModuleBody& body) {
    // Each field needs its own field() object: the decorator names it.
    auto list_factory = [&body] {
        return pybridge::call(body.get("field"), {},
                              {{n_default_factory, py::handle(reinterpret_cast<PyObject*>(&PyList_Type))}});
    };
    py::object cls = ClassBuilder(body, "AgentDefinition")
                         .doc("Parsed agent definition from YAML or Markdown front-matter.")
                         .field("name", "str")
                         .field("display_name", "str")
                         .field("role", "str")
                         .field("system_prompt", "str")
                         .field("focus_areas", "list[str]", list_factory())
                         .field("trigger_patterns", "list[str]", list_factory())
                         .field("severity_default", "str", new_text("minor"))
                         .field("enabled", "bool", py::bool_(true))
                         .field("version", "str", new_text("1.0"))
                         .build();
    // The name is bound to the decorated class, not the one that was built.
    body.bind("AgentDefinition", pybridge::call(body.get("dataclass"), {cls}));
}

// `_FRONTMATTER_RE` is bound and remembered before the Markdown parser exists. The list order,
// YAML then Markdown, is the order load_agent_definition tries them.
void bind_parsers(ModuleBody& body) {
    body.bind("AgentDefinitionParser", ClassBuilder(body, "AgentDefinitionParser")
                                           .doc("Protocol for agent definition file parsers.")
                                           .method(can_parse_spec(pybridge::return_none))
                                           .method(parse_spec(pybridge::return_none))
                                           .build({body.get("Protocol")}));
    body.bind("YAMLAgentParser", ClassBuilder(body, "YAMLAgentParser")
                                     .doc("Parse agent definitions from .yaml / .yml files.")
                                     .method(can_parse_spec(yaml_can_parse))
                                     .method(parse_spec(yaml_parse))
                                     .build());
    py::object re = body.get("re");
    // With DOTALL, `.` also matches line feeds, so group 2 runs to the end of the text.
    // split_front_matter reproduces these groups.
    py::object pattern = pybridge::call(py::object(re.attr("compile")),
                                        {new_text("^---\\s*\\n(.*?)\\n---\\s*\\n(.*)"), py::object(re.attr("DOTALL"))});
    body.bind("_FRONTMATTER_RE", pattern);
    // The exact pattern object is kept so front_matter_of can test identity before taking its
    // linear route.
    remember_definition_readers(body, pattern);
    body.bind("MarkdownAgentParser", ClassBuilder(body, "MarkdownAgentParser")
                                         .doc("Parse agent definitions from .md files with YAML front-matter.")
                                         .method(can_parse_spec(markdown_can_parse))
                                         .method(parse_spec(markdown_parse))
                                         .build());
    py::list parsers = new_list();
    parsers.append(pybridge::call(body.get("YAMLAgentParser"), {}));
    parsers.append(pybridge::call(body.get("MarkdownAgentParser"), {}));
    body.bind("_DEFAULT_PARSERS", parsers);
    body.annotate("_DEFAULT_PARSERS", "list[AgentDefinitionParser]");
    body.def({"load_agent_definition",
              "\n    Load a single agent definition from a YAML or Markdown file.\n"
              "    Raises ValueError if no parser can handle the file.\n    ",
              {{"path", "str | Path"}},
              "AgentDefinition",
              load_agent_definition});
}

// `source` defaults to "". The function is bound after the parsers but looked up only at call
// time, so the parsers find it.
void bind_dict_to_definition(ModuleBody& body) {
    body.def({"_dict_to_definition",
              nullptr,
              {{"data", "dict"}, {"source", "str", new_text("")}},
              "AgentDefinition",
              dict_to_definition});
}

}  // namespace crewmint
