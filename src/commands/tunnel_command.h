// `tunnel`: the machine's SSH server on standard input and output, for
// OpenSSH's ProxyCommand.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "login/folder.h"
#include "remote/leased_machine.h"
#include "remote/stream_tunnel.h"

namespace tw::commands {

// Pins the machine's host key for `machineId`'s alias in the login folder's
// known_hosts before any byte flows, then carries the connection on
// descriptors 0 and 1.
remote::tunnelEnd runTunnel(const core::context& ctx, const remote::leasedMachine& machine,
                            const login::loginFolder& folder, const std::string& machineId);

}  // namespace tw::commands
