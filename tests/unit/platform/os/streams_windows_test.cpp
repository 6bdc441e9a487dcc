#include "platform/os/streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/windows_handles.h"

namespace tw::platform {

using testing::pipeEnds;

namespace {

class sinkPipes : public ::testing::TestWithParam<bool> {};

// Every byte arrives as it was written: no line ends are added, whatever
// kind of pipe the program was given.
TEST_P(sinkPipes, everyByteReachesThePipesReader) {
  pipeEnds pipe(GetParam());
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] { received = pipe.drain(); });
  {
    descriptorSink sink(pipe.fd[1], "standard output");
    EXPECT_TRUE(writeWhole(sink, sent));
    EXPECT_TRUE(writeWhole(sink, "\n\r\n"));
  }
  pipe.closeEnd(1);
  reader.join();
  EXPECT_EQ(received, sent + "\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(plainAndOverlapped, sinkPipes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "overlapped" : "plain"; });

TEST(descriptorSink, aPipeWhoseReaderHasGoneIsABrokenPipe) {
  pipeEnds pipe;
  pipe.closeEnd(0);
  descriptorSink sink(pipe.fd[1], "standard output");
  auto written = writeWhole(sink, "anyone?");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write standard output: broken pipe");
  EXPECT_EQ(written.error().systemErrno, EPIPE);
}

}  // namespace
}  // namespace tw::platform
