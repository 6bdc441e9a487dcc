/*
 * Checks that descriptorSink delivers a large text whole through a slowly read pipe, and that it
 * stops waiting for a stuck reader once an interrupt has come. The second test sends SIGINT to its
 * own process, so it runs in a child and reports through the exit status alone.
 */
#include "platform/os/streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/context.h"
#include "platform/os/signals.h"
#include "support/child_process.h"

namespace tw::platform {

using core::context, core::status;
using testing::exitedWith, testing::inChild;

namespace {

using namespace std::chrono_literals;

// A pipe whose write end is full: a blocking write to it would wait for ever.
struct fullPipe {
  fullPipe() {
    (void)!::pipe(ends);
    int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'x');
    // Without O_NONBLOCK the last write of this loop would wait for ever; with it, the write fails
    // once the pipe is full. The old flags then return, so the sink meets a blocking descriptor.
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, flags);
  }
  ~fullPipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int ends[2];
};

TEST(descriptorSink, writesEveryByteThroughAPipeThatIsReadSlowly) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string sent(1 << 20, '\0');
  // 7 is odd, so each run of 256 bytes holds every byte value once, including zero and line ends.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char block[1000];
    ssize_t n;
    while ((n = ::read(ends[0], block, sizeof block)) > 0) {
      received.append(block, static_cast<std::size_t>(n));
      // Pauses when the total is less than 1000 past a multiple of 100000: 100500 pauses, 99000
      // does not.
      if (received.size() % 100000 < 1000) std::this_thread::sleep_for(1ms);
    }
  });
  {
    descriptorSink sink(ends[1], "pipe");
    EXPECT_TRUE(writeWhole(sink, sent));
  }
  ::close(ends[1]);
  // The reader's loop ends when read returns 0, which needs the write end closed first; joining
  // earlier would hang.
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(received, sent);
}

// Once an interrupt has come, a reader that takes nothing is given up and the
// block is dropped, instead of holding the program for ever.
TEST(descriptorSink, givesUpAFullPipeOnceAnInterruptHasCome) {
  int status = inChild([] {
    fullPipe pipe;
    context ctx = context::background();
    interruptWatch watch(ctx);
    std::thread interrupter([] {
      std::this_thread::sleep_for(200ms);
      ::kill(::getpid(), SIGINT);
    });
    descriptorSink sink(pipe.ends[1], "pipe");
    auto begun = std::chrono::steady_clock::now();
    auto written = sink.write(std::string(65536, 'y'));
    auto took = std::chrono::steady_clock::now() - begun;
    interrupter.join();
    // The dropped block still counts as written in full, so the caller sees no error.
    bool dropped = written && *written == 65536;
    return dropped && took < 2s ? 0 : 1;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

}  // namespace
}  // namespace tw::platform
