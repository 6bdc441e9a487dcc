#include "platform/os/watched_descriptor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os/event_loop.h"
#include "support/windows_handles.h"

namespace tw::platform {

using access = watchedDescriptor::access;
using testing::pipeEnds;

namespace {

using namespace std::chrono_literals;

// Waits on the loop for the next readiness, then reads what is there.
core::result<std::optional<std::size_t>> awaitAndRead(watchedDescriptor& input, std::string& block) {
  bool called = false;
  input.await([&](bool ready) {
    EXPECT_TRUE(ready);
    called = true;
  });
  runLoopUntil([&] { return called; });
  EXPECT_TRUE(called);
  return readInto(input, block, 64 * 1024);
}

// Everything until the end, as a session reads its input.
std::string readToTheEnd(watchedDescriptor& input) {
  std::string all, block;
  for (int i = 0; i < 1000; ++i) {
    auto got = awaitAndRead(input, block);
    if (!got) {
      ADD_FAILURE() << got.error().message;
      break;
    }
    if (*got && **got == 0) break;
    all += block;
  }
  return all;
}

class readPipes : public ::testing::TestWithParam<bool> {};

// A pipe is read by a thread of the descriptor's own, as the loop asks, and
// its end is the end; an overlapped pipe as well as a plain one.
TEST_P(readPipes, aPipeIsReadBlockByBlockToItsEnd) {
  pipeEnds pipe(GetParam());
  watchedDescriptor input(pipe.fd[0], access::read, "standard input");
  ASSERT_TRUE(input.waitable());

  std::string block;
  auto none = readInto(input, block, 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nothing is ready before the loop has asked";

  std::string sent(200000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13);
  std::thread writer([&] {
    EXPECT_TRUE(pipe.put(sent.substr(0, 1000)));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pipe.put(sent.substr(1000)));
    pipe.closeEnd(1);
  });
  EXPECT_EQ(readToTheEnd(input), sent);
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(plainAndOverlapped, readPipes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "overlapped" : "plain"; });

// A reader that goes while its thread waits for input ends the thread
// without a handler call, at once.
TEST_P(readPipes, aReaderThatGoesWhileItWaitsEndsAtOnce) {
  pipeEnds pipe(GetParam());
  bool called = false;
  auto started = std::chrono::steady_clock::now();
  {
    watchedDescriptor input(pipe.fd[0], access::read, "standard input");
    input.await([&](bool) { called = true; });
    std::this_thread::sleep_for(100ms);  // the thread is in its read by now
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 400ms);
  // Input that comes later is for no one, and the loop waits for nothing.
  EXPECT_TRUE(pipe.put("late"));
  eventLoop().restart();
  eventLoop().run_for(200ms);
  EXPECT_TRUE(eventLoop().stopped()) << "the loop still waits for the reader";
  EXPECT_FALSE(called);
}

// A block that the caller takes in parts is handed over in full.
TEST(watchedDescriptor, aBlockTakenInPartsIsHandedOverWhole) {
  pipeEnds pipe;
  watchedDescriptor input(pipe.fd[0], access::read, "standard input");
  ASSERT_TRUE(pipe.put("0123456789"));
  std::string block;
  auto got = awaitAndRead(input, block);
  ASSERT_TRUE(got && *got);
  std::string all = block;
  while (all.size() < 10) {
    std::string part;
    auto more = readInto(input, part, 3);
    ASSERT_TRUE(more && *more);
    all += part;
  }
  EXPECT_EQ(all, "0123456789");
}

TEST(watchedDescriptor, aFileIsReadAsItIs) {
  auto path = std::filesystem::temp_directory_path() / ("tw-test-" + std::to_string(::GetCurrentProcessId()));
  std::ofstream(path, std::ios::binary) << "line one\nline two\n";
  FILE* file = std::fopen(path.string().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  {
    watchedDescriptor input(::_fileno(file), access::read, "standard input");
    EXPECT_FALSE(input.waitable());
    EXPECT_EQ(readToTheEnd(input), "line one\nline two\n");
  }
  std::fclose(file);
  std::filesystem::remove(path);
}

// The errors say what failed as the POSIX calls' do, with their errno, so
// that a caller tells a reader that has gone from any other failure.
TEST(watchedDescriptor, aWriteToAPipeWhoseReaderHasGoneIsABrokenPipe) {
  pipeEnds pipe;
  pipe.closeEnd(0);
  watchedDescriptor output(pipe.fd[1], access::write, "standard output");
  auto n = output.writeSome("anyone?");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().systemErrno, EPIPE);
  EXPECT_EQ(n.error().message, "write standard output: broken pipe");
}

TEST(watchedDescriptor, aClosedDescriptorIsABadOne) {
  watchedDescriptor input(-1, access::read, "standard input");
  std::string block;
  auto got = awaitAndRead(input, block);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().systemErrno, EBADF);
  EXPECT_EQ(got.error().message, "read standard input: bad file descriptor");
}

TEST(watchedDescriptor, writesToAPipeReachItsReader) {
  pipeEnds pipe(true);
  std::string received;
  std::thread reader([&] { received = pipe.drain(); });
  {
    watchedDescriptor output(pipe.fd[1], access::write, "standard output");
    std::string rest(300000, 'w');
    while (!rest.empty()) {
      auto n = output.writeSome(rest);
      ASSERT_TRUE(n && *n && **n > 0);
      rest.erase(0, **n);
    }
  }
  pipe.closeEnd(1);
  reader.join();
  EXPECT_EQ(received, std::string(300000, 'w'));
}

}  // namespace
}  // namespace tw::platform
