// One SSH connection carried between a pair of descriptors and the machine's
// SSH server, for an SSH client that runs this program as its transport.
#pragma once

#include "core/error.h"
#include "remote/leased_machine.h"

namespace tw::remote {

// How a carried connection ended. The service's close or a failure while
// carrying leaves the lease in doubt: it may have ended, and taken the
// connection with it.
struct tunnelEnd {
  core::outcome result;
  bool leaseInDoubt = false;
};

// Opens the machine's tunnel and carries bytes both ways until either side
// ends: status 0 then, or the failure with status 1. Nothing but the
// server's bytes reaches `output`. SIGHUP (which an SSH client sends its
// transport when it exits), SIGTERM and SIGINT end it at once and quietly,
// with 128 plus the signal's number.
tunnelEnd streamTunnel(const core::context& ctx, const leasedMachine& machine, int input, int output);

}  // namespace tw::remote
