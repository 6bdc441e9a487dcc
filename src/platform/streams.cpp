#include "remote/streams.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "platform/files.h"

namespace tw {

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
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return fail(platform::systemError("write", name_));
  }
  return done;
}

}  // namespace tw
