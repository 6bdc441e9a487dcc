// The argument grammar: command-line words to an invocation.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/invocation.h"
#include "core/error.h"

namespace tw::cli {

// The invocation comes back filled as far as parsing got, also with an error,
// so that `json` is known for reporting a usage error.
std::pair<invocation, std::optional<core::error>> parse(std::span<const std::string> words);

}  // namespace tw::cli
