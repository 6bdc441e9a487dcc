// The command table: for each command, what it reads from local files,
// whether it needs a login, how it comes by a lease, and its handler. The
// dispatcher runs every command through the same steps over its row.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "cli/invocation.h"
#include "commands/lease.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "login/folder.h"
#include "login/session.h"
#include "platform/net/local_listener.h"
#include "platform/os/console.h"
#include "remote/copy.h"
#include "service/client.h"

namespace tw::commands {

// What a command takes from this computer, read and checked before anything
// is sent: local files, or the local ports it listens on.
enum class localInput { none, script, copy, ports };

enum class loginNeed { none, required };

// What was read from local files: a script run's request body, or the copy
// request with its local side checked; or the ports that listen here, one
// for each of the invocation's ports, in its order.
struct localInputs {
  std::optional<core::jsonObject> script;
  std::optional<remote::copyRequest> copy;
  std::vector<std::unique_ptr<platform::localListener>> listeners;
};

// What a handler works with. `login` is set when the row needs a login (the
// account state checked), `lease` when its lease policy is not none.
struct commandCall {
  const cli::invocation& inv;
  const platform::console& io;
  const service::client& service;
  const login::loginFolder& folder;
  const localInputs& local;
  const login::sessionState* login = nullptr;
  const heldLease* lease = nullptr;
};

using commandHandler = core::outcome (*)(const core::context& ctx, const commandCall& call);

struct commandRow {
  cli::command command;
  localInput inputs;
  loginNeed login;
  leasePolicy lease;
  commandHandler handler;
};

// The row of a command; every command has one.
const commandRow& rowFor(cli::command command);

}  // namespace tw::commands
