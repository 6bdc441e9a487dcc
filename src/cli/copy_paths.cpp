#include "cli/copy_paths.h"

#include <string>

#include "core/path.h"

namespace tw::cli {

using core::baseName, core::joinPath;

namespace {

constexpr std::size_t maxRemotePath = 1024;

// Quoting keeps every other byte of the path one word of the copy scripts;
// a line break or NUL would split or cut the command line that carries them.
bool fitsRemoteShell(std::string_view path) {
  return path.size() <= maxRemotePath && path.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

bool endsInSlash(std::string_view path) { return !path.empty() && path.back() == '/'; }

// Upload: a remote folder receives the local base name.
void completeUpload(copyPaths& paths) {
  const std::string& remote = paths.remote;
  if (remote.empty() || remote == "." || endsInSlash(remote)) paths.remote = joinPath(remote, baseName(paths.local));
}

// Download: the remote side must name one file.
bool namesOneFile(std::string_view remote) {
  if (remote.empty() || endsInSlash(remote)) return false;
  std::string base = baseName(remote);
  return base != "." && base != "..";
}

}  // namespace

std::optional<copyPaths> copyPathsFrom(std::string_view local, std::string_view remote, copyDirection way) {
  if (local.empty()) return std::nullopt;
  copyPaths paths{std::string(local), std::string(remote), way};
  if (way == copyDirection::upload)
    completeUpload(paths);
  else if (!namesOneFile(paths.remote))
    return std::nullopt;
  // The rules hold for the path as it is sent, after a folder got its file name.
  if (!fitsRemoteShell(paths.remote)) return std::nullopt;
  return paths;
}

}  // namespace tw::cli
