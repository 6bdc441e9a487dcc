/*
 * Opens the TCP and TLS connections that requests and tunnels run on. connectTcp chooses the
 * route, dials the origin or its proxy, and has a proxy open a tunnel with CONNECT. For a TLS
 * origin, handshakeTls follows on the same connection and takes the proxy text that connectTcp
 * returned, to name the proxy in its errors. Each wait starts an asynchronous operation and runs
 * the event loop until a callback fills a local optional or ctx ends, which cancels the operation.
 */
#include "platform/net/detail/connections.h"

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/safe_text.h"
#include "core/text.h"
#include "platform/net/detail/socket_system.h"
#include "platform/net/detail/trust_store.h"
#include "platform/net/name_lookup.h"
#include "platform/os/event_loop.h"
#include "platform/os/process.h"

namespace tw::platform::detail {

using core::context, core::error, core::fail, core::lowerFirst, core::parsedUrl, core::result, core::safeLine,
      core::status;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

// A colon in the host marks an IPv6 address, whose own colons need brackets to stand apart from
// the port's: "::1" and "443" give "[::1]:443".
std::string hostPort(const parsedUrl& url) {
  return (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
}

ssl::context makeTlsSettings() {
  ssl::context settings(ssl::context::tls_client);
  error_code ignored;
  settings.set_verify_mode(ssl::verify_peer, ignored);
  trustCertificates(settings, processEnvironment());
  return settings;
}

// The handshake's failure in TLS terms; a certificate problem names OpenSSL's
// verification verdict ("self-signed certificate", "hostname mismatch").
error tlsError(tlsStream& stream, const error_code& ec) {
  // Looked at before ec, whose code would say only that verification failed, not why. The verdict
  // is still X509_V_OK when the handshake broke off before a certificate was checked; ec then
  // tells the cause.
  long verdict = SSL_get_verify_result(stream.native_handle());
  if (verdict != X509_V_OK)
    return error(std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(verdict));
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return error("tls: unexpected EOF");
  if (ec.category() == asio::error::get_ssl_category()) {
    // Null for a code that OpenSSL has no text for; the general wording below then serves.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return error(std::string("tls: ") + reason);
  }
  return error("tls: " + causeText(ec));
}

}  // namespace

std::string causeText(const error_code& ec) {
  // System errors take their wording from describeSocketError; those of other categories keep
  // their library's message, with its first letter lowered.
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category())
    return describeSocketError(ec.value()).reason;
  return lowerFirst(ec.message());
}

bool stillIdle(tcpStream& stream) {
  auto& socket = stream.socket();
  error_code ec;
  socket.non_blocking(true, ec);  // for this look only: asynchronous work is unaffected
  if (ec) return false;
  char byte;
  // Peeking leaves a byte in place for the next reader. An orderly close gives eof and a waiting
  // byte gives success, so would_block alone means open and silent.
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  socket.non_blocking(false, ignored);
  return ec == asio::error::would_block;
}

ssl::context& tlsSettings() {
  // Built at the first call and shared from then on: the trust store is read once, and later
  // changes to the environment have no effect on it.
  static ssl::context settings = makeTlsSettings();
  return settings;
}

namespace {

// Resolves and connects to host:port; `tried` names it in errors once an
// address is tried.
status dial(const context& ctx, tcpStream& stream, const std::string& host, const std::string& port,
            std::string tried) {
  if (auto ended = ctx.err()) return fail(*ended);

  // Has to come before the lookup starts, as the lookup is what would load the modules.
  keepHostLookupBuiltIn();
  tcp::resolver resolver(eventLoop());
  // The callback writes to these locals by reference, so it must not run after this function has
  // returned; the same holds for the other waits here.
  std::optional<error_code> resolved;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, port, [&](const error_code& ec, tcp::resolver::results_type found) {
    resolved = ec;
    endpoints = std::move(found);
  });
  if (auto waited = runUntil(ctx, [&] { return resolved.has_value(); }, [&] { resolver.cancel(); }); !waited)
    return waited;
  if (*resolved) {
    bool unknown = *resolved == asio::error::host_not_found;
    return fail("dial tcp: lookup " + host + ": " + (unknown ? std::string("no such host") : causeText(*resolved)));
  }

  std::optional<error_code> connected;
  stream.async_connect(
      endpoints,
      [&](const error_code&, const tcp::endpoint& next) {
        tried = endpointText(next);
        return true;
      },
      [&](const error_code& ec, const tcp::endpoint&) { connected = ec; });
  if (auto waited = runUntil(ctx, [&] { return connected.has_value(); }, [&] { stream.cancel(); }); !waited)
    return waited;
  if (*connected) return fail("dial tcp " + tried + ": connect: " + causeText(*connected));
  // Requests and SSH packets are small and each waits for its answer: held
  // back for a delayed acknowledgement, every one would cost a round trip.
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  return {};
}

