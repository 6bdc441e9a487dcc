// The dispatcher of every command: the same steps over each command's row of
// the command table.
#pragma once

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "login/folder.h"
#include "platform/os/console.h"
#include "service/client.h"

namespace tw::commands {

// Local checks, the login, the account checks, the lease by the command's
// policy, then the command's handler: each step as the command's row asks.
core::outcome execute(const service::client& c, const login::loginFolder& folder, const core::context& ctx,
                      const cli::invocation& inv, const platform::console& io);

}  // namespace tw::commands
