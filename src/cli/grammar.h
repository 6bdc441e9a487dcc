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

// The command that a command word names ("scp" names the copy); none for any
// other word, a script path included.
std::optional<command> commandNamed(std::string_view word);

}  // namespace tw::cli
