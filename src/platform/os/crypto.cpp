#include "platform/os/crypto.h"

#include <cerrno>
#include <cstring>

#include <openssl/sha.h>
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
      if (errno == EINTR) continue;
      return fail(error::system("getrandom: " + systemReason(errno), errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

result<std::uint32_t> randomNumber() {
  auto bytes = randomBytes(sizeof(std::uint32_t));
  if (!bytes) return fail(bytes.error());
  std::uint32_t value;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace tw::platform
