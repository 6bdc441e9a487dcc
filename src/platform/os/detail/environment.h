// The one system-specific step of taking a secret out of the environment.
#pragma once

namespace tw::platform::detail {

// Removes the variable from the process's environment, so that no program
// that the process starts inherits it.
void removeFromEnvironment(const char* name);

}  // namespace tw::platform::detail
