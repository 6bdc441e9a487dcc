// The argument grammar: command-line words to an invocation.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "cli/invocation.h"
#include "core/error.h"

namespace tw {

// The invocation comes back filled as far as parsing got, also with an error,
// so that `json` is known for reporting a usage error.
std::pair<invocation, std::optional<error>> parse(std::span<const std::string> words);

}  // namespace tw
