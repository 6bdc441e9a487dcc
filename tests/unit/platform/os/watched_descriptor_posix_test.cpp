#include "platform/os/watched_descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/context.h"
#include "platform/os/event_loop.h"

namespace tw::platform {

using access = watchedDescriptor::access;

namespace {

// The two ends of a pipe or a socket pair, as the shell would hand them
// over: blocking, and closed with the test.
struct ends {
  ~ends() {
    for (int fd : fd)
      if (fd >= 0) ::close(fd);
  }
  int fd[2] = {-1, -1};
};

using makeEnds = std::function<bool(ends&)>;

struct descriptorKind {
  std::string name;
  makeEnds make;
};

const descriptorKind kinds[] = {
    {"pipe", [](ends& e) { return ::pipe(e.fd) == 0; }},
    {"socket", [](ends& e) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, e.fd) == 0; }},
    {"terminal",
     [](ends& e) {
       // The program's side is the terminal; the other end is its master.
       int master = ::posix_openpt(O_RDWR | O_NOCTTY);
       if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
       e.fd[1] = master;
       e.fd[0] = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
       return e.fd[0] >= 0;
     }},
};

int flagsOf(int fd) { return ::fcntl(fd, F_GETFL); }

// Nothing to read is "not ready", never a wait, and the flags of the open
// file that the shell shares stay as they were, while the descriptor is
// watched and after.
TEST(watchedDescriptor, readsWithoutBlockingAndLeavesTheSharedFlags) {
  for (const auto& kind : kinds) {
    ends e;
    ASSERT_TRUE(kind.make(e)) << kind.name;
    int reader = e.fd[0];
    int before = flagsOf(reader);
    ASSERT_EQ(before & O_NONBLOCK, 0) << kind.name;
    {
      watchedDescriptor watched(reader, access::read, "standard input");
      EXPECT_TRUE(watched.waitable()) << kind.name;
      std::array<char, 16> block{};
      auto nothing = watched.readSome(block);
      ASSERT_TRUE(nothing) << kind.name << ": " << nothing.error().message;
      EXPECT_FALSE(*nothing) << kind.name;
      EXPECT_EQ(flagsOf(reader), before) << kind.name;

      ASSERT_EQ(::write(e.fd[1], "hello\n", 6), 6);
      bool ready = false;
      watched.await([&](bool r) { ready = r; });
      runLoopUntil([&] { return ready; });
      auto got = watched.readSome(block);
      ASSERT_TRUE(got && *got) << kind.name;
      EXPECT_EQ(std::string(block.data(), **got), "hello\n") << kind.name;
      EXPECT_EQ(flagsOf(reader), before) << kind.name;
    }
    EXPECT_EQ(flagsOf(reader), before) << kind.name;
  }
}

// A full pipe is "not ready" for a write, which a blocking write would wait
// on for ever; the write end's own flags stay blocking.
TEST(watchedDescriptor, writesWithoutBlockingAndLeavesTheSharedFlags) {
  ends e;
  ASSERT_EQ(::pipe(e.fd), 0);
  int before = flagsOf(e.fd[1]);
  watchedDescriptor watched(e.fd[1], access::write, "standard output");
  std::string block(65536, 'x');
  std::size_t taken = 0;
  for (;;) {
    auto n = watched.writeSome(block);
    ASSERT_TRUE(n) << n.error().message;
    if (!*n) break;
    taken += **n;
    ASSERT_LT(taken, 16u << 20) << "the pipe never filled";
  }
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(flagsOf(e.fd[1]), before);
}

// A regular file never keeps anyone waiting: it is used as it is.
TEST(watchedDescriptor, aRegularFileIsUsedAsItIs) {
  char name[] = "/tmp/watched-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, "file", 4), 4);
  ::lseek(fd, 0, SEEK_SET);
  {
    watchedDescriptor watched(fd, access::read, "standard input");
    EXPECT_FALSE(watched.waitable());
    EXPECT_EQ(watched.pollable(), fd);
    std::array<char, 8> block{};
    auto got = watched.readSome(block);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string(block.data(), **got), "file");
  }
  ::close(fd);
}

// A failed call names the operation and the stream, with the system's errno.
TEST(watchedDescriptor, aFailedCallSaysWhatFailed) {
  ends e;
  ASSERT_EQ(::pipe(e.fd), 0);
  ::close(e.fd[0]);
  e.fd[0] = -1;
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  watchedDescriptor watched(e.fd[1], access::write, "standard output");
  auto n = watched.writeSome("x");
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "write standard output: broken pipe");
  EXPECT_EQ(n.error().systemErrno, EPIPE);
}

// A block read into a string that held a longer one holds what was read and
// nothing else, in the same buffer; a pipe with nothing in it leaves it empty.
TEST(watchedDescriptor, aBlockReadIntoAStringHoldsWhatWasReadInTheSameBuffer) {
  ends e;
  ASSERT_EQ(::pipe(e.fd), 0);
  watchedDescriptor watched(e.fd[0], access::read, "standard input");
  std::string block(4096, 'o');
  const char* buffer = block.data();
  ASSERT_EQ(::write(e.fd[1], "abc", 3), 3);
  auto got = readInto(watched, block, 4096);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 3u);
  EXPECT_EQ(block, "abc");
  EXPECT_EQ(block.data(), buffer);
  got = readInto(watched, block, 4096);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(block.empty());
  ASSERT_EQ(::write(e.fd[1], "defgh", 5), 5);
  got = readInto(watched, block, 2);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(block, "de");
  EXPECT_EQ(block.data(), buffer);
}

}  // namespace
}  // namespace tw::platform
