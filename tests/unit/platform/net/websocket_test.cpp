/*
 * Drives the client's end of a tunnel against a scripted fakeServer over a real loopback
 * connection. Both ends live on the same event loop, so a read or write started here only moves
 * when the loop runs, mostly through runFor with a condition that a callback or the server makes
 * true. A usual test scripts the server, opens the tunnel, starts its operations, runs the loop
 * and then compares what both sides recorded. The callbacks write to the test's locals by
 * reference, so a wait has to cover them before those locals go.
 */
#include "platform/net/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "websocket_server.h"

namespace tw::platform {

using core::context, core::error, core::result, core::status;

namespace {

using namespace fake;
using namespace std::chrono_literals;

// At most one of `end` and `failure` gets set, because reading stops at the first of them. `bytes`
// keeps what came before either.
struct readResult {
  std::string bytes;
  bool end = false;
  std::optional<error> failure;
};

// Reads until the end of the stream or a failure.
readResult readAll(webSocketStream& t) {
  readResult r;
  bool done = false;
  // Each completed read starts the next through this same function object, which the callbacks
  // hold by reference. It has to live until `done`, which the runFor below waits for.
  std::function<void()> more = [&] {
    t.read([&](result<std::string_view> got) {
      if (!got) {
        r.failure = got.error();
        // An empty piece is how the stream tells its end, so an empty message from the service
        // must not come through as one.
        done = true;
      } else if (got->empty()) {
        r.end = true;
        done = true;
      } else {
        // The piece is a view that owns nothing, so its bytes are copied before another read is
        // started.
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
  // Counting tells a missing header from an empty one; looking it up by name gives an empty string
  // for both.
  EXPECT_EQ(server.request.count(http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(server.request.count(http::field::sec_websocket_extensions), 0u);
  EXPECT_EQ(server.request.target(), "/v1/ssh");
}

// The upgrade rides the connection of the transport's last exchange, unless
// the server closed that one while it was idle: then it goes once more on a
// new connection.
TEST(tunnel, opensOnTheConnectionOfTheLastExchange) {
  for (bool closedIdle : {false, true}) {
    SCOPED_TRACE(closedIdle ? "closed while idle" : "kept open");
    fakeServer server({{step::close, "", 1000}});
    server.closeAfterPlain = closedIdle;
    // One transport serves both the plain request and the upgrade, since the connection to be
    // reused belongs to it. The openTo helper would make a new transport and with it a new
    // connection.
    auto transport = newHttpTransport();
    std::string address = server.url();  // ws://127.0.0.1:port/v1/ssh
    std::string state = "http" + address.substr(2, address.size() - 2 - std::string("ssh").size()) + "me";
    auto answered = transport->exchange(context::background(), {"GET", state, {}, std::nullopt}, 1024);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered->status, 200);
    auto opened = transport->openTunnel(context::background(), {address, headers, 2s});
    ASSERT_TRUE(opened.has_value()) << opened.error().err.message;
    // The server counts accepted connections: one when the upgrade followed on the same
    // connection, two when the first had been closed after the plain answer.
    EXPECT_EQ(server.connections, closedIdle ? 2 : 1);
    EXPECT_EQ(server.request.target(), "/v1/ssh");
  }
}

TEST(tunnel, binaryMessagesReadAsOneStreamUntilANormalClose) {
  for (std::uint16_t code : {1000, 1001}) {
    // The empty message in the middle must neither end the stream nor add to it, so "ab", "" and
    // "cdef" read as "abcdef".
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
  fakeServer server({{step::binary, "ab"}, {step::close, "", 1011}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto got = readAll(*t);
  // What arrived before the failing close is still delivered; the failure comes after it.
  EXPECT_EQ(got.bytes, "ab");
  EXPECT_FALSE(got.end);
  EXPECT_TRUE(got.failure);
}

// The reason is the service's text: shown, never obeyed, and on one line.
TEST(tunnel, anotherCloseSaysItsStatusAndItsReasonMadePrintable) {
  struct row {
    std::uint16_t code;
    std::string reason, message;
  };
  for (const auto& [code, reason, message] : std::vector<row>{
           {1011, "", "websocket: close 1011"},
           {0, "", "websocket: close 0"},
           {4000, "lease ended", "websocket: close 4000 lease ended"},
           {1011, "\x1b]0;owned\x07\x1b[2J\u202eevil\nline", "websocket: close 1011 \\u001b]0;owned\\u0007\\u001b[2J\\u202eevil\\u000aline"},
       }) {
    // With `close` the server waits for the client's answer; with `closeAndReset` the connection
    // is reset right after the frame. The message must name the close in both cases, not the
    // broken connection.
    for (auto how : {step::close, step::closeAndReset}) {
      if (how == step::closeAndReset && code == 0) continue;  // a raw frame always carries a status
      fakeServer server({{how, reason, code}});
      auto t = openTo(server);
      ASSERT_TRUE(t);
      auto got = readAll(*t);
      ASSERT_TRUE(got.failure) << code;
      EXPECT_EQ(got.failure->message, message) << (how == step::close ? "closed" : "reset after the close");
    }
  }
}

TEST(tunnel, anUpgradeWithAnExtensionOrSubprotocolNotAskedForIsADialError) {
  struct row {
    http::field field;
    std::string value, message;
  };
  for (const auto& [field, value, message] : std::vector<row>{
           {http::field::sec_websocket_extensions, "permessage-deflate",
            "failed to WebSocket dial: the service chose an extension that was not offered: permessage-deflate"},
           {http::field::sec_websocket_protocol, "chat\u202e",
            "failed to WebSocket dial: the service chose a subprotocol that was not offered: chat\\u202e"},
       }) {
    fakeServer server({{step::binary, "ab"}, {step::close, "", 1000}});
    // Setting this after the server is constructed is early enough: the headers are read when the
    // upgrade is answered, and the loop does not run before openTunnelTo.
    server.upgradeHeaders = {{field, value}};
    auto opened = openTunnelTo(server.url());
    ASSERT_FALSE(opened.has_value()) << value;
    // The server did accept the upgrade, so there is no refusing HTTP status to report and the
    // error carries 0.
    EXPECT_EQ(opened.error().httpStatus, 0);
    EXPECT_EQ(opened.error().err.message, message);
  }
}

TEST(tunnel, aTextMessageFailsTheStreamAndIsAnsweredWith1003) {
  fakeServer server({{step::text, "hello"}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto got = readAll(*t);
  EXPECT_TRUE(got.failure);
  EXPECT_EQ(got.bytes, "");
  // The client's read fails before the server has necessarily read the close frame. The loop runs
  // on until the server has ended, which happens after it stores the close code.
  runFor([&] { return server.ended; });
  EXPECT_EQ(server.closeCode, 1003);
}

TEST(tunnel, aMessageLargerThanBeastsDefaultLimitIsStreamed) {
  // Beast refuses messages over 16 MiB by default, so 20 MiB only passes if the client lifts that
  // limit. The server sends it as a single frame.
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
  std::string first = "hello", second(100000, 'y');
  t->write(first, [&](status s) {
    EXPECT_TRUE(s.has_value());
    // The second write starts in the completion of the first, so the two never overlap. The server
    // counts whole messages, however many frames the 100000 bytes take.
    t->write(second, [&](status s2) {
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

// A writer that sends block after block gets the buffer of its write before
// back, emptied and with its room, so that two buffers serve a whole upload.
TEST(tunnel, aWriteGivesBackTheBufferOfTheWriteBefore) {
  fakeServer server({});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  // 100000 characters are far beyond what a string stores inside itself, so data() points to a
  // heap buffer and can identify it as it changes hands.
  std::string block(100000, 'a');
  const char* firstBuffer = block.data();
  int written = 0;
  t->write(block, [&](status s) {
    EXPECT_TRUE(s.has_value());
    ++written;
  });
  EXPECT_TRUE(block.empty());
  runFor([&] { return written == 1; });
  block.assign(100000, 'b');
  const char* secondBuffer = block.data();
  t->write(block, [&](status) { ++written; });
  // The two buffers take turns. The first write keeps A; the second keeps B and hands back A; the
  // third, whose 10 characters fit into A without a new allocation, keeps A and hands back B.
  EXPECT_TRUE(block.empty());
  EXPECT_GE(block.capacity(), 100000u);
  EXPECT_EQ(block.data(), firstBuffer);
  runFor([&] { return written == 2; });
  block.assign(10, 'c');
  t->write(block, [&](status) { ++written; });
  EXPECT_EQ(block.data(), secondBuffer);
  runFor([&] { return written == 3; });
  t->close();
  runFor([&] { return server.ended; });
  ASSERT_EQ(server.received.size(), 3u);
  EXPECT_EQ(server.received[0], std::string(100000, 'a'));
  EXPECT_EQ(server.received[1], std::string(100000, 'b'));
  EXPECT_EQ(server.received[2], std::string(10, 'c'));
}

TEST(tunnel, cancellationDropsTheConnectionWithoutACloseFrame) {
  fakeServer server({});
  context ctx = context::background().withCancel();
  auto t = openTo(server, ctx);
  ASSERT_TRUE(t);
  std::optional<result<std::string_view>> got;
  t->read([&](result<std::string_view> r) { got = r; });
  ctx.cancel(error::cancellation("interrupt signal received"));
  // Waiting for the server too gives a close frame the time to arrive, so that its absence below
  // means something. The server stores a code only when the connection ended with a close
  // handshake.
  runFor([&] { return got.has_value() && server.ended; });
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(server.closeCode.has_value());
}

// Quick timings, so that the tests run in well under a second each.
constexpr keepalive quick{100ms, 600ms, 20ms};

// Letting the tunnel go is no close: nothing waits for the service or for the
// read, write and timer still under way, which end later on the loop without
// a word to the owner that has gone.
TEST(tunnel, letGoOpenItDropsAtOnceAndItsOperationsEndOnTheLoop) {
  fakeServer server({});
  auto t = openTo(server, context::background(), quick);
  ASSERT_TRUE(t);
  int told = 0;
  t->read([&](result<std::string_view>) { ++told; });
  std::string big(8 * 1024 * 1024, 'w');
  t->write(big, [&](status) { ++told; });
  auto begun = std::chrono::steady_clock::now();
  // The loop has not run since the read and the write were started, so neither callback has been
  // called when the tunnel goes.
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 100ms);
  runFor([&] { return server.ended; });
  EXPECT_FALSE(server.closeCode.has_value());
  // Checked after the loop has run, because a late callback would count here and not at the reset.
  EXPECT_EQ(told, 0);
}

TEST(tunnel, aQuietSenderPingsAndAnAnsweringServerKeepsItAlive) {
  fakeServer server({});
  std::optional<result<std::string_view>> got;  // outlives the tunnel, whose end completes the read
  auto t = openTo(server, context::background(), quick);
  ASSERT_TRUE(t);
  t->read([&](result<std::string_view> r) { got = r; });
  auto begun = std::chrono::steady_clock::now();
  // Past the dead-path bound twice over: the pongs keep the read waiting.
  runFor([&] { return got.has_value() || std::chrono::steady_clock::now() - begun > 1500ms; });
  EXPECT_FALSE(got.has_value());
  // One ping every 100 ms makes about 15 in 1500 ms. The lower bound leaves room for a slow
  // machine, the upper one catches pings sent more often than the interval.
  EXPECT_GE(server.pings, 8);
  EXPECT_LE(server.pings, 16);
}

TEST(tunnel, aSenderThatKeepsSendingDoesNotPing) {
  fakeServer server({});
  auto t = openTo(server, context::background(), quick);
  ASSERT_TRUE(t);
  auto begun = std::chrono::steady_clock::now();
  bool stop = false;
  std::string one;
  std::function<void()> sendMore = [&] {
    if (std::chrono::steady_clock::now() - begun > 500ms) {
      stop = true;
      return;
    }
    // Filled again each time, because a write takes the contents of the string it is given.
    one = "x";
    // Posting the next write lets the completion return first, so the chain does not nest deeper
    // with each message. It goes on for 500 ms, five ping intervals, without a pause long enough
    // for a ping.
    t->write(one, [&](status) { asio::post(eventLoop(), sendMore); });
  };
  sendMore();
  runFor([&] { return stop; });
  EXPECT_EQ(server.pings, 0);
}

TEST(tunnel, aPathThatGoesSilentFailsTheStreamWithinTheBound) {
  // After "ab" the server stops reading, so it never sees the client's pings and sends no pongs.
  fakeServer server({{step::binary, "ab"}, {step::stall, ""}});
  auto t = openTo(server, context::background(), quick);
  ASSERT_TRUE(t);
  auto begun = std::chrono::steady_clock::now();
  auto got = readAll(*t);
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(got.bytes, "ab");
  ASSERT_TRUE(got.failure);
  // The message gives whole seconds, so the bound of 600 ms shows as 0; the times below check the
  // real length.
  EXPECT_EQ(got.failure->message, "tunnel: no answer from the service for 0 s");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 900ms);
}

// A service that stops reading holds the upload's write; its pings, and the
// reads they complete, do not make the path alive.
TEST(tunnel, anUploadThatMovesNothingFailsAsADeadPathWhateverPingsArrive) {
  fakeServer server({{step::pingOnly, "", 50}});
  auto t = openTo(server, context::background(), quick);
  ASSERT_TRUE(t);
  std::optional<result<std::string_view>> read;
  // This read stays open so that the client takes in the server's pings, which come every 50 ms,
  // well inside the bound of 600 ms. They must not count as progress of the upload.
  t->read([&](result<std::string_view> r) { read = r; });
  std::optional<error> failed;
  auto begun = std::chrono::steady_clock::now();
  std::string block;
  std::function<void()> sendMore = [&] {
    // The first blocks may still succeed while the system's socket buffers have room. Sending goes
    // on until a write is held, and that one has to fail.
    block.assign(4 * 1024 * 1024, 'u');
    t->write(block, [&](status sent) {
      if (!sent) return void(failed = sent.error());
      sendMore();
    });
  };
  sendMore();
  runFor([&] { return failed.has_value(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "tunnel: the service took no data for 0 s");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

// The full close allows the service 10 s to answer; after a failure a
// service that does not answer holds the program up for a second.
TEST(tunnel, aCloseAfterAFailureWaitsBrieflyForAServiceThatDoesNotAnswer) {
  fakeServer server({{step::stall, ""}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto begun = std::chrono::steady_clock::now();
  t->close(closeWait::brief);
  auto took = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that the close does wait for an answer, the upper one that it does not
  // take the 10 s of a full close.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1500ms);
}

TEST(tunnel, aRefusalReportsItsStatusOnce) {
  for (unsigned status : {403u, 302u}) {
    fakeServer server({}, status);
    auto opened = openTunnelTo(server.url());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().httpStatus, static_cast<int>(status));
    // The refusal carries a Location header, so a client that followed the 302 would make a second
    // request.
    EXPECT_EQ(server.requests, 1);
  }
}

TEST(tunnel, noAnswerIsADialError) {
  std::string url;
  {
    // The server lives only to obtain a port that was free. Once it is destroyed nobody listens
    // there and the connection fails.
    fakeServer closed({});
    url = closed.url();
  }
  auto opened = openTunnelTo(url);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().httpStatus, 0);
  // Only the start is compared, because the port and the system's own error text follow it.
  EXPECT_EQ(opened.error().err.message.rfind("failed to WebSocket dial: dial tcp 127.0.0.1:", 0), 0u)
      << opened.error().err.message;
}

TEST(tunnel, theOpeningHasItsOwnDeadline) {
  tcp::acceptor silent(eventLoop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();  // accepts connections in the kernel but never answers
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/ssh";
  auto begun = std::chrono::steady_clock::now();
  // The TCP connection itself succeeds, so the 200 ms run out while the client waits for the
  // answer to its upgrade.
  auto opened = openTunnelTo(url, 200ms);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().err.deadlineExceeded);
  EXPECT_EQ(opened.error().err.message, "failed to WebSocket dial: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

}  // namespace
}  // namespace tw::platform
