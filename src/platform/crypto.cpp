/*
 * Draws random bytes from the kernel and computes SHA-256 digests. randomNumber is built on
 * randomBytes and passes its error on; sha256 returns 32 raw bytes, which hex turns into 64
 * characters.
 */
#include "platform/crypto.h"

#include <cerrno>
#include <cstring>

#include <openssl/sha.h>
#include <sys/random.h>

#include "platform/files.h"

namespace tw::platform {

result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked for, so each call goes on at `filled`; EINTR
    // means nothing was delivered, and the same request is repeated.
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::system("getrandom: " + reason(errno), errno));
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

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up cannot become negative indexes: 0xaf gives 10 and 15,
  // hence "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

}  // namespace tw::platform
