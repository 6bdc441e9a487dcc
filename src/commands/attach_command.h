// `attach [ID]`: follows the account's latest run to its end, however long it
// takes and whatever the network goes through meanwhile.
#pragma once

#include "commands/table.h"
#include "core/context.h"
#include "core/error.h"

namespace tw::commands {

// Prints the run's output so far and then as it grows, and the closing lines,
// or in JSON mode the run result; exits as a script run of that exit code.
// It needs the login and takes no lease.
core::outcome attachToRun(const core::context& ctx, const commandCall& call);

}  // namespace tw::commands
