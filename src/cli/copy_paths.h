// The copy path rules of scp.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace tw {

struct copyRequest {
  std::string machine;     // before the remote word's first colon; may be empty
  std::string localPath;
  std::string remotePath;
  bool upload = false;
};

// The two words after "scp" as a copy request, or the usage message.
result<copyRequest> copyPaths(std::span<const std::string> words);
// The local side held against the file system: no error when it is fit.
status checkLocal(std::span<const std::string> words);

}  // namespace tw
