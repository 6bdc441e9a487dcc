#include "platform/net/websocket.h"

// Every byte of an upload passes through Beast's masking loop: it alone is
// compiled for speed in a release program otherwise optimised for size.
#pragma GCC push_options
#pragma GCC optimize("O3")
#include <boost/beast/websocket/detail/mask.hpp>
#pragma GCC pop_options

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/safe_text.h"
#include "platform/net/detail/closed_by_peer.h"
#include "platform/net/detail/connections.h"
#include "platform/net/detail/socket_system.h"
#include "platform/net/detail/websocket_opening.h"
#include "platform/os/event_loop.h"
#include "platform/os/pending_operations.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::parseUrl, core::parsedUrl, core::result, core::safeLine,
      core::status;
using detail::causeText, detail::closedByPeer, detail::connectTcp, detail::handshakeTls, detail::keptConnection,
    detail::tcpStream, detail::tlsSettings, detail::tlsStream, detail::tunnelOpening;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr std::size_t readBlock = 256 * 1024;
// Frames are masked and sent through a buffer of this size; Beast's 4 KiB
// default costs a system call per 4 KiB of SSH traffic.
constexpr std::size_t frameBuffer = 64 * 1024;
// Closing allows 5 s to send the close frame and 5 s for the answer; Beast
// does both in one operation, so they share one bound. After a failure the
// close is a courtesy that a silent service must not turn into a wait.
constexpr auto closeTime = std::chrono::seconds(10);
constexpr auto briefCloseTime = std::chrono::seconds(1);

error dialError(const error& cause) { return cause.wrap("failed to WebSocket dial: "); }

using clock = std::chrono::steady_clock;

