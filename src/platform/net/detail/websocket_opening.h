// The WebSocket tunnel's opening, for the HTTP transport that hands it its
// kept connection.
#pragma once

#include "core/context.h"
#include "platform/net/detail/connections.h"
#include "platform/net/proxy.h"
#include "platform/net/websocket.h"

namespace tw::platform {

// What an opening goes by (the request, the proxy settings for a new
// connection, and the connection that carries the upgrade first, which may
// hold none), and the opening under ctx (see httpTransport::openTunnel).
struct tunnelOpening {
  const tunnelRequest& request;
  const proxySettings& proxies;
  keptConnection& kept;
};
tunnelOpened openWebSocket(const core::context& ctx, tunnelOpening opening);

}  // namespace tw::platform
