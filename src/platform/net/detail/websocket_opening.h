// The WebSocket tunnel's opening, for the HTTP transport that hands it its
// kept connection.
#pragma once

#include "core/context.h"
#include "core/url.h"
#include "platform/net/detail/connections.h"
#include "platform/net/proxy.h"
#include "platform/net/websocket.h"

namespace tw::platform::detail {

// What an opening goes by (the request, the proxy settings for a new
// connection, and where the connection that carries the upgrade first comes
// from), and the opening under ctx (see httpTransport::openTunnel). The
// request's URL is read once, here, and the transport is asked for an idle
// connection to its origin.
class keptConnections {
 public:
  // The idle connection that serves `url`'s origin, no longer the giver's;
  // one that holds none when there is no such connection.
  virtual keptConnection take(const core::parsedUrl& url) = 0;

 protected:
  ~keptConnections() = default;
};
struct tunnelOpening {
  const tunnelRequest& request;
  const proxySettings& proxies;
  keptConnections& kept;
};
tunnelOpened openWebSocket(const core::context& ctx, tunnelOpening opening);

}  // namespace tw::platform::detail
