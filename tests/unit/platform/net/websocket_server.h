// A WebSocket server on the tests' own event loop, for the tunnel's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include "platform/net/http.h"
#include "platform/net/websocket.h"
#include "platform/os/event_loop.h"

namespace tw::platform::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct step {
  // stall: from here on neither reads nor writes, so not even pings are answered.
  // pingOnly: from here on reads nothing, but sends a ping every `code` ms.
  // close: a close frame of status `code` (0: an empty frame) and reason `data`.
  // closeAndReset: the same frame, then the connection reset without waiting
  // for the answer.
  enum kind { binary, text, close, stall, pingOnly, closeAndReset } what;
  std::string data;
  std::uint16_t code = 0;
};

// One connection of a WebSocket server on the test's own event loop: it
// answers plain requests before the opening with an empty object, answers
// the opening (or refuses it with an HTTP status), plays its script, then
// reads what the client sends until the client closes.
class fakeServer {
 public:
  explicit fakeServer(std::vector<step> script, unsigned refuseWith = 0)
      : acceptor_(eventLoop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        refuseWith_(refuseWith) {
    acceptNext();
  }

  ~fakeServer() {
    error_code ignored;
    acceptor_.close(ignored);
    pinger_.cancel();
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
    auto& loop = eventLoop();
    loop.restart();
    while (loop.poll() > 0) {
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/ssh"; }

  // Headers added to the answer that completes the upgrade.
  std::vector<std::pair<http::field, std::string>> upgradeHeaders;
  http::request<http::string_body> request;  // the opening request
  int requests = 0;
  int connections = 0;
  // After answering a plain request the server closes that connection, as a
  // server does with one left idle, and takes the next.
  bool closeAfterPlain = false;
  std::vector<std::string> received;  // the client's messages
  std::optional<int> closeCode;       // the status of the client's close frame
  int pings = 0;                      // pings the client sent, answered while reading
  bool ended = false;

 private:
  void acceptNext() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket s) {
      if (!ec) serve(std::move(s));
    });
  }

  void serve(tcp::socket socket) {
    ++connections;
    ws_.emplace(std::move(socket));
    readRequest();
  }

  void readRequest() {
    request = {};
    http::async_read(ws_->next_layer(), buffer_, request, [this](const error_code& ec, std::size_t) {
      ++requests;
      if (ec) return end();
      if (!websocket::is_upgrade(request)) return answerPlain();
      if (refuseWith_ != 0) return refuse();
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
      });
      ws_->set_option(websocket::stream_base::decorator([this](websocket::response_type& response) {
        for (const auto& [field, value] : upgradeHeaders) response.set(field, value);
      }));
      ws_->async_accept(request, [this](const error_code& accepted) {
        if (accepted) return end();
        play(0);
      });
    });
  }

  // A request before the opening, such as the account state's, on the same
  // connection, which stays open.
  void answerPlain() {
    plain_ = {http::status::ok, 11};
    plain_.body() = "{}";
    plain_.keep_alive(true);
    plain_.prepare_payload();
    http::async_write(ws_->next_layer(), plain_, [this](const error_code& ec, std::size_t) {
      if (ec) return end();
      if (!closeAfterPlain) return readRequest();
      error_code ignored;
      ws_->next_layer().close(ignored);
      buffer_.clear();
      acceptNext();
    });
  }

  void refuse() {
    response_.result(refuseWith_);
    response_.set(http::field::location, "/v1/ssh");
    response_.body() = "{\"error\":\"no\"}";
    response_.prepare_payload();
    http::async_write(ws_->next_layer(), response_, [this](const error_code&, std::size_t) { end(); });
  }

  void play(std::size_t i) {
    if (i == script_.size()) return readAll();
    const step& s = script_[i];
    if (s.what == step::stall) return;
    if (s.what == step::pingOnly) return pingEvery(std::chrono::milliseconds(s.code));
    if (s.what == step::closeAndReset) return closeAndReset(s);
    if (s.what == step::close) {
      websocket::close_reason reason(static_cast<websocket::close_code>(s.code), s.data);
      ws_->async_close(reason, [this](const error_code&) { end(); });
      return;
    }
    ws_->text(s.what == step::text);
    ws_->auto_fragment(false);
    ws_->async_write(asio::buffer(s.data), [this, i](const error_code& ec, std::size_t) {
      if (ec) return end();
      play(i + 1);
    });
  }

  void readAll() {
    ws_->async_read(inbox_, [this](const error_code& ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) closeCode = ws_->reason().code;
        return end();
      }
      received.push_back(beast::buffers_to_string(inbox_.data()));
      inbox_.consume(inbox_.size());
      readAll();
    });
  }

  void closeAndReset(const step& s) {
    frame_ = {'\x88', static_cast<char>(2 + s.data.size()), static_cast<char>(s.code >> 8), static_cast<char>(s.code & 0xff)};
    frame_ += s.data;
    auto& socket = ws_->next_layer();
    asio::async_write(socket, asio::buffer(frame_), [this, &socket](const error_code&, std::size_t) {
      error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      end();
    });
  }

  void pingEvery(std::chrono::milliseconds interval) {
    pinger_.expires_after(interval);
    pinger_.async_wait([this, interval](const error_code& ec) {
      if (ec) return;
      ws_->async_ping({}, [this, interval](const error_code& failed) {
        if (!failed) pingEvery(interval);
      });
    });
  }

  void end() { ended = true; }

  tcp::acceptor acceptor_;
  std::vector<step> script_;
  unsigned refuseWith_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer inbox_;
  http::response<http::string_body> response_{http::status::ok, 11};
  http::response<http::string_body> plain_;
  asio::steady_timer pinger_{eventLoop()};
  std::string frame_;
};

inline const std::vector<httpHeader> headers{{"Authorization", "Bearer t"}, {"User-Agent", "Tarnwick/3"}};

// The tunnel to `url` as the client opens it, through a transport of its own.
inline tunnelOpened openTunnelTo(const std::string& url,
                                 std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(5),
                                 const core::context& ctx = core::context::background(), keepalive timing = {}) {
  return newHttpTransport()->openTunnel(ctx, {url, headers, openTimeout, timing});
}

inline std::unique_ptr<webSocketStream> openTo(const fakeServer& server, const core::context& ctx = core::context::background(),
                                               keepalive timing = {}) {
  auto opened = openTunnelTo(server.url(), std::chrono::seconds(5), ctx, timing);
  if (!opened) ADD_FAILURE() << opened.error().httpStatus << " " << opened.error().err.message;
  return opened ? std::move(*opened) : nullptr;
}

// Runs the event loop until `done`, for at most ten seconds.
inline void runFor(const std::function<bool()>& done) {
  ASSERT_TRUE(runUntil(core::context::background().withTimeout(std::chrono::seconds(10)), done, [] {}).has_value());
}

}  // namespace tw::platform::fake
