#include "cli/copy_paths.h"

#include <cerrno>
#include <string_view>

#include "cli/patterns.h"
#include "core/path.h"
#include "platform/files.h"

namespace tw {
namespace {

constexpr std::string_view usage = "use ./tarnwick scp file [id]:path or ./tarnwick scp [id]:path file";
constexpr std::size_t maxRemotePath = 1024;

bool hasColon(std::string_view word) { return word.find(':') != std::string_view::npos; }

// Line breaks and NUL would split or cut the word the remote shell receives.
bool fitsRemoteShell(std::string_view path) {
  return path.size() <= maxRemotePath && path.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

bool endsInSlash(std::string_view path) { return !path.empty() && path.back() == '/'; }

bool isExistingDirectory(const std::string& path) {
  auto facts = platform::inspect(path, platform::links::follow);
  return facts && facts->kind == platform::fileKind::directory;
}

// Upload: a remote folder (empty, "." or ending in "/") receives the local base name.
void completeUpload(copyRequest& request) {
  const std::string& remote = request.remotePath;
  if (remote.empty() || remote == "." || endsInSlash(remote))
    request.remotePath = joinPath(remote, baseName(request.localPath));
}

// Download: the remote side must name one file; a local folder receives its base name.
bool completeDownload(copyRequest& request) {
  const std::string& remote = request.remotePath;
  if (remote.empty() || endsInSlash(remote)) return false;
  std::string base = baseName(remote);
  if (base == "." || base == "..") return false;
  if (isExistingDirectory(request.localPath)) request.localPath = joinPath(request.localPath, base);
  return true;
}

status checkUploadSource(const std::string& path) {
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts) return fail(facts.error());
  if (facts->kind != platform::fileKind::regular || facts->size > copyLimit)
    return fail("select one regular file up to 128 MiB");
  return {};
}

// Only a name that is confirmed absent is safe to create.
status checkDownloadTarget(const std::string& path) {
  auto facts = platform::inspect(path, platform::links::noFollow);
  if (!facts && facts.error().systemErrno == ENOENT) return {};
  return fail("choose a new local filename");
}

}  // namespace

result<copyRequest> copyPaths(std::span<const std::string> words) {
  if (words.size() != 2 || hasColon(words[0]) == hasColon(words[1])) return fail(std::string(usage));
  copyRequest request;
  bool upload = hasColon(words[1]);
  request.way = upload ? copyRequest::direction::upload : copyRequest::direction::download;
  const std::string& remoteWord = upload ? words[1] : words[0];
  request.localPath = upload ? words[0] : words[1];

  auto colon = remoteWord.find(':');
  request.machine = remoteWord.substr(0, colon);
  request.remotePath = remoteWord.substr(colon + 1);
  if (!request.machine.empty() && !isMachineId(request.machine)) return fail(std::string(usage));
  if (request.localPath.empty()) return fail(std::string(usage));

  if (upload)
    completeUpload(request);
  else if (!completeDownload(request))
    return fail(std::string(usage));
  // The rules hold for the path as it is sent, after a folder got its file name.
  if (!fitsRemoteShell(request.remotePath)) return fail(std::string(usage));
  return request;
}

status checkLocal(const copyRequest& request) {
  return request.upload() ? checkUploadSource(request.localPath) : checkDownloadTarget(request.localPath);
}

}  // namespace tw
