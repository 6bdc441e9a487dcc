// `tunnel`: the machine's SSH server on standard input and output, for
// OpenSSH's ProxyCommand.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "machine/lease.h"
#include "remote/leased_machine.h"
#include "remote/stream_tunnel.h"

namespace tw::machine {

// A lease for a tunnel when the account holds none. Clients that an SSH
// client starts together race to take one: a request that the service
// refuses with 409 looks at the account once more and uses the lease that
// another has taken meanwhile, when there is one; else the refusal stands.
core::result<leaseRecord> takeOrShareLease(const service::authorizedSession& session, const core::context& ctx,
                                           const std::string& accountMachine);

// Checks the account's host key, pins it for `machineId`'s alias in the
// login folder's known_hosts before any byte flows, then carries the
// connection on descriptors 0 and 1.
remote::tunnelEnd runTunnel(const core::context& ctx, const remote::leasedMachine& machine, const std::string& machineId);

}  // namespace tw::machine
