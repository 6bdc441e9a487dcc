// The files of the login folder that hold a login or the machine's pinned
// key: read only when they are the user's own private regular files, and
// written whole under a temporary name beside them, privately, then given
// their name in one step, so that a reader at the same time sees the old
// file or the new one, never part of one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/os/files.h"

namespace tw::login {

// What a file of one kind may be: its size, what a read takes at the most
// (past the size, it bounds a file that grows after it was opened), and the
// refusal of one that is not a private regular file within the size.
struct privateFileRules {
  std::uint64_t sizeLimit;
  std::size_t readLimit;
  std::string_view refusal;
};

// The file's bytes, or "" when it does not exist.
core::result<std::string> readPrivateFile(const std::string& path, const privateFileRules& rules);

// Writes `text` under a temporary name beside `path`, then gives it that
// name, keeping or replacing what is there as `how` says; on any failure the
// temporary file goes and nothing else changes.
core::status writePrivateFile(const std::string& path, std::string_view text, platform::existingTarget how);

}  // namespace tw::login
