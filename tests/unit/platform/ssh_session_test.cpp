/*
 * Drives sshConnection::handshake through a tunnel to a scripted WebSocket server and checks the
 * error for each way it can fail here: a server that says nothing, a stream that ends early, and a
 * cancelled context. The tests keep the tunnel themselves, so one of them can close it after the
 * failure and watch the status arrive.
 */
#include "platform/ssh_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/websocket.h"
#include "websocket_server.h"

namespace tw::platform {
namespace {

using namespace fake;
using namespace std::chrono_literals;

const std::string anyKey(51, 'k');

TEST(sshHandshake, aSilentServerMeetsTheDeadlineAndTheTunnelStillClosesPolitely) {
  fakeServer server({});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto begun = std::chrono::steady_clock::now();
  // The tunnel was opened under a context without this limit, so the 300 ms apply to the handshake
  // alone.
  auto connection = sshConnection::handshake(context::background().withTimeout(300ms), *t, "guest", anyKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message, "ssh: handshake failed: context deadline exceeded");
  EXPECT_TRUE(connection.error().deadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  t->close();
  runFor([&] { return server.ended; });
  EXPECT_EQ(server.closeCode, 1000);
}

TEST(sshHandshake, aStreamThatEndsFailsAtOnce) {
  for (auto script : std::vector<std::vector<step>>{
           {{step::close, "", 1000}},
           {{step::binary, "SSH-2.0-fake\r\n"}, {step::close, "", 1000}},
           {{step::binary, "not ssh at all\r\n"}, {step::close, "", 1011}},
       }) {
    fakeServer server(script);
    auto t = openTo(server);
    ASSERT_TRUE(t);
    auto connection = sshConnection::handshake(context::background().withTimeout(5s), *t, "guest", anyKey);
    ASSERT_FALSE(connection.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the cause that follows varies with the script.
    EXPECT_EQ(connection.error().message.rfind("ssh: handshake failed: ", 0), 0u) << connection.error().message;
    EXPECT_FALSE(connection.error().deadlineExceeded) << connection.error().message;
  }
}

TEST(sshHandshake, anInterruptIsTheCancellation) {
  fakeServer server({});
  context ctx = context::background().withCancel();
  auto t = openTo(server, ctx);
  ASSERT_TRUE(t);
  // The server stays silent and the context has no deadline, so the cancellation alone can end the
  // handshake.
  ctx.cancel(error::cancellation("interrupt signal received"));
  auto connection = sshConnection::handshake(ctx, *t, "guest", anyKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().cancelled);
  EXPECT_EQ(connection.error().message, "ssh: handshake failed: interrupt signal received");
}

}  // namespace
}  // namespace tw::platform
