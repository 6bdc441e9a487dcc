#include "platform/os/streams.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/event_loop.h"
#include "platform/os/write_loop.h"

namespace tw::platform {

using core::fail, core::result, core::status, core::systemError;

status writeWhole(byteSink& sink, std::string_view block) {
  return writeEverything(block, [&sink](std::string_view rest) { return sink.write(rest); });
}

namespace {

// What a pipe with room for more takes in one write without blocking.
constexpr std::size_t pipeSafeBlock = PIPE_BUF;
// How long a reader still has, once a signal has ended the program.
constexpr int endingPatienceMs = 250;

}  // namespace

// A regular file is written directly: its writes do not wait for a reader. A
// pipe or a terminal gets a non-blocking open file of its own, when the
// system lets the sink open one; anything else is written in blocks that a
// pipe with room takes whole, after poll(2) has said there is room.
void descriptorSink::choose() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    way_ = way::direct;
    return;
  }
  int access = ::fcntl(fd_, F_GETFL) & O_ACCMODE;
  bool writable = access == O_WRONLY || access == O_RDWR;
  if (writable && (S_ISFIFO(st.st_mode) || ::isatty(fd_))) {
    std::string path = "/proc/self/fd/" + std::to_string(fd_);
    own_ = fileDescriptor(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (own_.valid()) {
      way_ = way::ownFile;
      return;
    }
  }
  way_ = way::shared;
}

// Waits until `fd` takes more, or says why not. False when the program is
// ending and the reader has been given up: the caller drops the rest.
bool descriptorSink::waitWritable(int fd) {
  for (;;) {
    bool ending = endingSignalArrived();
    pollfd watched[2] = {{fd, POLLOUT, 0}, {ending ? -1 : endingSignal(), POLLIN, 0}};
    int patience = !ending ? -1 : givenUp_ ? 0 : endingPatienceMs;
    int n = ::poll(watched, 2, patience);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || watched[0].revents != 0) return true;  // writable, or the write tells what is wrong
    if (n == 0) {
      givenUp_ = true;
      return false;
    }
  }
}

result<std::size_t> descriptorSink::write(std::string_view block) {
  if (way_ == way::unknown) choose();
  auto written = writeEverything(block, [this](std::string_view rest) { return writeSome(rest); });
  if (!written) return fail(written.error());
  return block.size();
}

// One write of what is left, after a wait where the way needs one; a reader
// given up has taken all of it, which is dropped.
result<std::size_t> descriptorSink::writeSome(std::string_view rest) {
  int fd = own_.valid() ? own_.get() : fd_;
  for (;;) {
    std::size_t want = rest.size();
    if (way_ == way::shared) {
      if (!waitWritable(fd)) return rest.size();
      want = std::min(want, pipeSafeBlock);
    }
    ssize_t n = ::write(fd, rest.data(), want);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(systemError("write", name_));
    if (!waitWritable(fd)) return rest.size();
  }
}

}  // namespace tw::platform
