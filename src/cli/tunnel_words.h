// The words of the two commands that serve OpenSSH: `tunnel [ID]`, which
// carries one SSH connection on standard input and output, and
// `ssh-config [ID]`, which prints the client configuration that uses it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/invocation.h"
#include "core/error.h"

namespace tw {

bool isTunnelWord(std::string_view word);

// The rest after the command word: an optional machine ID and nothing else.
// Neither command has a JSON form.
std::pair<invocation, std::optional<error>> parseTunnelWords(invocation inv, std::span<const std::string> rest);

}  // namespace tw
