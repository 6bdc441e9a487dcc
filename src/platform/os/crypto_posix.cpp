/*
 * Fills a string of the requested length from the kernel through getrandom.
 */
#include "platform/os/crypto.h"

#include <cerrno>

#include <sys/random.h>

#include "core/system_error.h"

namespace tw::platform {

using core::error, core::fail, core::result, core::systemReason;

result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave bytes, so it is repeated.
      if (errno == EINTR) continue;
      return fail(error::system("getrandom: " + systemReason(errno), errno));
    }
    // A call may return fewer bytes than asked.
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace tw::platform
