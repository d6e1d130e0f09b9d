// Contradiction groups and their synthesis through one model call.
#include "plyfold/plyfold.hpp"

namespace plyfold {
void bind_contradiction_groups(ModuleBody&) {}
void bind_synthesis(ModuleBody&) {}
}  // namespace plyfold