std::string wholeSeconds(clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct webSocketStream::impl {
  virtual ~impl() = default;
  virtual void read(readDone done) = 0;
  virtual void write(std::string& message, writeDone done) = 0;
  virtual void forgetHandlers() = 0;
  virtual void close(closeWait wait) = 0;
  virtual void drop() = 0;
  // Drops the connection and lets `self` (this tunnel) go with the last
  // operation still under way, without waiting for it.
  virtual void release(std::unique_ptr<impl> self) = 0;
};

namespace {

template <class Next>
class wsTunnel final : public webSocketStream::impl {
 public:
  template <class... Args>
  explicit wsTunnel(Args&&... args) : ws_(std::forward<Args>(args)...), buffer_(readBlock) {}

  // Reached with nothing under way: an open tunnel ends through release().
  ~wsTunnel() override = default;

  // Connection, TLS when asked for, and the upgrade, all under `opening`.
  std::optional<dialFailure> open(const context& opening, const parsedUrl& url, const std::vector<httpHeader>& headers,
                                  const proxySettings& proxies) {
    auto connected = connectTcp(opening, tcp(), url, proxies);
    if (!connected) return dialFailure{0, dialError(connected.error())};
    if constexpr (std::is_same_v<Next, tlsStream>) {
      if (auto secured = handshakeTls(opening, ws_.next_layer(), url, *connected); !secured)
        return dialFailure{0, dialError(secured.error())};
    }
    return upgrade(opening, url, headers);
  }

  // The upgrade alone, on a connection that is already open.
  std::optional<dialFailure> upgrade(const context& opening, const parsedUrl& url,
                                     const std::vector<httpHeader>& headers) {
    configure(headers);

    websocket::response_type response;
    std::optional<error_code> upgraded;
    ws_.async_handshake(response, url.hostHeader, url.target, [&](const error_code& ec) { upgraded = ec; });
    auto waited = runUntil(opening, [&] { return upgraded.has_value(); }, [&] { tcp().close(); });
    if (!waited) return dialFailure{0, dialError(waited.error())};
    if (!*upgraded) {
      if (auto unasked = unaskedChoice(response)) return dialFailure{0, dialError(error(*unasked))};
      return std::nullopt;
    }
    // Beast marks the answer 500 before anything arrives: its status counts
    // only when a whole answer came and Beast judged it, with an error of its
    // WebSocket kind. Anything else (the connection closed, a transport
    // failure) got no answer.
    if (upgraded->category() == websocket::make_error_code(websocket::error::upgrade_declined).category())
      return dialFailure{static_cast<int>(response.result_int()), error("the service refused the upgrade")};
    closedBeforeAnswer_ = closedByPeer(*upgraded);
    return dialFailure{0, dialError(error(causeText(*upgraded)))};
  }

  bool closedBeforeAnswer() const { return closedBeforeAnswer_; }

  void bind(const context& ctx, keepalive timing) {
    cancelled_ = ctx.onCancel([this] { drop(); });
    timing_ = timing;
    lastSent_ = lastHeard_ = lastMoved_ = clock::now();
    // Pongs, pings and the close frame count as signs of life as much as data.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      lastHeard_ = clock::now();
      if (kind == websocket::frame_type::close) closeHeard_ = true;
    });
    scheduleCheck();
  }

  void read(webSocketStream::readDone done) override {
    readHandler_ = std::move(done);
    if (failure_) return deliverLater(*failure_);
    reading_ = true;
    readSince_ = clock::now();
    ws_.async_read_some(asio::buffer(buffer_), [this, op = pending_.start()](const error_code& ec, std::size_t n) {
      reading_ = false;
      lastHeard_ = clock::now();
      if (!ec && ws_.got_text()) return refuseText();
      if (!ec && n == 0) return read(std::exchange(readHandler_, nullptr));  // an empty message
      auto handler = std::exchange(readHandler_, nullptr);
      result<std::string_view> got = ec ? readEnd(ec) : result<std::string_view>(std::string_view(buffer_.data(), n));
      if (handler) handler(got);
    });
  }

  void write(std::string& message, webSocketStream::writeDone done) override {
    writeHandler_ = std::move(done);
    message_.swap(message);
    message.clear();
    if (failure_ || state_ != live) {
      auto why = failure_.value_or(error("websocket: the tunnel is closed"));
      asio::post(eventLoop(), [this, why, op = pending_.start()] {
        if (auto handler = std::exchange(writeHandler_, nullptr)) handler(fail(why));
      });
      return;
    }
    writing_ = true;
    lastSent_ = lastMoved_ = clock::now();
    ws_.async_write(asio::buffer(message_), [this, op = pending_.start()](const error_code& ec, std::size_t) {
      writing_ = false;
      lastSent_ = lastMoved_ = clock::now();
      auto handler = std::exchange(writeHandler_, nullptr);
      if (ec && !failure_) failure_ = error("websocket: " + causeText(ec));
      if (handler) handler(ec ? status(fail(*failure_)) : status());
    });
  }

  void forgetHandlers() override {
    readHandler_ = nullptr;
    writeHandler_ = nullptr;
  }

  void close(closeWait wait) override {
    if (state_ == live && ws_.is_open()) {
      state_ = closing;
      bool closed = false;
      ws_.async_close(websocket::close_code::normal,
                      [&closed, op = pending_.start()](const error_code&) { closed = true; });
      auto bound = wait == closeWait::full ? closeTime : briefCloseTime;
      (void)runUntil(context::background().withTimeout(bound), [&] { return closed; }, [this] { drop(); });
    }
    drop();
    awaitPending();
  }

  void drop() override {
    if (state_ == dropped) return;
    state_ = dropped;
    check_.cancel();
    // Pending operations end with operation_aborted. The close alone ends
    // them on Linux and Windows, but wine leaves a write that waits for room
    // under way for ever: cancelled first, it ends everywhere.
    error_code ignored;
    tcp().socket().cancel(ignored);
    tcp().close();
  }

  void release(std::unique_ptr<webSocketStream::impl> self) override {
    forgetHandlers();
    drop();
    pending_.leave(std::move(self));
  }

 private:
  enum lifecycle { live, closing, dropped };

  tcpStream& tcp() { return beast::get_lowest_layer(ws_); }

  void configure(const std::vector<httpHeader>& headers) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& h : headers) request.set(h.name, h.value);
    }));
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(frameBuffer);
    ws_.read_message_max(0);  // no limit: messages are streamed, never held whole
  }

  // The program offers no extension and no subprotocol, so an answer that
  // names one speaks a protocol that this side does not (Beast would even
  // switch compression on for an extension it never offered).
  static std::optional<std::string> unaskedChoice(const websocket::response_type& response) {
    namespace http = beast::http;
    for (auto [field, kind] : {std::pair{http::field::sec_websocket_extensions, "an extension"},
                               std::pair{http::field::sec_websocket_protocol, "a subprotocol"}}) {
      if (auto found = response.find(field); found != response.end())
        return std::string("the service chose ") + kind + " that was not offered: " + safeLine(found->value());
    }
    return std::nullopt;
  }

  // A close frame of 1000 or 1001 is the end of the stream; anything else fails
  // it. A service that drops the connection right after its close frame makes
  // Beast report the failed answer, but the frame says what happened.
  result<std::string_view> readEnd(const error_code& ec) {
    if (ec == websocket::error::closed || closeHeard_) {
      auto code = ws_.reason().code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) return std::string_view();
      std::string reason(ws_.reason().reason.data(), ws_.reason().reason.size());
      failure_ = error("websocket: close " + std::to_string(code) + (reason.empty() ? "" : " " + safeLine(reason)));
    } else if (!failure_) {
      failure_ = error("websocket: " + causeText(ec));
    }
    return fail(*failure_);
  }

  // A text message does not belong in the byte stream: it fails the stream and
  // the tunnel says so with close status 1003.
  void refuseText() {
    failure_ = error("websocket: unexpected text message");
    if (auto handler = std::exchange(readHandler_, nullptr)) handler(fail(*failure_));
    if (state_ != live) return;
    state_ = closing;
    ws_.async_close(websocket::close_reason(websocket::close_code::unknown_data, "binary messages only"),
                    [this, op = pending_.start()](const error_code&) { drop(); });
  }

  void scheduleCheck() {
    check_.expires_after(timing_.checkEvery);
    check_.async_wait([this, op = pending_.start()](const error_code& ec) {
      if (ec || state_ != live) return;
      checkLife();
      if (state_ == live) scheduleCheck();
    });
  }

  // A read that has waited too long with nothing heard, or a write that has
  // moved nothing for as long, means a dead path; otherwise a quiet sending
  // side gets a ping. While a write is under way, it alone decides: Beast
  // holds back a read that has met a ping until the pong can go out after it.
  void checkLife() {
    auto now = clock::now();
    if (reading_ && !writing_ && now - std::max(lastHeard_, readSince_) >= timing_.deadAfter) {
      failure_ = error("tunnel: no answer from the service for " + wholeSeconds(timing_.deadAfter) + " s");
      return drop();
    }
    if (writing_) {
      // A figure of the system's that stays the same while a write waits
      // for a service that reads nothing.
      auto progress = detail::sendProgress(tcp().socket());
      if (progress && progress != lastProgress_) lastMoved_ = now;
      lastProgress_ = progress;
      if (now - lastMoved_ >= timing_.deadAfter) {
        failure_ = error("tunnel: the service took no data for " + wholeSeconds(timing_.deadAfter) + " s");
        return drop();
      }
    }
    if (pinging_ || now - lastSent_ < timing_.pingAfter) return;
    pinging_ = true;
    lastSent_ = now;
    ws_.async_ping({}, [this, op = pending_.start()](const error_code&) { pinging_ = false; });
  }

  void deliverLater(error why) {
    asio::post(eventLoop(), [this, why, op = pending_.start()] {
      if (auto handler = std::exchange(readHandler_, nullptr)) handler(fail(why));
    });
  }

  // Runs the loop until every operation that refers to this object has ended:
  // the last step of a close, so that nothing completes after it.
  void awaitPending() {
    runLoopUntil([this] { return pending_.idle(); });
  }

  websocket::stream<Next> ws_;
  std::vector<char> buffer_;
  std::string message_;  // the write under way, or the spent buffer of the last one
  webSocketStream::readDone readHandler_;
  webSocketStream::writeDone writeHandler_;
  std::optional<error> failure_;
  lifecycle state_ = live;
  pendingOperations<webSocketStream::impl> pending_;
  context::subscription cancelled_;
  keepalive timing_;
  asio::steady_timer check_{eventLoop()};
  clock::time_point lastSent_, lastHeard_, readSince_;
  clock::time_point lastMoved_;        // a write last began, ended or moved bytes out
  std::optional<std::uint64_t> lastProgress_;  // the socket's send progress at the last check
  bool reading_ = false;
  bool writing_ = false;
  bool closeHeard_ = false;  // the service's close frame has come
  bool pinging_ = false;
  bool closedBeforeAnswer_ = false;
};

