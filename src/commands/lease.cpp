#include "commands/lease.h"

#include <chrono>

#include "core/patterns.h"
#include "service/api.h"

namespace tw::commands {

using core::context, core::fail, core::isMachineId, core::jsonObject, core::result, core::status;

namespace {

constexpr auto releaseDeadline = std::chrono::seconds(12);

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

result<lease> acceptLease(const leaseRecord& record, const std::string& accountMachine) {
  const std::string* machine = record.machine.get<std::string>();
  const std::string* id = record.id.get<std::string>();
  if (machine == nullptr || !isMachineId(*machine) || id == nullptr || id->empty() ||
      (!accountMachine.empty() && *machine != accountMachine))
    return fail("unexpected machine response");
  return lease{*id, *machine, record.expiresAt};
}

status endLease(const service::authorizedSession& session, const leaseRecord& record) {
  context releaseCtx = context::background().withTimeout(releaseDeadline);
  jsonObject body;
  body.set("lease", record.id);
  auto answer = session.request(releaseCtx, "release", body);
  if (answer) return {};
  if (service::refused(answer.error(), 409) && answer.error().message.find("current lease is required") != std::string::npos)
    return {};
  return fail(answer.error());
}

}  // namespace tw::commands
