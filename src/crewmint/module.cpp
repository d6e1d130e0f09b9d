// Module entry and import-time body of crewmint.
#include "crewmint/crewmint.hpp"

const char* const pybridge::kOwnerModule = "crewmint";

namespace crewmint {
namespace {

constexpr const char* kModuleDoc =
    "Agent definition loader: parses YAML and Markdown agent definition files.\n"
    "\n"
    "This module only loads and parses definitions into records and runnable\n"
    "agents; running them is the host's agent runner's task. A new definition\n"
    "format is added by implementing ``AgentDefinitionParser``. The host's\n"
    "``AgentRunner`` depends on ``AgentProtocol``, not on concrete agent classes.\n";

// The imports come first because the binders read dataclass, field, Protocol, re and the rest from
// the namespace. set_package precedes the relative imports at level 1, which resolve against the
// package. The binders then run in the order named in the header.
void module_body(ModuleBody& body) {
    body.set_package();
    body.set_doc(kModuleDoc);
    body.future_annotations();

    body.import("logging");
    body.import("re");
    body.import_from("dataclasses", {"dataclass", "field"});
    body.import_from("pathlib", {"Path"});
    body.import_from("typing", {"Protocol", "TYPE_CHECKING"});
    body.import("yaml");

    body.import_from("ai_client", {"_CACHE_CONTROL_1H"}, 1);
    body.import_from("models", {"FileChange", "AIReview"}, 1);

    // The logger is named after the module's `__name__`.
    body.bind("logger",
              pybridge::call(pybind11::object(body.get("logging").attr("getLogger")), {body.get("__name__")}));

    bind_vocabulary(body);
    bind_agent_definition(body);
    bind_normalise_category(body);
    bind_loaded_agent(body);
    bind_parsers(body);
    bind_directories(body);
    bind_dict_to_definition(body);
    bind_review_helpers(body);
}

// Run as the module's exec slot, so the body runs once for each module object created from this
// definition.
int exec_module(PyObject* module) { return pybridge::run_module_body(module, module_body); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "crewmint", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace crewmint

// Returns the definition for multi-phase initialisation; the body runs later through the exec
// slot.
PyMODINIT_FUNC PyInit_crewmint() { return PyModuleDef_Init(&crewmint::definition); }