template <class Next>
std::unique_ptr<wsTunnel<Next>> freshTunnel() {
  if constexpr (std::is_same_v<Next, tlsStream>)
    return std::make_unique<wsTunnel<Next>>(eventLoop(), tlsSettings());
  else
    return std::make_unique<wsTunnel<Next>>(eventLoop());
}

// One opening: the tunnel's context and the opening's own, which adds the
// opening's deadline; the address; and what the transport gave.
struct openingSteps {
  const context& ctx;
  const context& opening;
  const parsedUrl& url;
  const tunnelOpening& given;
};

template <class Next>
std::expected<std::unique_ptr<webSocketStream::impl>, dialFailure> openOver(const openingSteps& steps,
                                                                            std::unique_ptr<Next> reused) {
  const tunnelRequest& request = steps.given.request;
  if (reused) {
    auto t = std::make_unique<wsTunnel<Next>>(std::move(*reused));
    auto failed = t->upgrade(steps.opening, steps.url, request.headers);
    if (!failed) {
      t->bind(steps.ctx, request.timing);
      return t;
    }
    // A kept connection that the server closed while idle: once more, fresh.
    if (!t->closedBeforeAnswer() || steps.opening.err()) return std::unexpected(std::move(*failed));
  }
  auto t = freshTunnel<Next>();
  if (auto failed = t->open(steps.opening, steps.url, request.headers, steps.given.proxies))
    return std::unexpected(std::move(*failed));
  t->bind(steps.ctx, request.timing);
  return t;
}

}  // namespace

