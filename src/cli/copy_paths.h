// The copy path rules of scp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace tw {

// The most a copy moves in either direction, inclusive: 128 MiB.
inline constexpr std::uint64_t copyLimit = 134217728;

// One scp request, parsed once from its two words and handed down as it is.
struct copyRequest {
  enum class direction { upload, download };

  std::string machine;     // before the remote word's first colon; may be empty
  std::string localPath;   // for a download into a folder, with the remote base name joined
  std::string remotePath;  // for an upload into a folder, with the local base name joined
  direction way = direction::upload;

  bool upload() const { return way == direction::upload; }
};

// The two words after "scp" as a copy request, or the usage message.
result<copyRequest> copyPaths(std::span<const std::string> words);
// The local side held against the file system: no error when it is fit.
status checkLocal(const copyRequest& request);

}  // namespace tw