// Asks the proxy for a tunnel to the origin; from then on the connection is
// the origin's. The proxy sees the origin's name and nothing of the traffic.
status openProxyTunnel(const context& ctx, tcpStream& stream, const parsedUrl& origin, const proxyRoute& proxy) {
  std::string authority = hostPort(origin);
  auto failed = [&](const std::string& why) { return fail("CONNECT " + authority + ": " + why); };
  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  if (proxy.authorization) request.set(http::field::proxy_authorization, *proxy.authorization);
  std::optional<error_code> written;
  http::async_write(stream, request, [&](const error_code& ec, std::size_t) { written = ec; });
  if (auto waited = runUntil(ctx, [&] { return written.has_value(); }, [&] { stream.cancel(); }); !waited)
    return waited;
  if (*written) return failed(causeText(*written));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body, whatever its headers say
  std::optional<error_code> read;
  http::async_read_header(stream, buffer, parser, [&](const error_code& ec, std::size_t) { read = ec; });
  if (auto waited = runUntil(ctx, [&] { return read.has_value(); }, [&] { stream.cancel(); }); !waited)
    return waited;
  // A proxy that closes the connection without answering gives end_of_stream.
  if (*read) return failed(*read == http::error::end_of_stream ? "EOF" : causeText(*read));
  auto status = parser.get().result_int();
  // Any 2xx opens the tunnel. Another status fails with its number and reason, such as "407 Proxy
  // Authentication Required"; the reason is the proxy's own text, hence safeLine.
  if (status < 200 || status > 299)
    return failed(std::to_string(status) + " " + safeLine(parser.get().reason()));
  // A read can take in more than the header. The buffer ends with this function, so the origin's
  // stream would begin with those bytes missing.
  if (buffer.size() != 0) return failed("the proxy sent bytes of its own after its answer");
  return {};
}

}  // namespace

// Returns no text for a direct connection, or the proxy's shown form for one through a proxy. A
// plain http origin goes through a CONNECT tunnel too, so callers speak to the origin in the same
// way on either route.
result<std::optional<std::string>> connectTcp(const context& ctx, tcpStream& stream, const parsedUrl& url,
                                              const proxySettings& proxies) {
  auto route = proxyFor(proxies, url.tls, url.host, url.port);
  if (!route) return fail(route.error());
  if (!*route) {
    if (auto reached = dial(ctx, stream, url.host, url.port, hostPort(url)); !reached) return fail(reached.error());
    return std::nullopt;
  }
  const proxyRoute& proxy = **route;
  // Only the proxy's host is looked up here; the origin's name goes to the proxy unresolved, in
  // the CONNECT request.
  if (auto reached = dial(ctx, stream, proxy.host, proxy.port, proxy.address); !reached)
    return fail(reached.error().wrap(proxy.shown() + ": "));
  if (auto tunnelled = openProxyTunnel(ctx, stream, url, proxy); !tunnelled)
    return fail(tunnelled.error().wrap(proxy.shown() + ": "));
  return proxy.shown();
}

// The server name, the name check and the callback are all set before the handshake starts, since
// it is the handshake that uses them. When ctx ends it, the error is passed on without the proxy's
// name; other failures carry it.
status handshakeTls(const context& ctx, tlsStream& stream, const parsedUrl& url, const std::optional<std::string>& proxy) {
  if (auto ended = ctx.err()) return fail(*ended);
  auto failed = [&](error e) { return fail(proxy ? e.wrap(*proxy + ": ") : std::move(e)); };

  SSL* session = stream.native_handle();
  // Servers pick their certificate by the name; an address is never sent as one.
  if (!isIpAddress(url.host)) SSL_set_tlsext_host_name(session, url.host.c_str());
  // OpenSSL's own name check records a precise verdict ("hostname mismatch");
  // the callback rejects any certificate not issued for the host in any case.
  X509_VERIFY_PARAM* check = SSL_get0_param(session);
  // Certificates list addresses apart from DNS names, so an address needs the check made for it.
  if (isIpAddress(url.host))
    X509_VERIFY_PARAM_set1_ip_asc(check, url.host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(check, url.host.c_str(), url.host.size());
  error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) stream.set_verify_callback(ssl::host_name_verification(url.host), ec);
  if (ec) return failed(error("tls: " + causeText(ec)));

  std::optional<error_code> shaken;
  stream.async_handshake(ssl::stream_base::client, [&](const error_code& result) { shaken = result; });
  // The handshake waits on the TCP stream's reads and writes, so cancelling that layer is what
  // ends it.
  if (auto waited = runUntil(ctx, [&] { return shaken.has_value(); }, [&] { stream.next_layer().cancel(); }); !waited)
    return waited;
  if (*shaken) return failed(tlsError(stream, *shaken));
  return {};
}

}  // namespace tw::platform::detail
