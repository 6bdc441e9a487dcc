// Inside the platform layer only: the connection that the HTTP transport kept
// open after an exchange, and the tunnel's opening, which goes on it when it
// serves the tunnel's origin.
#pragma once

#include <memory>

#include "core/context.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/proxy.h"

namespace tw::platform {

// An open connection: one of the two is set, or neither when there is none.
struct keptConnection {
  std::unique_ptr<tcpStream> tcp;
  std::unique_ptr<tlsStream> tls;
};

// What an opening goes by: the request, the proxy settings for a new
// connection, and the connection that carries the upgrade first, if any.
struct tunnelOpening {
  const tunnelRequest& request;
  const proxySettings& proxies;
  keptConnection kept;
};

// Opens the tunnel under ctx (see httpTransport::openTunnel).
tunnelOpened openWebSocket(const core::context& ctx, tunnelOpening opening);

}  // namespace tw::platform
