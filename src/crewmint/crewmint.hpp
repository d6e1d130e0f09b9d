// crewmint: review-agent definitions, directory loading and the review run.
// Each binder creates its names in the module namespace, in module order.
#pragma once

#include "pybridge/classes.hpp"

namespace crewmint {

using pybridge::ModuleBody;

// The slots of each module copy's state (pybridge::State).
enum StateSlot : int {
    // What the definition readers take their own route for when the module
    // namespace still holds it: the compiled front-matter pattern, and
    // yaml.safe_load as found at import with the yaml module it reads.
    kFrontMatterPattern,
    kSafeLoad,
    kYamlModule,
    kStateSlotCount,
};
static_assert(kStateSlotCount <= pybridge::kStateSlots);

void bind_vocabulary(ModuleBody& body);          // _KNOWN_CATEGORIES .. _SEV_MAP
void bind_agent_definition(ModuleBody& body);    // AgentDefinition
void bind_normalise_category(ModuleBody& body);  // _normalise_category
void bind_loaded_agent(ModuleBody& body);        // LoadedAgent
void bind_parsers(ModuleBody& body);             // AgentDefinitionParser .. load_agent_definition
void bind_directories(ModuleBody& body);         // load_agents_from_dir .. load_all_agents
void bind_dict_to_definition(ModuleBody& body);  // _dict_to_definition
void bind_review_helpers(ModuleBody& body);      // _build_diff_text, _build_shared_context

}  // namespace crewmint
