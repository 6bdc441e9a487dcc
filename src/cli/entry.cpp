// Placeholder until the entry point lands.
#include "cli/entry.h"

namespace tw {
int runMain(std::span<const std::string>) { return 1; }
}  // namespace tw
