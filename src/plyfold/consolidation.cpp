// Duplicate strategies and the consolidation pipeline.
#include "plyfold/plyfold.hpp"

namespace plyfold {
void bind_strategies(ModuleBody&) {}
void bind_consolidation(ModuleBody&) {}
}  // namespace plyfold
