// The synthesis prompt layout and the synthesis reply parser.
#include "plyfold/names.hpp"
#include "plyfold/plyfold.hpp"

namespace plyfold {
namespace {

using pybridge::Args;
using pybridge::attr;
using pybridge::call;
using pybridge::format_text;
using pybridge::steal_or_throw;

// The model reads these values inside double-quoted strings: backslashes
// first, so the ones added for quotes and line feeds stay single.
py::object escape(py::handle text) {
    py::object method = attr(text, n_replace);
    py::object result = call(method, {n_backslash.handle(), n_backslash_escaped.handle()});
    result = call(attr(result, n_replace), {n_quote.handle(), n_quote_escaped.handle()});
    return call(attr(result, n_replace), {n_line_feed.handle(), n_line_feed_escaped.handle()});
}

class Prompt {
public:
    void add(const char* text) { add(new_text(text)); }
    void add(py::handle piece) { check(PyList_Append(pieces_.ptr(), piece.ptr())); }
    void add_value(py::handle value) { add(format_text(value)); }
    py::object text() const { return steal_or_throw(PyUnicode_Join(n_empty.ptr(), pieces_.ptr())); }

private:
    static void check(int status) { pybridge::check_status(status); }
    py::list pieces_ = new_list();
};

// One finding of a group, as a line of its `findings` array.
void add_finding(Prompt& prompt, py::handle finding) {
    py::object issue_escaped = escape(attr(finding, n_issue));
    py::object suggestion_escaped = escape(attr(finding, n_suggestion));
    prompt.add("    { agent = \"");
    prompt.add_value(attr(finding, n_agent_name));
    prompt.add("\", issue = \"");
    prompt.add_value(issue_escaped);
    prompt.add("\", severity = \"");
    prompt.add_value(attr(finding, n_severity));
    prompt.add("\", suggestion = \"");
    prompt.add_value(suggestion_escaped);
    prompt.add("\" }\n");
}

// One contradiction group: its location, then each of its findings.
void add_group(Prompt& prompt, py::handle group) {
    prompt.add("{\n");
    prompt.add("  file = \"");
    prompt.add_value(attr(first_finding(group), n_file_path));
    prompt.add("\"\n");
    prompt.add("  line = ");
    prompt.add_value(attr(first_finding(group), n_line_number));
    prompt.add("\n");
    prompt.add("  findings = [\n");
    for (py::handle finding : pybridge::iterate(group)) add_finding(prompt, finding);
    prompt.add("  ]\n");
    prompt.add("}\n");
}

py::object build_synthesis_prompt(const Args& args) {
    auto [groups] = args.take<1>();
    Prompt prompt;
    prompt.add("[[\n");
    for (py::handle group : pybridge::iterate(groups)) add_group(prompt, group);
    prompt.add("]");
    return prompt.text();
}

py::object parse_synthesis_response(const Args& args) {
    auto [raw] = args.take<1>();
    py::object clean = clean_reply(raw, args.globals());
    py::object data;
    py::object error =
        pybridge::capture(PyExc_BaseException, [&] { data = call(attr(args.global(n_json), n_loads), {clean}); });
    if (error) {
        {
            // The handler's own lookups already run with the error being handled.
            pybridge::HandlingScope scope(error);
            py::object decode_error = attr(args.global(n_json), n_json_decode_error);
            // A reply nested past the recursion limit, or holding an integer too
            // long to convert (a plain ValueError), cannot be used either; it must
            // not end the whole consolidation.
            if (pybridge::matches(error, decode_error) || pybridge::matches(error, PyExc_ValueError) ||
                pybridge::matches(error, PyExc_RecursionError)) {
                call(attr(args.global(n_log), n_exception),
                     {new_text("_parse_synthesis_response: JSON decode failed")});
                return new_list();
            }
        }
        pybridge::reraise(error);
    }
    int is_list = PyObject_IsInstance(data.ptr(), reinterpret_cast<PyObject*>(&PyList_Type));
    pybridge::check_status(is_list);
    if (!is_list) {
        // Held: reading its name may run a metaclass's code, which can give
        // `data` another class and drop the last reference to this one.
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr())));
        py::object message =
            steal_or_throw(PyUnicode_Concat(new_text("_parse_synthesis_response: expected list, got ").ptr(),
                                            format_text(attr(type, n_dunder_name)).ptr()));
        call(attr(args.global(n_log), n_error), {message});
        return new_list();
    }
    return data;
}

}  // namespace

void bind_synthesis_prompt(ModuleBody& body) {
    body.def({"_build_synthesis_prompt",
              "Build TOML-encoded batch prompt for LLM synthesis of contradiction groups.",
              {{"groups", "list[list[AIReview]]"}},
              "str",
              build_synthesis_prompt});
    body.def({"_parse_synthesis_response",
              "Parse LLM JSON response into list of synthesised findings.\n"
              "\n"
              "    Handles markdown code fences and trailing commas. Returns [] on parse failure.\n"
              "    ",
              {{"raw", "str"}},
              "list[dict]",
              parse_synthesis_response});
}

}  // namespace plyfold
