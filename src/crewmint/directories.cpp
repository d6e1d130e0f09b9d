// Agent directories: built-in and custom folders, the override rule.
#include <cerrno>

#include "crewmint/crewmint.hpp"

namespace crewmint {
namespace {

using pybridge::truth;

namespace py = pybind11;
using pybridge::Args;
using pybridge::Name;
using pybridge::steal_or_throw;

const Name n_Path{"Path"};
const Name n_DEFAULT_PARSERS{"_DEFAULT_PARSERS"};
const Name n_LoadedAgent{"LoadedAgent"};
const Name n_logger{"logger"};
const Name n_is_safe_path{"_is_safe_path"};
const Name n_load_agents_from_dir{"load_agents_from_dir"};
const Name n_load_custom_agents{"load_custom_agents"};
const Name n_file{"__file__"};
const Name n_sorted{"sorted"};

const Name n_iterdir{"iterdir"};
const Name n_is_dir{"is_dir"};
const Name n_resolve{"resolve"};
const Name n_strict{"strict"};
const Name n_parent{"parent"};
const Name n_startswith{"startswith"};
const Name n_can_parse{"can_parse"};
const Name n_parse{"parse"};
const Name n_enabled{"enabled"};
const Name n_name{"name"};
const Name n_custom_agents_dir{"custom_agents_dir"};
const Name n_warning{"warning"};
const Name n_info{"info"};
const Name n_errno{"errno"};

const Name n_agents{"agents"};
const Name n_slash{"/"};
const Name n_msg_missing_dir{"Custom agents directory does not exist: %s"};
const Name n_msg_outside{"Skipping path outside custom agents dir: %s"};
const Name n_msg_invalid{"Skipping invalid custom agent %s: %s"};
const Name n_msg_override{"Custom agent '%s' overrides built-in agent"};

// `parsers or _DEFAULT_PARSERS`: an empty list falls back to the defaults too.
py::object active_parsers(const Args& a, py::handle parsers) {
    if (truth(parsers)) return py::reinterpret_borrow<py::object>(parsers);
    return a.global(n_DEFAULT_PARSERS);
}

// `sorted(dir_path.iterdir())`: the whole listing happens before any entry is used.
py::object sorted_entries(const Args& a, py::handle dir_path) {
    py::object listing = pybridge::call_method(dir_path, n_iterdir);
    return pybridge::call(a.global(n_sorted), {listing});
}

// Calls `visit(item)` for each item of `iterable`; stops early when it returns false.
template <class Visit>
void for_each(py::handle iterable, Visit visit) {
    py::object iterator = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (!visit(item)) return;
    }
    if (PyErr_Occurred()) pybridge::throw_pending();
}

// The first parser whose can_parse accepts the entry, or an empty object.
// Errors of can_parse are not the entry's fault and go to the caller.
py::object first_accepting(py::handle parsers, py::handle file_path) {
    py::object chosen;
    for_each(parsers, [&](py::handle parser) {
        if (!truth(pybridge::call_method(parser, n_can_parse, {file_path}))) return true;
        chosen = py::reinterpret_borrow<py::object>(parser);
        return false;
    });
    return chosen;
}

// pathlib on 3.12 turns an ELOOP from strict resolution into a bare
// RuntimeError raised while handling that OSError; recognise it by that.
bool is_link_loop(const py::error_already_set& error) {
    PyObject* value = error.value().ptr();
    if (value == nullptr || !Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))) return false;
    py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(value));
    if (!context || !PyObject_TypeCheck(context.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        return false;
    }
    // Anything odd about the context leaves the original error to pass.
    py::object code = py::reinterpret_steal<py::object>(PyObject_GetAttr(context.ptr(), n_errno.ptr()));
    if (!code || !PyLong_Check(code.ptr())) {
        PyErr_Clear();
        return false;
    }
    long number = PyLong_AsLong(code.ptr());
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return number == ELOOP;
}

// --- load_agents_from_dir ----------------------------------------------------

py::object load_agents_from_dir(const Args& a) {
    py::handle directory = a[0], client = a[1], parsers = a[2];
    py::object active = active_parsers(a, parsers);
    py::object dir_path = pybridge::call(a.global(n_Path), {directory});
    py::list agents;
    for_each(sorted_entries(a, dir_path), [&](py::handle file_path) {
        py::object parser = first_accepting(active, file_path);
        if (!parser) return true;
        try {
            py::object definition = pybridge::call_method(parser, n_parse, {file_path});
            if (truth(pybridge::attr(definition, n_enabled))) {
                py::object agent = pybridge::call(a.global(n_LoadedAgent), {definition, client});
                pybridge::check_status(PyList_Append(agents.ptr(), agent.ptr()));
            }
        } catch (py::error_already_set& error) {
            // A bad built-in file is left out quietly; the others still load.
            if (!pybridge::is_ordinary(error)) throw;
        }
        return true;
    });
    return agents;
}

