// The dispatcher of every command: the same steps over each command's row of
// the command table.
#pragma once

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "login/folder.h"
#include "platform/os/console.h"
#include "service/client.h"

namespace tw::commands {

// Only a board that speaks this program's protocol, and only the reference
// service in a test-port build, may receive anything: the account's board is
// such a one, or "expected a GPU-enabled Jetson. Nothing was sent".
core::status checkBoard(const service::client& c, const core::jsonObject& account);

// Local checks, the login, the account checks, the lease by the command's
// policy, then the command's handler: each step as the command's row asks.
core::outcome execute(const service::client& c, const login::loginFolder& folder, const core::context& ctx,
                      const cli::invocation& inv, const platform::console& io);

}  // namespace tw::commands