tunnelOpened detail::openWebSocket(const context& ctx, tunnelOpening given) {
  auto parsed = parseUrl(given.request.url);
  if (!parsed) return std::unexpected(dialFailure{0, dialError(parsed.error())});
  keptConnection kept = given.kept.take(*parsed);
  context opening = ctx.withTimeout(given.request.openTimeout);
  openingSteps steps{ctx, opening, *parsed, given};
  auto opened = parsed->tls ? openOver<tlsStream>(steps, std::move(kept.tls))
                            : openOver<tcpStream>(steps, std::move(kept.tcp));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::make_unique<webSocketStream>(std::move(*opened));
}

result<std::size_t> awaitFirstBytes(const context& ctx, webSocketStream& t) {
  std::optional<result<std::size_t>> got;
  bool aborted = false;
  t.read([&](result<std::string_view> piece) {
    if (!piece) {
      got = fail(piece.error());
    } else if (piece->empty()) {
      got = fail("tunnel: the service ended the tunnel before its first byte");
    } else {
      got = piece->size();
    }
  });
  auto waited = runUntil(ctx, [&] { return got.has_value() || aborted; }, [&] {
    t.drop();
    aborted = true;
  });
  t.forgetHandlers();
  if (!waited) return fail(waited.error());
  if (!got) return fail(context::deadlineError());
  return *got;
}

webSocketStream::webSocketStream(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
webSocketStream::~webSocketStream() {
  auto* i = impl_.get();
  i->release(std::move(impl_));
}

void webSocketStream::read(readDone done) { impl_->read(std::move(done)); }
void webSocketStream::write(std::string& message, writeDone done) {
  impl_->write(message, std::move(done));
}
void webSocketStream::forgetHandlers() { impl_->forgetHandlers(); }
void webSocketStream::close(closeWait wait) { impl_->close(wait); }
void webSocketStream::drop() { impl_->drop(); }

}  // namespace tw::platform
