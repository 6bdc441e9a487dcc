#include "machine/tunnel_command.h"

#include "core/json.h"
#include "login/known_hosts.h"
#include "machine/ssh_config.h"
#include "platform/host_key.h"
#include "remote/stream_tunnel.h"
#include "service/api.h"

namespace tw {

result<leaseRecord> takeOrShareLease(const client& c, const context& ctx, const std::string& token,
                                     const std::string& accountMachine) {
  auto taken = takeLease(c, ctx, token, accountMachine);
  if (taken || !refused(taken.error(), 409)) return taken;
  auto state = api(c, ctx, "me", token);
  if (!state) return taken;
  if (auto held = currentLease(*state)) return *held;
  return taken;
}

outcome runTunnel(const leasedMachine& machine, const std::string& machineId) {
  auto key = platform::readAuthorizedKey(machine.hostKey);
  if (!key || key->type != "ssh-ed25519") return outcome::failed(error("invalid workspace host key"));
  std::string line = hostAlias(machineId) + " " + key->type + " " + base64(key->blob);
  if (auto pinned = pinKnownHost(machine.service, line); !pinned) return outcome::failed(pinned.error());
  return streamTunnel(machine, 0, 1);
}

}  // namespace tw
