// The copy rules over scp's two path words.
#pragma once

#include <optional>
#include <string_view>

#include "cli/invocation.h"

namespace tw::cli {

// The request that scp's path words make, or none for the usage message: a
// remote folder (empty, "." or ending in "/") receives the local base name,
// a download names one remote file, and the remote path as sent is one word
// of the copy scripts (at most 1024 bytes, no line break or NUL).
std::optional<copyPaths> copyPathsFrom(std::string_view local, std::string_view remote, copyDirection way);

}  // namespace tw::cli
