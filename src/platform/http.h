// The HTTP/1.1 client of an invocation, behind an interface that tests replace.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/proxy.h"

namespace tw::platform {

struct httpHeader {
  std::string name;
  std::string value;
};

struct httpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // http:// or https://
  std::vector<httpHeader> headers;
  std::optional<std::string> body;
};

struct httpResponse {
  int status = 0;
  // At most the caller's body limit; bytes beyond it are never read.
  std::string body;
  // Set when reading the body failed part way (deadline, cancellation, a cut
  // connection); `body` then holds what arrived.
  std::optional<error> bodyError;
};

// An open connection that the transport hands over, to carry the tunnel's
// WebSocket upgrade without a new connection and TLS handshake. Only the
// platform layer sees inside.
class handedConnection {
 public:
  virtual ~handedConnection() = default;
};

class httpTransport {
 public:
  virtual ~httpTransport() = default;
  // The kept connection, when it is idle and serves `url`'s origin (ws and
  // wss count as http and https); it is no longer the transport's.
  virtual std::unique_ptr<handedConnection> handOver(const std::string& url) {
    (void)url;
    return nullptr;
  }
  // One exchange under `ctx`. Redirects are returned, never followed. With no
  // response the error reads `Get "url": cause` (or Post), where the cause is
  // the transport's, or ctx's own error text when ctx ended it.
  virtual result<httpResponse> exchange(const context& ctx, const httpRequest& request, std::size_t bodyLimit) = 0;
};

// The real transport: TCP, or TLS with the system's trust store, certificate
// and host-name verification and SNI; through the proxy that `proxies` give
// for the origin. No cookies, no redirects.
std::shared_ptr<httpTransport> newHttpTransport(proxySettings proxies = {});

}  // namespace tw::platform
