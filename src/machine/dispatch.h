// The dispatcher of every machine command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/os/console.h"
#include "service/client.h"

namespace tw::machine {

// The command line's words as an invocation, or its usage error, before
// anything else happens: the grammar's reading, and for scp the copy rules
// over its two path words. The invocation comes back filled as far as the
// grammar got, also with an error.
std::pair<cli::invocation, std::optional<core::error>> readCommandLine(std::span<const std::string> words);

core::outcome execute(const service::client& c, const core::context& ctx, const cli::invocation& inv, const platform::console& io);

}  // namespace tw::machine
