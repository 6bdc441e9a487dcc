// `tunnel`: the machine's SSH server on standard input and output, for
// OpenSSH's ProxyCommand.
#pragma once

#include <string>

#include "core/error.h"
#include "remote/leased_machine.h"

namespace tw {

// Checks the account's host key, pins it for `machineId`'s alias in the
// login folder's known_hosts before any byte flows, then carries the
// connection on descriptors 0 and 1.
outcome runTunnel(const leasedMachine& machine, const std::string& machineId);

}  // namespace tw
