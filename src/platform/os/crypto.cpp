/*
 * Draws a 32-bit number from randomBytes and hashes data with OpenSSL's SHA256.
 */
#include "platform/os/crypto.h"

#include <cstring>

#include <openssl/sha.h>

namespace tw::platform {

using core::fail, core::result;

result<std::uint32_t> randomNumber() {
  auto bytes = randomBytes(sizeof(std::uint32_t));
  if (!bytes) return fail(bytes.error());
  std::uint32_t value;
  // Copying the bytes avoids reading an integer through a character pointer that may not be
  // aligned for it.
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace tw::platform
