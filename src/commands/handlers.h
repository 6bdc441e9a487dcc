// The handlers of the command table, one a command (or a pair that shares
// one), each called with what its row asked the dispatcher for.
#pragma once

#include "commands/table.h"

namespace tw::commands {

// info, list: the account's machine, its state and the lease's end.
core::outcome showMachine(const core::context& ctx, const commandCall& call);
// stop: ends the account's lease.
core::outcome stopMachine(const core::context& ctx, const commandCall& call);
// new, resume: the machine of the held lease.
core::outcome showLease(const core::context& ctx, const commandCall& call);
// ssh, exec: a session with the terminal, or in JSON mode a remote run.
core::outcome runCommandLine(const core::context& ctx, const commandCall& call);
// scp.
core::outcome copyOneFile(const core::context& ctx, const commandCall& call);
// A script file run on the board.
core::outcome runScript(const core::context& ctx, const commandCall& call);
// tunnel.
core::outcome carryTunnel(const core::context& ctx, const commandCall& call);
// forward: the local ports, listening already, carried to the machine's.
core::outcome forwardLocalPorts(const core::context& ctx, const commandCall& call);
// ssh-config: prints the block, or keeps it in ~/.ssh; no network, no login.
core::outcome configureOpenSsh(const core::context& ctx, const commandCall& call);

}  // namespace tw::commands
