// Module entry and import-time body of plyfold.
#include "plyfold/plyfold.hpp"

// Defined here for pybridge, which declares it; it matches the name given in the module definition
// below.
const char* const pybridge::kOwnerModule = "plyfold";

namespace plyfold {
namespace {

constexpr const char* kModuleDoc =
    "Deduplication consolidation: deduplicates and prioritises review findings.\n"
    "\n"
    "Part of the Tavi consolidation phase. This module is concerned with\n"
    "deduplication only; its deduplication strategies are pluggable.\n";

// Package, docstring and future annotations are set before any import, since the level-1 imports
// below resolve against the package; _log is bound only after logging, whose getLogger it reads.
void module_body(ModuleBody& body) {
    body.set_package();
    body.set_doc(kModuleDoc);
    body.future_annotations();

    body.import("json");
    body.import("logging");
    body.import("re");
    body.import_from("dataclasses", {"dataclass", "field"});
    body.import_from("typing", {"Any", "Protocol"});

    body.import_from("agent_names", {"TAVI"}, 1);
    body.import_from("models", {"AIReview"}, 1);

    body.bind("_log", pybridge::call(py::object(body.get("logging").attr("getLogger")), {body.get("__name__")}));

    bind_reply_threads(body);
    bind_strategies(body);
    bind_contradiction_groups(body);
    bind_synthesis_prompt(body);
    bind_synthesis(body);
    bind_consolidation(body);
}

// The only exec slot: importing runs module_body through pybridge, and its status is handed back
// to the interpreter.
int exec_module(PyObject* module) { return pybridge::run_module_body(module, module_body); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "plyfold", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace plyfold

// Returns the definition, not a module: the interpreter creates the module itself and then runs
// the exec slot.
PyMODINIT_FUNC PyInit_plyfold() { return PyModuleDef_Init(&plyfold::definition); }
