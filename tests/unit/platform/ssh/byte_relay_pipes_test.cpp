// The relay between a pair of pipes, whose ends are descriptors as the
// standard streams are, and the tunnel, on every system: on Windows through
// the reader thread that waits on the input for the event loop.
#include "platform/ssh/byte_relay.h"

#include <string>
#include <thread>
#include <vector>

#include "platform/net/websocket_server.h"
#include "support/pipe_ends.h"

namespace tw::platform {

using core::context;
namespace {

using namespace fake;
using testing::pipeEnds;

// What the service got, its messages one after another.
std::string receivedBy(const fakeServer& server) {
  std::string all;
  for (const auto& message : server.received) all += message;
  return all;
}

TEST(relayOverPipes, carriesTheServiceBytesUntilItsNormalClose) {
  fakeServer server({{step::binary, "SSH-2.0-"}, {step::binary, "server\r\n"}, {step::close, "", 1000}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  pipeEnds input, output;  // the input stays open: the service's end alone ends the relay
  auto carried = relay(context::background(), *t, input.fd[0], output.fd[1]);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(*carried, relayEnd::service);
  output.closeEnd(1);
  EXPECT_EQ(output.drain(), "SSH-2.0-server\r\n");
}

TEST(relayOverPipes, theInputsEndIsANormalEndAfterItsBytesWentOut) {
  fakeServer server({});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  pipeEnds input, output;
  ASSERT_TRUE(input.put("client bytes"));
  input.closeEnd(1);
  auto carried = relay(context::background(), *t, input.fd[0], output.fd[1]);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(*carried, relayEnd::local);
  t->close();
  runFor([&] { return server.ended; });
  EXPECT_EQ(server.received, std::vector<std::string>{"client bytes"});
  output.closeEnd(1);
  EXPECT_EQ(output.drain(), "");
}

// More than a pipe holds: the writer waits for the relay's reads, block by block.
TEST(relayOverPipes, aLargeInputArrivesWholeAndInOrder) {
  fakeServer server({});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  pipeEnds input, output;
  std::string data;
  for (int i = 0; data.size() < (1 << 20) + 7; ++i) data += std::to_string(i) + ' ';
  std::thread writer([&] {
    EXPECT_TRUE(input.put(data));
    input.closeEnd(1);
  });
  auto carried = relay(context::background(), *t, input.fd[0], output.fd[1]);
  writer.join();
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(*carried, relayEnd::local);
  t->close();
  runFor([&] { return server.ended; });
  std::string received = receivedBy(server);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(relayOverPipes, aReaderThatHasGoneIsANormalEnd) {
  fakeServer server({{step::binary, "for nobody"}, {step::stall, ""}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  pipeEnds input, output;
  output.closeEnd(0);
  auto carried = relay(context::background(), *t, input.fd[0], output.fd[1]);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(*carried, relayEnd::local);
  t->drop();  // the stalled server would not answer a close
}

TEST(relayOverPipes, anotherCloseIsTheStreamsFailure) {
  fakeServer server({{step::binary, "partial"}, {step::close, "gone", 1011}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  pipeEnds input, output;
  auto carried = relay(context::background(), *t, input.fd[0], output.fd[1]);
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().message, "websocket: close 1011 gone");
  output.closeEnd(1);
  EXPECT_EQ(output.drain(), "partial");
}

}  // namespace
}  // namespace tw::platform
