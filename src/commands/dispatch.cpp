#include "commands/dispatch.h"

#include "commands/table.h"
#include "login/session.h"
#include "remote/run.h"
#include "service/api.h"

namespace tw::commands {

using core::context, core::fail, core::jsonObject, core::outcome, core::result, core::status;

namespace {

remote::copyRequest toCopyRequest(const cli::copyPaths& paths) {
  auto way = paths.way == cli::copyDirection::upload ? remote::copyDirection::upload : remote::copyDirection::download;
  return {paths.local, paths.remote, way};
}

// Local files first: a bad one is reported before any login or request.
result<localInputs> readLocalInputs(localInput wanted, const cli::invocation& inv) {
  localInputs local;
  if (wanted == localInput::script && !inv.script.empty()) {
    auto read = remote::readScript(inv.script);
    if (!read) return fail(read.error());
    local.script = std::move(*read);
  }
  if (wanted == localInput::copy && inv.copy) {
    auto checked = remote::checkLocal(toCopyRequest(*inv.copy));
    if (!checked) return fail(checked.error());
    local.copy = std::move(*checked);
  }
  if (wanted == localInput::ports) {
    // Every port listens before the login, so that a port in use costs no
    // lease; on a failure the ones opened so far close again.
    for (const cli::forwardedPort& port : inv.ports) {
      auto listening = platform::localListener::open(port.local);
      if (!listening) return fail(listening.error());
      local.listeners.push_back(std::move(*listening));
    }
  }
  return local;
}

// The account may serve this invocation: a compatible board, and the
// machine named on the command line, if any, is the account's.
status checkAccount(const service::client& c, const jsonObject& account, const cli::invocation& inv) {
  if (auto board = checkBoard(c, account); !board) return board;
  if (!inv.machine.empty() && inv.machine != service::textMember(account, "machine"))
    return fail("machine not found for this account");
  return {};
}

// The login, the account checks and the lease, as the row asks, then the handler.
outcome runWithLogin(const context& ctx, const commandRow& row, commandCall call) {
  const cli::invocation& inv = call.inv;
  auto current = login::session(call.service, call.folder, ctx, inv.json, call.io);
  if (!current) return outcome::failed(current.error());
  if (auto fit = checkAccount(call.service, current->account, inv); !fit) return outcome::failed(fit.error());
  call.login = &*current;
  if (row.lease == leasePolicy::none) return row.handler(ctx, call);

  const bool watched = !inv.json && call.io.errorsOnTerminal;
  auto held = holdLease(row.lease, current->session, ctx, current->account, watched, call.io);
  if (!held) return outcome::failed(held.error());
  call.lease = &*held;
  return row.handler(ctx, call);
}

}  // namespace

status checkBoard(const service::client& c, const jsonObject& account) {
  bool compatible = account.boolean("reference") == c.reference() && account.number("protocol") == 3.0 &&
                    (c.reference() || account.boolean("gpu") == true);
  if (!compatible) return fail("expected a GPU-enabled Jetson. Nothing was sent");
  return {};
}

outcome execute(const service::client& c, const login::loginFolder& folder, const context& ctx,
                const cli::invocation& inv, const platform::console& io) {
  const commandRow& row = rowFor(inv.command);
  auto local = readLocalInputs(row.inputs, inv);
  if (!local) return outcome::failed(local.error());
  commandCall call{inv, io, c, folder, *local};
  if (row.login == loginNeed::none) return row.handler(ctx, call);
  return runWithLogin(ctx, row, call);
}

}  // namespace tw::commands
