#include "machine/tunnel_command.h"

#include "core/json.h"
#include "login/known_hosts.h"
#include "machine/ssh_config.h"
#include "core/codec.h"
#include "core/host_key.h"
#include "remote/stream_tunnel.h"
#include "service/api.h"

namespace tw::machine {

using core::context, core::error, core::result, core::outcome, core::encodeBase64, core::readAuthorizedKey;

result<leaseRecord> takeOrShareLease(const service::authorizedSession& session, const context& ctx,
                                     const std::string& accountMachine) {
  auto taken = takeLease(session, ctx, accountMachine);
  if (taken || !service::refused(taken.error(), 409)) return taken;
  auto state = session.request(ctx, "me");
  if (!state) return taken;
  if (auto held = currentLease(*state)) return *held;
  return taken;
}

remote::tunnelEnd runTunnel(const context& ctx, const remote::leasedMachine& machine, const std::string& machineId) {
  auto key = readAuthorizedKey(machine.hostKey);
  if (!key || key->type != "ssh-ed25519") return {outcome::failed(error("invalid workspace host key"))};
  std::string line = hostAlias(machineId) + " " + key->type + " " + encodeBase64(key->blob);
  if (auto pinned = login::pinKnownHost(machine.session.service, line); !pinned) return {outcome::failed(pinned.error())};
  return remote::streamTunnel(ctx, machine, 0, 1);
}

}  // namespace tw::machine
