#include "platform/ssh/detail/ssh_transport.h"

#include <fcntl.h>
#include <unistd.h>

namespace tw::platform::detail {

// The null device will do: libssh2 only switches its flags.
placeholderSocket::placeholderSocket() : socket_(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NONBLOCK)) {}

placeholderSocket::~placeholderSocket() {
  if (valid()) ::close(socket_);
}

bool placeholderSocket::valid() const { return socket_ >= 0; }

}  // namespace tw::platform::detail
