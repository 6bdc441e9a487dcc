/*
 * Gets a tunnel its lease and then carries the connection. takeOrShareLease takes a new lease or,
 * when refused with 409, falls back on the one the account holds by then; runTunnel goes on to
 * streamTunnel only once the host key has been read and pinned.
 */
#include "machine/tunnel_command.h"

#include "core/json.h"
#include "login/known_hosts.h"
#include "machine/ssh_config.h"
#include "core/host_key.h"
#include "remote/stream_tunnel.h"
#include "service/api.h"

namespace tw::machine {

using core::context, core::error, core::result, core::outcome, core::readAuthorizedKey;

result<leaseRecord> takeOrShareLease(const service::authorizedSession& session, const context& ctx,
                                     const std::string& accountMachine) {
  auto taken = takeLease(session, ctx, accountMachine);
  if (taken || !service::refused(taken.error(), 409)) return taken;
  auto state = session.request(ctx, "me");
  // When this second look fails too, the caller gets the original 409 refusal, not this request's
  // error.
  if (!state) return taken;
  if (auto held = currentLease(*state)) return *held;
  return taken;
}

outcome runTunnel(const context& ctx, const remote::leasedMachine& machine, const std::string& machineId) {
  auto key = readAuthorizedKey(machine.hostKey);
  if (!key || key->type != "ssh-ed25519") return outcome::failed(error("invalid workspace host key"));
  if (auto pinned = login::pinKnownHost(machine.session.service, ctx, hostAlias(machineId), *key); !pinned)
    return outcome::failed(pinned.error());
  return remote::streamTunnel(ctx, machine, 0, 1);
}

}  // namespace tw::machine
