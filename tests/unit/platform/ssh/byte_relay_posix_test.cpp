#include "platform/ssh/byte_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "platform/net/websocket_server.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::context;
namespace {

using namespace fake;

// A pipe whose ends close with it.
struct pipeEnds {
  pipeEnds() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~pipeEnds() { closeRead(), closeWrite(); }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  std::string drain() {
    closeWrite();
    std::string all;
    char block[4096];
    for (ssize_t n; (n = ::read(fd[0], block, sizeof block)) > 0;) all.append(block, static_cast<std::size_t>(n));
    return all;
  }
  int fd[2] = {-1, -1};
};

// The relay's cases that every system shares are in byte_relay_pipes_test;
// these are POSIX's own: an endless device, and the descriptors' flags.

// The service ends the stream while an upload that never ends by itself is
// under way, so that a write is refused: the close decides, as it would for
// a reader of the stream, and the write's failure is not the outcome.
struct closeDuringUpload {
  const char* name;
  step ending;
  const char* failure;  // "" for a normal end
};

void PrintTo(const closeDuringUpload& row, std::ostream* os) { *os << row.name; }

class uploadEnds : public ::testing::TestWithParam<closeDuringUpload> {};

TEST_P(uploadEnds, theServicesCloseDecidesAndNotTheRefusedWrite) {
  const auto& row = GetParam();
  fakeServer server({{step::binary, "SSH-2.0-server\r\n"}, row.ending});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  fileDescriptor zeros(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zeros.valid());
  pipeEnds output;
  auto carried = relay(context::background(), *t, zeros.get(), output.fd[1]);
  if (*row.failure == '\0') {
    ASSERT_TRUE(carried) << carried.error().message;
    EXPECT_EQ(*carried, relayEnd::service);
  } else {
    ASSERT_FALSE(carried);
    EXPECT_EQ(carried.error().message, row.failure);
  }
  t->drop();
  EXPECT_EQ(output.drain(), "SSH-2.0-server\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    all, uploadEnds,
    ::testing::Values(closeDuringUpload{"normalClose", {step::close, "", 1000}, ""},
                      closeDuringUpload{"goingAway", {step::close, "", 1001}, ""},
                      closeDuringUpload{"failingClose", {step::close, "gone", 1011}, "websocket: close 1011 gone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(relay, descriptorFlagsComeBackAsTheyWere) {
  fakeServer server({{step::close, "", 1000}});
  auto t = openTo(server);
  ASSERT_TRUE(t);
  pipeEnds input, output;
  int before = ::fcntl(input.fd[0], F_GETFL);
  ASSERT_TRUE(relay(context::background(), *t, input.fd[0], output.fd[1]));
  EXPECT_EQ(::fcntl(input.fd[0], F_GETFL), before);
  EXPECT_EQ(::fcntl(output.fd[1], F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace tw::platform
