/*
 * Takes the latest run from the account state it is given, follows it to its end and reports it. A
 * lease is optional: its expiry feeds the report and, for a person watching, a countdown on the
 * error stream.
 */
#include "machine/attach_command.h"

#include <optional>
#include <string>

#include "machine/lease.h"
#include "machine/lease_countdown.h"
#include "machine/run.h"
#include "service/api.h"

namespace tw::machine {

using core::context, core::error, core::jsonObject, core::jsonValue, core::outcome;

namespace {

// The account's lease as the countdown reads it; none without one.
std::optional<lease> heldLease(const jsonObject& account, const std::string& accountMachine) {
  std::optional<leaseRecord> record = currentLease(account);
  if (!record) return std::nullopt;
  return lease{"", accountMachine, record->expiresAt};
}

}  // namespace

outcome attachToRun(const context& ctx, const attachWork& work) {
  const auto& [session, account, inv, io] = work;
  const jsonObject* latest = account.object("run");
  if (latest == nullptr) return outcome::failed(error("this account has no run. Start one with ./tarnwick start FILE"));
  const jsonValue id = latest->valueOrNull("id");
  const std::string accountMachine = service::textMember(account, "machine");
  const bool watched = !inv.json && io.errorsOnTerminal;

  std::optional<lease> held = heldLease(account, accountMachine);
  // Stays empty in JSON mode, off a terminal or without a lease; once filled, it lives through
  // both follow and reportRun.
  std::optional<leaseCountdown> countdown;
  if (held && watched) countdown.emplace(*held, io.err);
  auto finished = follow(session, ctx, {id, account, inv.json, watched}, attachRules(), io);
  if (!finished) return outcome::failed(finished.error());
  // The expiry is the one read before following, so a change meanwhile does not show; null means
  // no lease.
  return reportRun(std::move(*finished), accountMachine, held ? held->expiresAt : jsonValue(nullptr), inv, io);
}

}  // namespace tw::machine
