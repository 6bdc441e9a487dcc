/*
 * Turns the account state's JSON into a lease that remote work can run on, and gives a lease back.
 * In holdLease, a record comes either from the account state or from a request chosen by policy,
 * and both kinds pass through acceptLease before a machine is built. Until that test the members
 * stay raw JSON values. endLease works on such a raw record and does not run the test.
 */
#include "commands/lease.h"

#include <chrono>

#include "commands/notices.h"
#include "core/patterns.h"
#include "service/api.h"

namespace tw::commands {

using core::context, core::fail, core::isMachineId, core::jsonObject, core::result, core::status;

namespace {

constexpr auto releaseDeadline = std::chrono::seconds(12);

// Every policy but takeOrShare ends in a plain request, so the saved-machine condition of
// takeSaved must be checked beforehand, as holdLease does.
result<leaseRecord> takeBy(leasePolicy policy, const service::authorizedSession& session, const context& ctx,
                           const std::string& accountMachine) {
  if (policy == leasePolicy::takeOrShare) return takeOrShareLease(session, ctx, accountMachine);
  return takeLease(session, ctx, accountMachine);
}

}  // namespace

leaseRecord leaseRecord::from(const jsonObject& object) {
  return {object.valueOrNull("id"), object.valueOrNull("machine"), object.valueOrNull("expires_at")};
}

std::optional<leaseRecord> currentLease(const jsonObject& account) {
  if (const jsonObject* held = account.object("lease")) return leaseRecord::from(*held);
  return std::nullopt;
}

result<leaseRecord> takeLease(const service::authorizedSession& session, const context& ctx,
                              const std::string& accountMachine) {
  jsonObject request;
  request.set("machine", accountMachine);
  auto answer = session.request(ctx, "lease", request);
  if (!answer) return fail(answer.error());
  return leaseRecord::from(*answer);
}

result<leaseRecord> takeOrShareLease(const service::authorizedSession& session, const context& ctx,
                                     const std::string& accountMachine) {
  auto taken = takeLease(session, ctx, accountMachine);
  if (taken || !service::refused(taken.error(), 409)) return taken;
  auto state = session.request(ctx, "me");
  // If this second look fails, the caller gets the first refusal, not the error of the look.
  if (!state) return taken;
  if (auto held = currentLease(*state)) return *held;
  return taken;
}

result<lease> acceptLease(const leaseRecord& record, const std::string& accountMachine) {
  const std::string* machine = record.machine.get<std::string>();
  const std::string* id = record.id.get<std::string>();
  // The null tests come before the dereferences. With an empty accountMachine any well-formed
  // machine ID passes; expiresAt goes through untested, so its readers must cope with a null.
  if (machine == nullptr || !isMachineId(*machine) || id == nullptr || id->empty() ||
      (!accountMachine.empty() && *machine != accountMachine))
    return fail("unexpected machine response");
  return lease{*id, *machine, record.expiresAt};
}

result<heldLease> holdLease(leasePolicy policy, const service::authorizedSession& session, const context& ctx,
                            const jsonObject& account, bool watched, const platform::console& io) {
  const std::string accountMachine = service::textMember(account, "machine");
  if (policy == leasePolicy::takeSaved && accountMachine.empty())
    return fail("no saved machine. Start one with ./tarnwick new");
  std::optional<leaseRecord> record = currentLease(account);
  // Noted now, because once record is filled below the two cases can no longer be told apart.
  const bool taking = !record;
  if (taking) {
    auto taken = takeBy(policy, session, ctx, accountMachine);
    if (!taken) return fail(taken.error());
    record = std::move(*taken);
  }
  auto held = acceptLease(*record, accountMachine);
  if (!held) return fail(held.error());
  // Announced only after the test, so a rejected answer is never reported as a started lease.
  if (taking && watched) io.notice(leaseStartedLine(*held));
  // Must be built before the return statement moves *held away, since it reads the ID from there.
  remote::leasedMachine machine{session, held->id, service::textMember(account, "ssh_host_key"), watched};
  return heldLease{std::move(*held), std::move(machine), taking};
}

status endLease(const service::authorizedSession& session, const leaseRecord& record) {
  context releaseCtx = context::background().withTimeout(releaseDeadline);
  jsonObject body;
  body.set("lease", record.id);
  auto answer = session.request(releaseCtx, "release", body);
  if (answer) return {};
  // The status alone is not enough: a 409 with another message is still reported as a failure.
  if (service::refused(answer.error(), 409) && answer.error().message.find("current lease is required") != std::string::npos)
    return {};
  return fail(answer.error());
}

}  // namespace tw::commands
