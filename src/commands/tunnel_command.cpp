/*
 * Turns a failure to get or pin the machine's host key into the tunnel's end, so that streaming
 * starts only after both steps have succeeded.
 */
#include "commands/tunnel_command.h"

#include "commands/ssh_config.h"
#include "login/known_hosts.h"

namespace tw::commands {

using core::context, core::outcome;

remote::tunnelEnd runTunnel(const context& ctx, const remote::leasedMachine& machine, const login::loginFolder& folder,
                            const std::string& machineId) {
  auto key = machine.hostKey.key();
  if (!key) return {outcome::failed(key.error())};
  if (auto pinned = login::pinKnownHost(folder, ctx, hostAlias(machineId), *key); !pinned)
    return {outcome::failed(pinned.error())};
  return remote::streamTunnel(ctx, machine, 0, 1);
}

}  // namespace tw::commands
