// Program entry and exit.
#pragma once

#include <span>
#include <string>

#include "platform/os/console.h"

namespace tw {

// Runs one invocation for the words after the program name and returns the
// process exit status. The only place that reports errors.
int runMain(std::span<const std::string> words, const platform::console& io);

}  // namespace tw
