// The cryptographic random source and SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::platform {

// `count` bytes from the operating system's cryptographic random source.
core::result<std::string> randomBytes(std::size_t count);
// A random unsigned 32-bit value from the same source.
core::result<std::uint32_t> randomNumber();
// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

}  // namespace tw::platform
