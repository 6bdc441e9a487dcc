// The grammar's table of command words, as the tests and the grammar's fuzz
// target look a word up in it.
#pragma once

#include <optional>
#include <string_view>

#include "cli/invocation.h"

namespace tw::cli::detail {

// The command that a command word names ("scp" names the copy); none for any
// other word, a script path included.
std::optional<command> commandNamed(std::string_view word);

}  // namespace tw::cli::detail
