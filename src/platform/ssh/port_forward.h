// Local ports carried to the machine: each connection that a listener here
// takes goes through the one SSH connection as a direct-tcpip channel to a
// port on the machine's own loopback.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/local_listener.h"
#include "platform/ssh/ssh_session.h"

namespace tw::platform {

// A listener here and the port on the machine that its connections reach.
struct forwardedListener {
  localListener& listener;
  std::uint16_t remotePort;
};

struct portForwarding {
  std::vector<forwardedListener> ports;
  // The machine would not take a connection to `remotePort` (nothing listens
  // there, or its server refuses): the connection has been closed.
  std::function<void(std::uint16_t remotePort, std::string_view cause)> refused;
};

// Carries every connection until ctx ends (its error) or the transport fails
// (its loss, "ssh: connection lost: ..."); each connection both ways at once,
// with half-close, and no faster than its own reader and its channel's window
// allow, so that one that stalls holds up no other. Each connection holds two
// blocks here at most, and a socket is not read while the SSH connection has
// more than it can send waiting. Every channel is closed on the way out.
core::status forwardPorts(const core::context& ctx, sshConnection& connection, const portForwarding& plan);

}  // namespace tw::platform
