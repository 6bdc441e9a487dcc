// The HTTP/1.1 client of an invocation, behind an interface that tests replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/proxy.h"
#include "platform/net/websocket.h"

namespace tw::platform {

struct httpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // http:// or https://
  std::vector<httpHeader> headers;
  std::optional<std::string> body;
  // A POST that the server may receive twice with the outcome of once (a GET
  // always may): it is sent again, on a fresh connection, when a kept
  // connection closed after carrying it and before a byte of its answer.
  bool idempotent = false;
};

struct httpResponse {
  int status = 0;
  // At most the caller's body limit; bytes beyond it are never read.
  std::string body;
  // Set when reading the body failed part way (deadline, cancellation, a cut
  // connection); `body` then holds what arrived.
  std::optional<core::error> bodyError;
};

class httpTransport {
 public:
  virtual ~httpTransport() = default;
  // One exchange under `ctx`. Redirects are returned, never followed. With no
  // response the error reads `Get "url": cause` (or Post), where the cause is
  // the transport's, or ctx's own error text when ctx ended it. A request
  // goes on the kept connection of the last exchange when that is still idle;
  // one that the server closed meanwhile is left for a fresh one, so the
  // request never meets a close that came before it. A close that crosses it
  // (the kept connection ends after the request went and before a byte of the
  // answer) sends it once more on a fresh connection when it is a GET or an
  // idempotent POST: the server may have acted on it. Never after a fresh
  // connection's failure, and never once the answer has begun.
  virtual core::result<httpResponse> exchange(const core::context& ctx, const httpRequest& request, std::size_t bodyLimit) = 0;
  // The tunnel under `ctx`, which it stays bound to (the opening has
  // request.openTimeout within it). It offers no subprotocol and no
  // extension, refuses an upgrade that names one anyway, and takes a
  // redirect as an answer like any other. The upgrade goes on the kept
  // connection when that serves the tunnel's origin (ws and wss count as http
  // and https): no new connection and TLS handshake; should the server have
  // closed it meanwhile, the upgrade goes once more on a new connection. A
  // transport that carries no tunnel (a test's stand-in) refuses with a dial
  // error.
  virtual tunnelOpened openTunnel(const core::context& ctx, const tunnelRequest& request);
};

// The real transport: TCP, or TLS with the system's trust store, certificate
// and host-name verification and SNI; through the proxy that `proxies` give
// for the origin. No cookies, no redirects.
std::shared_ptr<httpTransport> newHttpTransport(proxySettings proxies = {});

}  // namespace tw::platform
