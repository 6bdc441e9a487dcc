// Connections shared by HTTP and the WebSocket tunnel, so both get the same
// name lookup, TLS settings and verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/url.h"
#include "platform/net/proxy.h"

namespace tw::platform::detail {

// The TLS settings of the invocation: the system's trust store (honouring
// SSL_CERT_FILE and SSL_CERT_DIR), peer verification on.
boost::asio::ssl::context& tlsSettings();

using tcpStream = boost::beast::tcp_stream;
using tlsStream = boost::asio::ssl::stream<tcpStream>;

// An open connection: one of the two is set, or neither when there is none.
struct keptConnection {
  std::unique_ptr<tcpStream> tcp;
  std::unique_ptr<tlsStream> tls;
};

// Resolves and connects under ctx, through the proxy that `proxies` give for
// url's origin (a CONNECT tunnel), if any: the result is that proxy's name for
// later errors ("proxy host:port"), or nothing for a direct connection. Errors
// carry the transport's own words ("dial tcp 127.0.0.1:8080: connection
// refused"), after "proxy host:port: " when they come from the proxy's side,
// or ctx's error.
core::result<std::optional<std::string>> connectTcp(const core::context& ctx, tcpStream& stream, const core::parsedUrl& url,
                                              const proxySettings& proxies);
// TLS handshake under ctx with SNI and host-name verification against
// url.host. Errors begin "tls: ", after "proxy host:port: " when the
// connection runs through that proxy.
core::status handshakeTls(const core::context& ctx, tlsStream& stream, const core::parsedUrl& url,
                    const std::optional<std::string>& proxy = std::nullopt);

// True while the peer of an idle connection has neither closed it (in order
// or by a reset) nor sent anything since its last answer: a request written
// now reaches a server that is still listening on it. Anything the peer did
// meanwhile (its FIN, a reset, TLS's close alert, a stray byte) makes the
// connection unfit to carry a request that the server must read. It never
// waits and takes nothing off the connection.
bool stillIdle(tcpStream& stream);

// A transport error code in the transport's words: the system's reason in lower
// case ("connection refused"), else the library's message with a lower-case start.
std::string causeText(const boost::system::error_code& ec);

}  // namespace tw::platform::detail
