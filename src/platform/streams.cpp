/*
 * Loops that turn partial writes into whole ones: writeWhole repeats a sink's write, and
 * descriptorSink repeats the system call, until the block is out or an error stops it.
 */
#include "platform/streams.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "platform/files.h"

namespace tw::platform {

status writeWhole(byteSink& sink, std::string_view block) {
  while (!block.empty()) {
    auto written = sink.write(block);
    if (!written) return fail(written.error());
    // A sink that takes nothing without an error would keep this loop going forever.
    if (*written == 0) return fail("short write");
    block.remove_prefix(std::min(*written, block.size()));
  }
  return {};
}

result<std::size_t> descriptorSink::write(std::string_view block) {
  std::size_t done = 0;
  while (done < block.size()) {
    ssize_t n = ::write(fd_, block.data() + done, block.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd_, POLLOUT, 0};
      // The -1 waits without a time limit; an interrupted wait just leads to another write
      // attempt.
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return fail(systemError("write", name_));
  }
  return done;
}

}  // namespace tw::platform
