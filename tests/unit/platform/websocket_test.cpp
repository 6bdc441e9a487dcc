/*
 * Tests the WebSocket tunnel against a server that runs on the same event loop and thread, so
 * neither side moves unless a test runs the loop. A fakeServer takes one connection, answers or
 * refuses the opening, plays its steps in order and then records what the client sends. Tests open
 * a tunnel with openTo, start reads or writes whose callbacks set local variables, and call runFor
 * until those or the server's fields show the result. The server must be created before the
 * tunnel, because the URL contains the port it was given.
 */
#include "platform/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/event_loop.h"

namespace tw::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One thing the server does. The data is the payload of a message and the code is the status of a
// close; a close step sends no data.
struct step {
  enum kind { binary, text, close } what;
  std::string data;
  std::uint16_t code = 0;
};

// One connection of a WebSocket server on the test's own event loop: it
// answers the opening (or refuses it with an HTTP status), plays its script,
// then reads what the client sends until the client closes.
class fakeServer {
 public:
  // Port 0 lets the system pick a free one, which url() reads back. A refuseWith of 0 means the
  // opening is accepted.
  explicit fakeServer(std::vector<step> script, unsigned refuseWith = 0)
      : acceptor_(eventLoop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        refuseWith_(refuseWith) {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket s) {
      if (!ec) serve(std::move(s));
    });
  }

  // Pending handlers hold a pointer to this object. Closing the sockets makes them complete with
  // an error, and polling runs them while the members still exist.
  ~fakeServer() {
    error_code ignored;
    acceptor_.close(ignored);
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
    auto& loop = eventLoop();
    // An earlier run may have left the loop stopped, and a stopped loop runs no handlers until it
    // is restarted.
    loop.restart();
    while (loop.poll() > 0) {
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/ssh"; }

  http::request<http::string_body> request;  // the opening request
  int requests = 0;
  std::vector<std::string> received;  // the client's messages
  std::optional<int> closeCode;       // the status of the client's close frame
  bool ended = false;

 private:
  void serve(tcp::socket socket) {
    ws_.emplace(std::move(socket));
    // The opening is read as plain HTTP, before the WebSocket layer sees it, so that tests can
    // inspect its headers and the server can refuse it with any status.
    http::async_read(ws_->next_layer(), buffer_, request, [this](const error_code& ec, std::size_t) {
      ++requests;
      if (ec) return end();
      if (refuseWith_ != 0) return refuse();
      ws_->async_accept(request, [this](const error_code& accepted) {
        if (accepted) return end();
        play(0);
      });
    });
  }

  void refuse() {
    response_.result(refuseWith_);
    // Gives a redirect such as 302 a target, so that a client that follows redirects would have
    // somewhere to go.
    response_.set(http::field::location, "/v1/ssh");
    response_.body() = "{\"error\":\"no\"}";
    response_.prepare_payload();
    http::async_write(ws_->next_layer(), response_, [this](const error_code&, std::size_t) { end(); });
  }

  // Plays step i and, from its completion, step i + 1, so one write is under way at a time. Past
  // the last step the server turns to reading; a close step ends the script without that.
  void play(std::size_t i) {
    if (i == script_.size()) return readAll();
    const step& s = script_[i];
    if (s.what == step::close) {
      ws_->async_close(websocket::close_reason(s.code), [this](const error_code&) { end(); });
      return;
    }
    ws_->text(s.what == step::text);
    // Sends the message as a single frame, however large, where Beast would otherwise split it.
    ws_->auto_fragment(false);
    ws_->async_write(asio::buffer(s.data), [this, i](const error_code& ec, std::size_t) {
      if (ec) return end();
      play(i + 1);
    });
  }

  void readAll() {
    ws_->async_read(inbox_, [this](const error_code& ec, std::size_t) {
      if (ec) {
        // Only a close frame from the client sets the code. A dropped connection ends here too but
        // leaves it empty, which is how the tests tell the two apart.
        if (ec == websocket::error::closed) closeCode = ws_->reason().code;
        return end();
      }
      received.push_back(beast::buffers_to_string(inbox_.data()));
      // A read appends to the buffer, so without this the next message would begin with the
      // previous one.
      inbox_.consume(inbox_.size());
      readAll();
    });
  }

  void end() { ended = true; }

  tcp::acceptor acceptor_;
  std::vector<step> script_;
  unsigned refuseWith_;
  // Empty until a client connects, which is why the destructor checks it.
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer inbox_;
  // A member because the asynchronous write refers to it after refuse() has returned. The 11 is
  // HTTP/1.1.
  http::response<http::string_body> response_{http::status::ok, 11};
};

const std::vector<httpHeader> headers{{"Authorization", "Bearer t"}, {"User-Agent", "Tarnwick/3"}};

// Returns null after recording a failure, since the fatal assertions cannot be used in a function
// that returns a value; callers check the pointer.
std::unique_ptr<tunnel> openTo(const fakeServer& server, const context& ctx = context::background()) {
  auto opened = tunnel::open(ctx, 5s, server.url(), headers);
  if (!opened) ADD_FAILURE() << opened.error().httpStatus << " " << opened.error().err.message;
  return opened ? std::move(*opened) : nullptr;
}

// Runs the loop until the condition holds, for at most 10 s. A timeout is a fatal failure, but it
// returns from this function only, and the calling test goes on.
void runFor(const std::function<bool()>& done) {
  ASSERT_TRUE(runUntil(context::background().withTimeout(10s), done, [] {}).has_value());
}

struct readResult {
  std::string bytes;
  bool end = false;
  std::optional<error> failure;
};

// Reads until the end of the stream or a failure.
readResult readAll(tunnel& t) {
  readResult r;
  bool done = false;
  // Held in a named std::function so that the callback can ask for the next read itself.
  std::function<void()> more = [&] {
    t.read([&](result<std::string_view> got) {
      if (!got) {
        r.failure = got.error();
        done = true;
      } else if (got->empty()) {
        r.end = true;
        done = true;
      } else {
        // The view does not own its bytes, so they are copied before the next read is started.
        r.bytes += *got;
        more();
      }
    });
  };
  more();
  runFor([&] { return done; });
  return r;
}

TEST(tunnel, opensWithTheHeadersAndNoSubprotocolOrExtension) {
  fakeServer server({{step::close, "", 1000}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  EXPECT_EQ(server.request[http::field::user_agent], "Tarnwick/3");
  EXPECT_EQ(server.request[http::field::authorization], "Bearer t");
  EXPECT_EQ(server.request.count(http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(server.request.count(http::field::sec_websocket_extensions), 0u);
  EXPECT_EQ(server.request.target(), "/v1/ssh");
}

TEST(tunnel, binaryMessagesReadAsOneStreamUntilANormalClose) {
  for (std::uint16_t code : {1000, 1001}) {
    // An empty read means the end of the stream, so the empty message in the middle must be
    // skipped: handed on as it is, it would stop readAll at "ab" instead of "abcdef".
    fakeServer server({{step::binary, "ab"}, {step::binary, ""}, {step::binary, "cdef"}, {step::close, "", code}});
    auto t = openTo(server);
    ASSERT_TRUE(t);
    auto got = readAll(*t);
    EXPECT_EQ(got.bytes, "abcdef");
    EXPECT_TRUE(got.end) << code;
    EXPECT_FALSE(got.failure) << code;
  }
}

TEST(tunnel, anyOtherCloseFailsTheStream) {
  // What came before the failing close is still delivered; the failure then takes the place of the
  // end.
  fakeServer server({{step::binary, "ab"}, {step::close, "", 1011}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto got = readAll(*t);
  EXPECT_EQ(got.bytes, "ab");
  EXPECT_FALSE(got.end);
  EXPECT_TRUE(got.failure);
}

TEST(tunnel, aTextMessageFailsTheStreamAndIsAnsweredWith1003) {
  fakeServer server({{step::text, "hello"}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto got = readAll(*t);
  EXPECT_TRUE(got.failure);
  EXPECT_EQ(got.bytes, "");
  // The tunnel has failed by now, but its close frame still has to travel, so the loop runs until
  // the server has read it.
  runFor([&] { return server.ended; });
  EXPECT_EQ(server.closeCode, 1003);
}

TEST(tunnel, aMessageLargerThanBeastsDefaultLimitIsStreamed) {
  // 20 MiB, above the 16 MiB at which Beast by default refuses an incoming message.
  std::string big(20 * 1024 * 1024, 'x');
  fakeServer server({{step::binary, big}, {step::close, "", 1000}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto got = readAll(*t);
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.bytes.size(), big.size());
}

TEST(tunnel, eachWriteIsOneBinaryMessageAndCloseSends1000) {
  fakeServer server({});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  int written = 0;
  t->write("hello", [&](status s) {
    EXPECT_TRUE(s.has_value());
    // Started from the first write's callback, so the two do not overlap, and the counter reaches
    // 1 only when both are done.
    t->write(std::string(100000, 'y'), [&](status s2) {
      EXPECT_TRUE(s2.has_value());
      ++written;
    });
  });
  runFor([&] { return written == 1; });
  t->close();
  runFor([&] { return server.ended; });
  ASSERT_EQ(server.received.size(), 2u);
  EXPECT_EQ(server.received[0], "hello");
  EXPECT_EQ(server.received[1], std::string(100000, 'y'));
  EXPECT_EQ(server.closeCode, 1000);
}

TEST(tunnel, cancellationDropsTheConnectionWithoutACloseFrame) {
  fakeServer server({});
  context ctx = context::background().withCancel();
  auto t = openTo(server, ctx);
  ASSERT_TRUE(t);
  std::optional<result<std::string_view>> got;
  // The read is waiting when the context is cancelled, and its callback must still be called, with
  // an error.
  t->read([&](result<std::string_view> r) { got = r; });
  ctx.cancel(error::cancellation("interrupt signal received"));
  runFor([&] { return got.has_value() && server.ended; });
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(server.closeCode.has_value());
}

TEST(tunnel, aRefusalReportsItsStatusOnce) {
  for (unsigned status : {403u, 302u}) {
    fakeServer server({}, status);
    auto opened = tunnel::open(context::background(), 5s, server.url(), headers);
    ASSERT_FALSE(opened.has_value());
    // For 302 too the status itself is the result, so a redirect is reported and not followed.
    EXPECT_EQ(opened.error().httpStatus, static_cast<int>(status));
    EXPECT_EQ(server.requests, 1);
  }
}

TEST(tunnel, noAnswerIsADialError) {
  std::string url;
  {
    // The server goes at the end of this block and its port is closed, so the dial finds nobody
    // listening there.
    fakeServer closed({});
    url = closed.url();
  }
  auto opened = tunnel::open(context::background(), 5s, url, headers);
  ASSERT_FALSE(opened.has_value());
  // Zero means that no HTTP answer came, unlike a refusal. Only the start of the message is
  // compared, as the port and the system's words follow it.
  EXPECT_EQ(opened.error().httpStatus, 0);
  EXPECT_EQ(opened.error().err.message.rfind("failed to WebSocket dial: dial tcp 127.0.0.1:", 0), 0u)
      << opened.error().err.message;
}

TEST(tunnel, theOpeningHasItsOwnDeadline) {
  tcp::acceptor silent(eventLoop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();  // accepts connections in the kernel but never answers
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/ssh";
  auto begun = std::chrono::steady_clock::now();
  // The context has no limit of its own, so the 200 ms given here must end the wait for an answer
  // to the opening.
  auto opened = tunnel::open(context::background(), 200ms, url, headers);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().err.deadlineExceeded);
  EXPECT_EQ(opened.error().err.message, "failed to WebSocket dial: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

}  // namespace
}  // namespace tw::platform