// --- _is_safe_path -----------------------------------------------------------

py::object is_safe_path(const Args& a) {
    py::handle file_path = a[0], base_dir = a[1];
    py::object resolved;
    try {
        resolved = pybridge::call_method(file_path, n_resolve, {}, {{n_strict, Py_True}});
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_OSError) || is_link_loop(error)) return py::bool_(false);
        throw;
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
void log_warning(const Args& a, std::initializer_list<py::handle> message_and_args) {
    pybridge::call(pybridge::attr(a.global(n_logger), n_warning), message_and_args);
}

py::object load_custom_agents(const Args& a) {
    py::handle custom_agents_dir = a[0], parsers = a[1];
    if (!truth(custom_agents_dir)) return py::list();
    py::object dir_path = pybridge::call(a.global(n_Path), {custom_agents_dir});
    if (!truth(pybridge::call_method(dir_path, n_is_dir))) {
        log_warning(a, {n_msg_missing_dir.handle(), custom_agents_dir});
        return py::list();
    }
    py::object resolved_base = pybridge::call_method(dir_path, n_resolve, {}, {{n_strict, Py_True}});
    py::object active = active_parsers(a, parsers);
    py::list definitions;
    for_each(sorted_entries(a, dir_path), [&](py::handle file_path) {
        if (!truth(pybridge::call(a.global(n_is_safe_path), {file_path, resolved_base}))) {
            log_warning(a, {n_msg_outside.handle(), file_path});
            return true;
        }
        py::object parser = first_accepting(active, file_path);
        if (!parser) return true;
        try {
            py::object definition = pybridge::call_method(parser, n_parse, {file_path});
            pybridge::check_status(PyList_Append(definitions.ptr(), definition.ptr()));
        } catch (py::error_already_set& error) {
            if (!pybridge::is_ordinary(error)) throw;
            // Logged while the error is being handled, as an except block would.
            pybridge::HandlingScope scope(error.value());
            log_warning(a, {n_msg_invalid.handle(), file_path, error.value()});
        }
        return true;
    });
    return definitions;
}

// --- load_all_agents ---------------------------------------------------------

// The "agents" folder beside the folder that holds the module's package folder.
py::object default_builtin_dir(const Args& a) {
    py::object module_path = pybridge::call(a.global(n_Path), {a.global(n_file)});
    py::object resolved = pybridge::call_method(module_path, n_resolve);
    py::object grandparent = pybridge::attr(pybridge::attr(resolved, n_parent), n_parent);
    py::object joined = steal_or_throw(PyNumber_TrueDivide(grandparent.ptr(), n_agents.ptr()));
    return steal_or_throw(PyObject_Str(joined.ptr()));
}

py::object load_all_agents(const Args& a) {
    py::handle config = a[0], client = a[1];
    py::object builtin_agents_dir = py::reinterpret_borrow<py::object>(a[2]);
    if (builtin_agents_dir.is_none()) builtin_agents_dir = default_builtin_dir(a);

    py::object builtin = pybridge::call(a.global(n_load_agents_from_dir), {builtin_agents_dir, client});
    py::dict agents_by_name;
    for_each(builtin, [&](py::handle agent) {
        py::object name = pybridge::attr(agent, n_name);
        pybridge::check_status(PyDict_SetItem(agents_by_name.ptr(), name.ptr(), agent.ptr()));
        return true;
    });

    py::object custom_dir = pybridge::attr(config, n_custom_agents_dir);
    py::object custom_defs = pybridge::call(a.global(n_load_custom_agents), {custom_dir});
    for_each(custom_defs, [&](py::handle defn) {
        if (!truth(pybridge::attr(defn, n_enabled))) return true;
        py::object name = pybridge::attr(defn, n_name);
        int present = PyDict_Contains(agents_by_name.ptr(), name.ptr());
        pybridge::check_status(present);
        if (present) {
            pybridge::call(pybridge::attr(a.global(n_logger), n_info),
                           {n_msg_override.handle(), pybridge::attr(defn, n_name)});
        }
        py::object agent = pybridge::call(a.global(n_LoadedAgent), {defn, client});
        py::object key = pybridge::attr(defn, n_name);
        pybridge::check_status(PyDict_SetItem(agents_by_name.ptr(), key.ptr(), agent.ptr()));
        return true;
    });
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
