/*
 * Follows the latest run recorded in the account and reports how it ended. The account supplies
 * the run, the machine ID and the lease's end. The countdown, if there is one, is set up before
 * the run is followed, and the finished run then goes to reportRun.
 */
#include "commands/attach_command.h"

#include <optional>
#include <string>

#include "commands/lease.h"
#include "commands/lease_countdown.h"
#include "commands/run_result.h"
#include "remote/run.h"
#include "service/api.h"

namespace tw::commands {

using core::context, core::error, core::jsonObject, core::jsonValue, core::outcome;

namespace {

// The account's lease as the countdown reads it; none without one.
std::optional<lease> accountLease(const jsonObject& account, const std::string& accountMachine) {
  std::optional<leaseRecord> record = currentLease(account);
  if (!record) return std::nullopt;
  return lease{"", accountMachine, record->expiresAt};
}

}  // namespace

outcome attachToRun(const context& ctx, const commandCall& call) {
  // The login must be set before this is called.
  const auto& [session, account] = *call.login;
  const cli::invocation& inv = call.inv;
  const jsonObject* latest = account.object("run");
  if (latest == nullptr) return outcome::failed(error("this account has no run. Start one with ./tarnwick start FILE"));
  const jsonValue id = latest->valueOrNull("id");
  const std::string accountMachine = service::textMember(account, "machine");
  // The countdown writes to the error stream, so it needs a terminal there and stays off in JSON
  // mode.
  const bool watched = !inv.json && call.io.errorsOnTerminal;
  const auto report = inv.json ? remote::runReport::json : remote::runReport::streamed;

  std::optional<lease> held = accountLease(account, accountMachine);
  std::optional<leaseCountdown> countdown;
  if (held && watched) countdown.emplace(*held, call.io.err);
  auto finished = remote::follow(session, ctx, {id, account, report, watched}, remote::attachRules(), call.io);
  if (!finished) return outcome::failed(finished.error());
  // A run can be followed without a lease; its end is then reported as null.
  return reportRun(std::move(*finished), accountMachine, held ? held->expiresAt : jsonValue(nullptr), inv.json, call.io);
}

}  // namespace tw::commands
