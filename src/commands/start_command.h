// `start FILE [ARG…]`: a script run sent to the leased machine, not followed.
// `attach` picks it up later.
#pragma once

#include "commands/table.h"
#include "core/context.h"
#include "core/error.h"

namespace tw::commands {

// Sends the run of the script that the row read and says which run it is:
// "Started run … on tw_…" on standard output, or in JSON mode {"id",
// "machine", "expires_at"}. Nothing is polled.
core::outcome startRun(const core::context& ctx, const commandCall& call);

}  // namespace tw::commands
