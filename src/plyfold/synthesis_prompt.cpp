// The synthesis prompt layout and the synthesis reply parser.
#include "plyfold/plyfold.hpp"

namespace plyfold {
void bind_synthesis_prompt(ModuleBody&) {}
}  // namespace plyfold
