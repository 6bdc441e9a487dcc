#include "platform/net/http.h"

#include <algorithm>
#include <expected>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/net/detail/closed_by_peer.h"
#include "platform/net/detail/connections.h"
#include "platform/net/detail/websocket_opening.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::parseUrl, core::parsedUrl, core::result;
using detail::causeText, detail::closedByPeer, detail::connectTcp, detail::handshakeTls, detail::keptConnection,
    detail::keptConnections, detail::openWebSocket, detail::stillIdle, detail::tcpStream, detail::tlsSettings,
    detail::tlsStream;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

using outgoing = http::request<http::string_body>;

// "Get", "Post": the method as it leads an error text.
std::string methodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  return word;
}

bool safeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

result<outgoing> buildRequest(const httpRequest& request, const parsedUrl& url) {
  auto verb = http::string_to_verb(request.method);
  if (verb != http::verb::get && verb != http::verb::post)
    return fail("invalid method \"" + request.method + "\"");
  outgoing message(verb, url.target, 11);
  message.set(http::field::host, url.hostHeader);
  for (const auto& header : request.headers) {
    // A line break in a value would start a header of the peer's choosing.
    if (header.name.empty() || !safeHeaderValue(header.name) || !safeHeaderValue(header.value))
      return fail("invalid header field value for \"" + header.name + "\"");
    message.set(header.name, header.value);
  }
  if (request.body) message.body() = *request.body;
  message.prepare_payload();
  return message;
}

std::string readCause(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  return causeText(ec);
}

// How an exchange on one connection ended without a response.
struct attemptFailure {
  error cause;
  // The peer closed the connection before it had the whole request, or,
  // for a request that may be received twice, before sending a byte of the
  // response: a kept connection that the server dropped while idle.
  bool closedBeforeResponse = false;
};

// One open connection to one origin, kept between exchanges while the server allows.
class connection {
 public:
  static result<std::unique_ptr<connection>> open(const context& ctx, const parsedUrl& url,
                                                  const proxySettings& proxies) {
    auto made = std::unique_ptr<connection>(new connection(url));
    auto connected = connectTcp(ctx, made->tcp(), url, proxies);
    if (!connected) return fail(connected.error());
    if (made->tls_)
      if (auto shaken = handshakeTls(ctx, *made->tls_, url, *connected); !shaken) return fail(shaken.error());
    return made;
  }

  bool serves(const parsedUrl& url) const {
    return url.tls == (tls_ != nullptr) && url.host == host_ && url.port == port_;
  }
  bool reusable() const { return reusable_; }
  // See stillIdle: no close or byte from the server since the last answer.
  bool stillIdle() { return buffer_.size() == 0 && detail::stillIdle(tcp()); }

  // The connection itself, when no byte of a next answer has arrived early.
  keptConnection release() {
    if (buffer_.size() != 0) return {};
    return {std::move(tcp_), std::move(tls_)};
  }

  // `repeatable`: the request may reach the server twice (see attemptFailure).
  std::expected<httpResponse, attemptFailure> exchange(const context& ctx, outgoing& message, bool repeatable,
                                                       std::size_t limit) {
    if (tls_) return exchangeOn(*tls_, ctx, message, repeatable, limit);
    return exchangeOn(*tcp_, ctx, message, repeatable, limit);
  }

 private:
  explicit connection(const parsedUrl& url) : host_(url.host), port_(url.port) {
    if (url.tls)
      tls_ = std::make_unique<tlsStream>(eventLoop(), tlsSettings());
    else
      tcp_ = std::make_unique<tcpStream>(eventLoop());
  }

  tcpStream& tcp() { return tls_ ? tls_->next_layer() : *tcp_; }

  // Runs one asynchronous step to its end or to the end of ctx, which aborts
  // the socket's pending operations.
  template <class Start>
  std::expected<void, attemptFailure> step(const context& ctx, error_code& ec, Start start) {
    bool finished = false;
    start([&](const error_code& result, std::size_t) {
      ec = result;
      finished = true;
    });
    auto waited = runUntil(ctx, [&] { return finished; }, [&] { tcp().cancel(); });
    if (!waited) return std::unexpected(attemptFailure{waited.error()});
    return {};
  }

