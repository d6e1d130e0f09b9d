// Review vocabulary, LoadedAgent and the review run.
#include "crewmint/crewmint.hpp"

namespace crewmint {
void bind_vocabulary(ModuleBody&) {}
void bind_normalise_category(ModuleBody&) {}
void bind_loaded_agent(ModuleBody&) {}
void bind_review_helpers(ModuleBody&) {}
}  // namespace crewmint
