// The TLS settings and handshake on whatever system the tests run on: the
// system's trust store refuses what it does not hold, a trusted certificate
// passes, and one issued for another host name fails.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/x509.h>

#include "platform/net/detail/connections.h"
#include "platform/net/detail/trust_store.h"
#include "platform/os/event_loop.h"
#include "self_signed.h"

namespace tw::platform::detail {

using core::context, core::status;
using fake::selfSigned;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One TLS server connection on the tests' event loop, presenting `identity`.
class tlsServer {
 public:
  // The accept is only armed here: it and the server's half of the handshake go forward while
  // something runs the event loop, as the client's handshake does. The handlers keep `this`, so
  // the object has to stay where it is until its destructor has drained them.
  explicit tlsServer(const selfSigned& identity) {
    SSL_CTX_use_certificate(settings_.native_handle(), identity.certificate.get());
    SSL_CTX_use_PrivateKey(settings_.native_handle(), identity.key.get());
    acceptor_.async_accept([this](const error_code& ec, tcp::socket s) {
      if (ec) return;
      stream_.emplace(std::move(s), settings_);
      stream_->async_handshake(ssl::stream_base::server, [](const error_code&) {});
    });
  }
  // Closing the sockets makes the pending accept or handshake complete with an error. The loop is
  // then polled until no handler is ready, so that none runs later on a destroyed server. The
  // restart comes first because a stopped loop would return from poll at once and leave them
  // queued.
  ~tlsServer() {
    error_code ignored;
    acceptor_.close(ignored);
    if (stream_) stream_->next_layer().close(ignored);
    auto& loop = eventLoop();
    loop.restart();
    while (loop.poll() > 0) {
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  ssl::context settings_{ssl::context::tls_server};
  tcp::acceptor acceptor_{eventLoop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<ssl::stream<tcp::socket>> stream_;
};

// The client's handshake with `server` under `trust`, for the host name `host`.
status handshakeWith(const tlsServer& server, ssl::context& trust, const std::string& host) {
  tlsStream client(eventLoop(), trust);
  // This blocking connect returns before the server's accept handler has run, because the kernel
  // completes connections to a listening socket by itself.
  client.next_layer().socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  core::parsedUrl url;
  url.tls = true;
  url.host = host;
  url.port = std::to_string(server.port());
  return handshakeTls(context::background().withTimeout(10s), client, url);
}

ssl::context clientSettings() {
  ssl::context settings(ssl::context::tls_client);
  // Without this an OpenSSL client finishes the handshake even when the certificate does not
  // verify, and the refusals expected below would not come.
  settings.set_verify_mode(ssl::verify_peer);
  return settings;
}

// Reports each variable as unset, so that an SSL_CERT_FILE or SSL_CERT_DIR on the machine cannot
// replace the system's store.
const environmentLookup noVariables = [](const char*) { return std::optional<std::string>(); };

TEST(tls, theSystemsTrustStoreRefusesACertificateItDoesNotHold) {
  selfSigned identity("localhost");
  tlsServer server(identity);
  auto settings = clientSettings();
  trustCertificates(settings, noVariables);
  auto shaken = handshakeWith(server, settings, "localhost");
  ASSERT_FALSE(shaken);
  EXPECT_EQ(shaken.error().message, "tls: failed to verify certificate: x509: self-signed certificate");
}

TEST(tls, aTrustedCertificatePassesForItsOwnHostNameOnly) {
  selfSigned identity("localhost");
  struct {
    std::string host;
    std::string failure;
  } cases[] = {{"localhost", ""},
               {"otherhost", "tls: failed to verify certificate: x509: hostname mismatch"},
               {"127.0.0.1", "tls: failed to verify certificate: x509: IP address mismatch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A server accepts a single connection, so each host name needs a new one.
    tlsServer server(identity);
    auto settings = clientSettings();
    // The store takes its own reference to the certificate, and `identity` keeps the one it owns.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(settings.native_handle()), identity.certificate.get());
    auto shaken = handshakeWith(server, settings, c.host);
    EXPECT_EQ(shaken ? "" : shaken.error().message, c.failure);
  }
}

}  // namespace
}  // namespace tw::platform::detail
