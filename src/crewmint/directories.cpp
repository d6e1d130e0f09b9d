// Agent directories: built-in and custom folders, the override rule.
#include "crewmint/crewmint.hpp"

namespace crewmint {
void bind_directories(ModuleBody&) {}
}  // namespace crewmint
