/*
 * Runs the SSH handshake against a scripted WebSocket server and checks how a broken transport is
 * put into words. The handshake cases open a tunnel, pass it to sshConnection::handshake with a
 * context and expect failure, since no script carries a full SSH exchange; what differs is the
 * cause: a deadline, the end of the stream, a failed tunnel or a cancellation. The tunnel stays
 * with the test, which can still close it afterwards. The connectionLoss cases need no server: a
 * table supplies transport states and the expected messages.
 */
#include "platform/ssh/ssh_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include <libssh2.h>

#include "platform/net/websocket.h"
#include "platform/net/websocket_server.h"

namespace tw::platform {

using core::context, core::error;

namespace {

using namespace fake;
using namespace std::chrono_literals;

// No script sends a key exchange, so no case gets as far as comparing this with a key from the
// server.
const std::string anyKey(51, 'k');

TEST(sshHandshake, aSilentServerMeetsTheDeadlineAndTheTunnelStillClosesPolitely) {
  fakeServer server({});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto begun = std::chrono::steady_clock::now();
  // With an empty script the server sends nothing, so the 300 ms of the context are what ends the
  // wait. The 3 s bound below leaves room for a slow machine.
  auto connection = sshConnection::handshake(context::background().withTimeout(300ms), *t, "guest", anyKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message, "ssh: handshake failed: context deadline exceeded");
  EXPECT_TRUE(connection.error().deadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  // The failed handshake must leave the tunnel usable: the close still goes out, and the server
  // sees status 1000 once the loop has run.
  t->close();
  runFor([&] { return server.ended; });
  EXPECT_EQ(server.closeCode, 1000);
}

// The stream ends before any byte, after a plausible greeting, and after a line that is not SSH.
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
    // Only the prefix is compared, because the cause after it depends on the script. The flag
    // checked next shows that the end of the stream was noticed, not the 5 s deadline.
    EXPECT_EQ(connection.error().message.rfind("ssh: handshake failed: ", 0), 0u) << connection.error().message;
    EXPECT_FALSE(connection.error().deadlineExceeded) << connection.error().message;
  }
}

// A tunnel that fails in the handshake says why, rather than what libssh2
// made of the missing bytes.
TEST(sshHandshake, aFailedTunnelGivesItsOwnError) {
  fakeServer server({{step::binary, "SSH-2.0-fake\r\n"}, {step::close, "backend \x1b[2Jgone", 1011}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  auto connection = sshConnection::handshake(context::background().withTimeout(5s), *t, "guest", anyKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message, "ssh: handshake failed: websocket: close 1011 backend \\u001b[2Jgone");
}

struct lossCase {
  const char* name;
  transportState state;
  std::optional<std::string> message;  // none: the session just ends without its status
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the bytes of the
// struct.
void PrintTo(const lossCase& c, std::ostream* os) { *os << c.name; }

class connectionLossTable : public ::testing::TestWithParam<lossCase> {};

TEST_P(connectionLossTable, saysWhatBrokeAndLeavesACleanEndAlone) {
  const lossCase& c = GetParam();
  auto loss = connectionLoss(c.state);
  // Both must agree on whether there is a loss at all. This is fatal, so the message is compared
  // only when both sides have one; an unexpected loss prints its text.
  ASSERT_EQ(loss.has_value(), c.message.has_value()) << (loss ? loss->message : "");
  if (loss) {
    EXPECT_EQ(loss->message, *c.message);
  }
}

// The first four rows share LIBSSH2_ERROR_SOCKET_RECV: alone it is a clean end, while a tunnel
// error or the final flag turns it into a loss with its own message. For a disconnect, the
// server's words are used when present, with control characters escaped, and otherwise libssh2's
// text. A code without a phrase, such as -99, is given as its number.
INSTANTIATE_TEST_SUITE_P(
    transport, connectionLossTable,
    ::testing::Values(
        lossCase{"cleanEnd", {std::nullopt, true, LIBSSH2_ERROR_SOCKET_RECV, "transport read", std::nullopt}, std::nullopt},
        lossCase{"tunnelFailed",
                 {error("websocket: close 1011 gone"), true, LIBSSH2_ERROR_SOCKET_RECV, "transport read", std::nullopt},
                 "ssh: connection lost: websocket: close 1011 gone"},
        lossCase{"deadPath",
                 {error("tunnel: no answer from the service for 60 s"), true, LIBSSH2_ERROR_SOCKET_RECV, "", std::nullopt},
                 "ssh: connection lost: tunnel: no answer from the service for 60 s"},
        lossCase{"renewalWithAnotherHostKey",
                 {std::nullopt, true, LIBSSH2_ERROR_SOCKET_RECV, "transport read", std::nullopt, true},
                 "ssh: host key mismatch"},
        lossCase{"badTag", {std::nullopt, false, LIBSSH2_ERROR_DECRYPT, "transport read", std::nullopt},
                 "ssh: connection lost: a packet failed to decrypt"},
        lossCase{"badMac", {std::nullopt, false, LIBSSH2_ERROR_INVALID_MAC, "transport read", std::nullopt},
                 "ssh: connection lost: a packet failed its integrity check"},
        lossCase{"badLength", {std::nullopt, false, LIBSSH2_ERROR_OUT_OF_BOUNDARY, "transport read", std::nullopt},
                 "ssh: connection lost: a packet length out of bounds"},
        lossCase{"protocol", {std::nullopt, false, LIBSSH2_ERROR_PROTO, "transport read", std::nullopt},
                 "ssh: connection lost: protocol error"},
        lossCase{"strictKex",
                 {std::nullopt, false, LIBSSH2_ERROR_SOCKET_DISCONNECT, "strict KEX violation: unexpected packet type",
                  std::nullopt},
                 "ssh: connection lost: strict KEX violation: unexpected packet type"},
        lossCase{"serverGoodbye",
                 {std::nullopt, false, LIBSSH2_ERROR_SOCKET_DISCONNECT, "socket disconnect", "bye\x1b]0;x\x07\nnow"},
                 "ssh: connection lost: the server disconnected: bye\\u001b]0;x\\u0007\\u000anow"},
        lossCase{"unknownCode", {std::nullopt, false, -99, "transport read", std::nullopt},
                 "ssh: connection lost: libssh2 error -99"}),
    [](const ::testing::TestParamInfo<lossCase>& info) { return info.param.name; });

TEST(sshHandshake, anInterruptIsTheCancellation) {
  fakeServer server({});
  context ctx = context::background().withCancel();
  auto t = openTo(server, ctx);
  ASSERT_TRUE(t);
  // Cancelled after the tunnel is open but before the handshake starts, so the handshake meets a
  // context that is already over. That context has no deadline, and the error must carry the
  // cancellation's own text.
  ctx.cancel(error::cancellation("interrupt signal received"));
  auto connection = sshConnection::handshake(ctx, *t, "guest", anyKey);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().cancelled);
  EXPECT_EQ(connection.error().message, "ssh: handshake failed: interrupt signal received");
}

}  // namespace
}  // namespace tw::platform
