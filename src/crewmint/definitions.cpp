// Agent definition record, parsers and the single-file loader.
#include "crewmint/crewmint.hpp"

namespace crewmint {
void bind_agent_definition(ModuleBody&) {}
void bind_parsers(ModuleBody&) {}
void bind_dict_to_definition(ModuleBody&) {}
}  // namespace crewmint
