// What a command's handler works with once the machine is leased.
#pragma once

#include "cli/invocation.h"
#include "core/json.h"
#include "machine/lease.h"
#include "platform/os/console.h"
#include "remote/leased_machine.h"

namespace tw::machine {

// The remote work of one command: the machine and its lease, the account
// state, the invocation and where its results go.
struct remoteWork {
  const remote::leasedMachine& machine;
  const lease& held;
  const core::jsonObject& account;
  const cli::invocation& inv;
  const platform::console& io;
};

}  // namespace tw::machine