  template <class Stream>
  std::expected<httpResponse, attemptFailure> exchangeOn(Stream& stream, const context& ctx, outgoing& message,
                                                         bool repeatable, std::size_t limit) {
    reusable_ = false;
    if (auto ended = ctx.err()) return std::unexpected(attemptFailure{*ended});

    error_code ec;
    if (auto ran = step(ctx, ec, [&](auto handler) { http::async_write(stream, message, handler); }); !ran)
      return std::unexpected(ran.error());
    if (ec) return std::unexpected(attemptFailure{error(causeText(ec)), closedByPeer(ec)});

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the limit is ours, applied while reading
    if (auto ran = step(ctx, ec, [&](auto handler) { http::async_read_header(stream, buffer_, parser, handler); });
        !ran)
      return std::unexpected(ran.error());
    // The server may have acted on a request it received before closing, so
    // only one that may arrive twice is sent again after that; any other
    // only when its write failed, as the server never had all of it.
    if (ec)
      return std::unexpected(attemptFailure{error(readCause(ec)), repeatable && closedByPeer(ec) && !parser.got_some()});

    httpResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    readBody(stream, ctx, parser, limit, response);
    reusable_ = !response.bodyError && parser.is_done() && parser.get().keep_alive();
    return response;
  }

  // Reads the body in blocks, never past `limit`; a failure part way is kept
  // beside what arrived.
  template <class Stream>
  void readBody(Stream& stream, const context& ctx, http::response_parser<http::buffer_body>& parser,
                std::size_t limit, httpResponse& response) {
    char block[16384];
    while (!parser.is_done() && response.body.size() < limit) {
      std::size_t room = std::min(sizeof block, limit - response.body.size());
      parser.get().body().data = block;
      parser.get().body().size = room;
      error_code ec;
      auto ran = step(ctx, ec, [&](auto handler) { http::async_read(stream, buffer_, parser, handler); });
      response.body.append(block, room - parser.get().body().size);
      if (!ran) {
        response.bodyError = ran.error().cause;
        return;
      }
      if (ec && ec != http::error::need_buffer) {
        response.bodyError = error(readCause(ec));
        return;
      }
    }
  }

  std::string host_;
  std::string port_;
  std::unique_ptr<tcpStream> tcp_;
  std::unique_ptr<tlsStream> tls_;
  beast::flat_buffer buffer_{65536};
  bool reusable_ = false;
};

class realTransport : public httpTransport, private keptConnections {
 public:
  explicit realTransport(proxySettings proxies) : proxies_(std::move(proxies)) {}

  // The connection of the last exchange carries the upgrade too.
  tunnelOpened openTunnel(const context& ctx, const tunnelRequest& request) override {
    return openWebSocket(ctx, {request, proxies_, *this});
  }

  result<httpResponse> exchange(const context& ctx, const httpRequest& request, std::size_t bodyLimit) override {
    std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
    auto url = parseUrl(request.url);
    if (!url) return fail(url.error().wrap(prefix));
    auto message = buildRequest(request, *url);
    if (!message) return fail(message.error().wrap(prefix));

    // A kept connection that the server closed while idle is left before the
    // request goes: closed before reading it, the server cannot have acted on it.
    if (kept_ && (!kept_->serves(*url) || !kept_->stillIdle())) kept_.reset();
    bool repeatable = message->method() == http::verb::get || request.idempotent;
    // The server may still close it as the request goes; then the request
    // goes once more on a fresh connection when it may (see exchangeOn).
    for (bool retried = false;; retried = true) {
      bool reused = kept_ != nullptr;
      if (!kept_) {
        auto opened = connection::open(ctx, *url, proxies_);
        if (!opened) return fail(opened.error().wrap(prefix));
        kept_ = std::move(*opened);
      }
      auto answered = kept_->exchange(ctx, *message, repeatable, bodyLimit);
      if (answered) {
        if (answered->bodyError) answered->bodyError = answered->bodyError->wrap(prefix);
        if (!kept_->reusable()) kept_.reset();
        return std::move(*answered);
      }
      kept_.reset();
      if (!reused || retried || !answered.error().closedBeforeResponse || ctx.err())
        return fail(answered.error().cause.wrap(prefix));
    }
  }

 private:
  // The kept connection, when it is idle and serves `url`'s origin; it is no
  // longer the transport's.
  keptConnection take(const parsedUrl& url) override {
    if (!kept_ || !kept_->serves(url) || !kept_->stillIdle()) return {};
    auto taken = kept_->release();
    kept_.reset();
    return taken;
  }

  proxySettings proxies_;
  std::unique_ptr<connection> kept_;
};

}  // namespace

// A transport of its own kind, such as a test's stand-in, carries no tunnel.
tunnelOpened httpTransport::openTunnel(const context&, const tunnelRequest&) {
  return std::unexpected(dialFailure{0, error("failed to WebSocket dial: this transport carries no tunnel")});
}

std::shared_ptr<httpTransport> newHttpTransport(proxySettings proxies) {
  return std::make_shared<realTransport>(std::move(proxies));
}

}  // namespace tw::platform
