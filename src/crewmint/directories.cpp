// Agent directories: built-in and custom folders, the override rule.
#include <cerrno>

#include "crewmint/crewmint.hpp"
#include "crewmint/names.hpp"

namespace crewmint {
namespace {

using pybridge::truth;

namespace py = pybind11;
using pybridge::Args;
using pybridge::new_list;
using pybridge::steal_or_throw;

// `parsers or _DEFAULT_PARSERS`: an empty list falls back to the defaults too.
py::object active_parsers(const Args& args, py::handle parsers) {
    // `None` and an empty list both select `_DEFAULT_PARSERS`, which is read from the namespace at
    // call time.
    if (truth(parsers)) return py::reinterpret_borrow<py::object>(parsers);
    return args.global(n_default_parsers);
}

// `sorted(dir_path.iterdir())`: the whole listing happens before any entry is used.
py::object sorted_entries(const Args& args, py::handle dir_path) {
    // sorted() consumes the whole iterdir() generator, so entries come in Path order. A missing
    // directory raises here, to the caller.
    py::object listing = pybridge::call_method(dir_path, n_iterdir);
    return pybridge::call(args.global(n_sorted), {listing});
}

// The first parser whose can_parse accepts the entry, or an empty object.
// Errors of can_parse are not the entry's fault and go to the caller.
py::object first_accepting(py::handle parsers, py::handle file_path) {
    // The parser itself is returned, so the caller calls parse on the same object that accepted
    // the entry.
    for (const py::object& parser : pybridge::iterate(parsers)) {
        if (truth(pybridge::call_method(parser, n_can_parse, {file_path}))) return parser;
    }
    return {};
}

// pathlib on 3.12 turns an ELOOP from strict resolution into a bare
// RuntimeError raised while handling that OSError; recognise it by that.
bool is_link_loop(py::handle error) {
    // The error must be exactly RuntimeError, not a subclass, and its context must be an OSError
    // or subclass. Example: resolving a symlink that points to itself gives a RuntimeError whose
    // context has errno ELOOP, so the result is true.
    if (!Py_IS_TYPE(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))) return false;
    py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(error.ptr()));
    if (!context || !PyObject_TypeCheck(context.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        return false;
    }
    // Anything odd about the context, failures to read it included, leaves
    // the original error to pass.
    bool loop = false;
    pybridge::capture_ordinary([&] {
        py::object code = pybridge::attr(context, n_errno);
        if (!PyLong_Check(code.ptr())) return;
        long number = PyLong_AsLong(code.ptr());
        // An errno too large for a C long raises here, and the capture turns that into "not a
        // loop".
        if (number == -1 && PyErr_Occurred()) pybridge::throw_pending();
        loop = number == ELOOP;
    });
    return loop;
}

// --- load_agents_from_dir ----------------------------------------------------

py::object load_agents_from_dir(const Args& args) {
    // Each sorted entry goes to the first accepting parser. Enabled definitions become
    // LoadedAgent(definition, client), and disabled ones are dropped. Entries no parser accepts
    // are skipped.
    auto [directory, client, parsers] = args.take<3>();
    py::object active = active_parsers(args, parsers);
    py::object dir_path = pybridge::call(args.global(n_path), {directory});
    py::list agents = new_list();
    for (py::handle file_path : pybridge::iterate(sorted_entries(args, dir_path))) {
        py::object parser = first_accepting(active, file_path);
        if (!parser) continue;
        // A bad built-in file is left out quietly; the others still load.
        pybridge::capture_ordinary([&, client = client] {
            py::object definition = pybridge::call_method(parser, n_parse, {file_path});
            if (truth(pybridge::attr(definition, n_enabled))) {
                py::object agent = pybridge::call(args.global(n_loaded_agent), {definition, client});
                pybridge::check_status(PyList_Append(agents.ptr(), agent.ptr()));
            }
        });
    }
    return agents;
}

// --- _is_safe_path -----------------------------------------------------------

py::object is_safe_path(const Args& args) {
    // Strict resolution fails for a missing file or a link loop; either counts as unsafe, and
    // other errors are re-raised. Otherwise the result is true only for the base itself or a path
    // under the base plus "/". Example: base "/a/agents" rejects "/a/agents-extra/x.md", since
    // "/a/agents/" is not its prefix.
    auto [file_path, base_dir] = args.take<2>();
    py::object resolved;
    py::object error = pybridge::capture_ordinary([&, file_path = file_path] {
        resolved = pybridge::call_method(file_path, n_resolve, {}, {{n_strict, Py_True}});
    });
    if (error) {
        if (pybridge::matches(error, PyExc_OSError) || is_link_loop(error)) return py::bool_(false);
        pybridge::reraise(error);
    }
    py::object equal = steal_or_throw(PyObject_RichCompare(resolved.ptr(), base_dir.ptr(), Py_EQ));
    if (truth(equal)) return py::bool_(true);
    py::object resolved_text = steal_or_throw(PyObject_Str(resolved.ptr()));
    py::object base_text = steal_or_throw(PyObject_Str(base_dir.ptr()));
    py::object prefix = steal_or_throw(PyNumber_Add(base_text.ptr(), n_slash.ptr()));
    return py::bool_(truth(pybridge::call_method(resolved_text, n_startswith, {prefix})));
}

// --- load_custom_agents ------------------------------------------------------

// logger.warning(message, *args), the arguments filled in by logging itself.
void log_warning(const Args& args, std::initializer_list<py::handle> message_and_args) {
    // The message and its arguments are passed separately, so logging formats them only if the
    // record is emitted.
    pybridge::call(pybridge::attr(args.global(n_logger), n_warning), message_and_args);
}

// Returns AgentDefinition records, disabled ones included; load_all_agents filters them. A false
// directory gives [] without a warning. A path that is not a directory gives a warning and [].
py::object load_custom_agents(const Args& args) {
    auto [custom_agents_dir, parsers] = args.take<2>();
    if (!truth(custom_agents_dir)) return new_list();
    py::object dir_path = pybridge::call(args.global(n_path), {custom_agents_dir});
    if (!truth(pybridge::call_method(dir_path, n_is_dir))) {
        log_warning(args, {n_msg_missing_dir.handle(), custom_agents_dir});
        return new_list();
    }
    // The base is resolved strictly once, so each entry is compared against its real location.
    py::object resolved_base = pybridge::call_method(dir_path, n_resolve, {}, {{n_strict, Py_True}});
    py::object active = active_parsers(args, parsers);
    py::list definitions = new_list();
    for (py::handle file_path : pybridge::iterate(sorted_entries(args, dir_path))) {
        // The safety check comes before parser selection, so even an entry no parser accepts is
        // logged when it escapes the base. `_is_safe_path` is looked up at call time.
        if (!truth(pybridge::call(args.global(n_is_safe_path), {file_path, resolved_base}))) {
            log_warning(args, {n_msg_outside.handle(), file_path});
            continue;
        }
        py::object parser = first_accepting(active, file_path);
        if (!parser) continue;
        // A failing parse does not stop the scan. Its error becomes the second argument of the
        // warning.
        py::object error = pybridge::capture_ordinary([&] {
            py::object definition = pybridge::call_method(parser, n_parse, {file_path});
            pybridge::check_status(PyList_Append(definitions.ptr(), definition.ptr()));
        });
        if (error) {
            // Logged while the error is being handled, as an except block would.
            pybridge::HandlingScope scope(error);
            log_warning(args, {n_msg_invalid.handle(), file_path, error});
        }
    }
    return definitions;
}

// --- load_all_agents ---------------------------------------------------------

// The "agents" folder beside the folder that holds the module's package folder.
py::object default_builtin_dir(const Args& args) {
    // `Path(__file__).resolve()`, two parents up, joined with "agents". Example:
    // "/site/pkg/crewmint.so" gives "/site/agents".
    py::object module_path = pybridge::call(args.global(n_path), {args.global(n_dunder_file)});
    py::object resolved = pybridge::call_method(module_path, n_resolve);
    py::object grandparent = pybridge::attr(pybridge::attr(resolved, n_parent), n_parent);
    py::object joined = steal_or_throw(PyNumber_TrueDivide(grandparent.ptr(), n_agents.ptr()));
    return steal_or_throw(PyObject_Str(joined.ptr()));
}

// Built-ins are keyed by name, so a later sorted file with the same name replaces an earlier one.
// Custom definitions then replace built-ins of the same name and keep the built-in's position in
// the dict. New names are appended, and the result is the values in that order.
py::object load_all_agents(const Args& args) {
    auto [config, client, builtin_agents_dir] = args.take<3>();
    py::object builtin_dir = builtin_agents_dir.is_none() ? default_builtin_dir(args)
                                                          : py::reinterpret_borrow<py::object>(builtin_agents_dir);

    py::object builtin = pybridge::call(args.global(n_load_agents_from_dir), {builtin_dir, client});
    py::dict agents_by_name = pybridge::new_dict();
    for (py::handle agent : pybridge::iterate(builtin)) {
        py::object name = pybridge::attr(agent, n_name);
        pybridge::check_status(PyDict_SetItem(agents_by_name.ptr(), name.ptr(), agent.ptr()));
    }

    py::object custom_dir = pybridge::attr(config, n_custom_agents_dir);
    // Only the directory is passed, so custom files use the default parsers.
    py::object custom_defs = pybridge::call(args.global(n_load_custom_agents), {custom_dir});
    for (py::handle defn : pybridge::iterate(custom_defs)) {
        // A disabled custom definition is skipped without touching a built-in of the same name,
        // which stays loaded.
        if (!truth(pybridge::attr(defn, n_enabled))) continue;
        py::object name = pybridge::attr(defn, n_name);
        int present = PyDict_Contains(agents_by_name.ptr(), name.ptr());
        pybridge::check_status(present);
        if (present) {
            pybridge::call(pybridge::attr(args.global(n_logger), n_info),
                           {n_msg_override.handle(), pybridge::attr(defn, n_name)});
        }
        py::object agent = pybridge::call(args.global(n_loaded_agent), {defn, client});
        py::object key = pybridge::attr(defn, n_name);
        pybridge::check_status(PyDict_SetItem(agents_by_name.ptr(), key.ptr(), agent.ptr()));
    }
    // PyDict_Values returns a new list, not a view.
    return steal_or_throw(PyDict_Values(agents_by_name.ptr()));
}

// --- help texts --------------------------------------------------------------

constexpr const char* kLoadAgentsFromDirDoc =
    "\n"
    "    Load all agent definitions from a directory.\n"
    "\n"
    "    - Scans for .yaml, .yml, .md files\n"
    "    - Skips disabled agents\n"
    "    - Returns list of LoadedAgent instances ready to run\n"
    "    ";

constexpr const char* kIsSafePathDoc = "Return True if *file_path* resolves inside *base_dir* (no symlink escape).";

constexpr const char* kLoadCustomAgentsDoc =
    "\n"
    "    Load project-specific agent definitions from *custom_agents_dir*.\n"
    "\n"
    "    - If *custom_agents_dir* is empty or None \xe2\x86\x92 return []\n"
    "    - If directory does not exist \xe2\x86\x92 log warning, return []\n"
    "    - Scan for *.yaml, *.yml, *.md files\n"
    "    - Parse each using the standard parsers\n"
    "    - Skip files that fail validation (log warning, continue)\n"
    "    - Reject paths that resolve outside *custom_agents_dir* (symlink escape)\n"
    "    - Return list of AgentDefinition objects\n"
    "    ";

constexpr const char* kLoadAllAgentsDoc =
    "\n"
    "    Load built-in agents + custom agents, with custom overriding built-ins by name.\n"
    "\n"
    "    1. Load built-in agents from *builtin_agents_dir* (or default ``agents/`` dir).\n"
    "    2. Load custom agents from ``config.custom_agents_dir``.\n"
    "    3. Custom agents with the same name as a built-in replace the built-in (logged at INFO).\n"
    "    4. Disabled agents (``enabled: false``) are excluded.\n"
    "    ";

}  // namespace

// load_all_agents finds the other three through the namespace at each call, so binding order here
// does not matter to it.
void bind_directories(ModuleBody& body) {
    using pybridge::Param;
    body.def({"load_agents_from_dir",
              kLoadAgentsFromDirDoc,
              {Param{"directory", "str | Path"}, Param{"client", "'AIClient'"},
               Param{"parsers", "list[AgentDefinitionParser] | None", py::none()}},
              "list[LoadedAgent]",
              load_agents_from_dir});
    body.def({"_is_safe_path",
              kIsSafePathDoc,
              {Param{"file_path", "Path"}, Param{"base_dir", "Path"}},
              "bool",
              is_safe_path});
    body.def({"load_custom_agents",
              kLoadCustomAgentsDoc,
              {Param{"custom_agents_dir", "str"}, Param{"parsers", "list[AgentDefinitionParser] | None", py::none()}},
              "list[AgentDefinition]",
              load_custom_agents});
    body.def({"load_all_agents",
              kLoadAllAgentsDoc,
              {Param{"config", "'AIConfig'"}, Param{"client", "'AIClient'"},
               Param{"builtin_agents_dir", "str | None", py::none()}},
              "list[LoadedAgent]",
              load_all_agents});
}

}  // namespace crewmint
