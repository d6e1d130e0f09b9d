// Reply-thread analysis: TaviConsolidator and the decision parser.
#include "plyfold/plyfold.hpp"

namespace plyfold {
void bind_reply_threads(ModuleBody&) {}
}  // namespace plyfold
