// Program entry and exit.
#pragma once

#include <span>
#include <string>

#include "core/error.h"
#include "platform/os/console.h"

namespace tw {

// Runs one invocation for the words after the program name and returns the
// process exit status. The only place that reports errors.
int runMain(std::span<const std::string> words, const platform::console& io);

// The process exit status for what a command ended with: the one place that
// turns a signal's cause into a status.
int exitStatus(const core::outcome& result);

}  // namespace tw
