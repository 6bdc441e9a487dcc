// Local ports carried to the leased machine: each connection to a port here
// reaches a port on the machine's own loopback, through one tunnel and one
// SSH connection, until a signal ends it or the connection is lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/local_listener.h"
#include "platform/os/streams.h"
#include "remote/leased_machine.h"

namespace tw::remote {

// A port already listening here and the machine's port that its connections reach.
struct portToForward {
  platform::localListener& listener;
  std::uint16_t remotePort;
};

// Once the SSH connection is up, one line a port on `notices`:
// "Forwarding http://127.0.0.1:8888 to port 8888 on tw_…"; a port on the
// machine that refuses a connection says so there once. SIGINT, SIGTERM and
// SIGHUP end it at once and quietly, with 128 plus the signal's number, every
// channel closed; a lost connection is an error with status 1.
core::outcome forwardPorts(const leasedMachine& machine, const core::context& ctx, const std::string& machineId,
                           const std::vector<portToForward>& ports, platform::byteSink& notices);

}  // namespace tw::remote
