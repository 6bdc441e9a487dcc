// `attach [ID]`: follows the account's latest run to its end, however long it
// takes and whatever the network goes through meanwhile.
#pragma once

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"
#include "service/authorized_session.h"

namespace tw::machine {

// What attach needs: a login, the account state it was checked with, and no lease.
struct attachWork {
  const service::authorizedSession& session;
  const core::jsonObject& account;
  const cli::invocation& inv;
  const platform::console& io;
};

// Prints the run's output so far and then as it grows, and the closing lines,
// or in JSON mode the run result; exits as a script run of that exit code.
core::outcome attachToRun(const core::context& ctx, const attachWork& work);

}  // namespace tw::machine
