#include "login/store.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/unicode.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace tw {
namespace {

constexpr const char* folderMessage =
    "login folder must be private and owned by you. Choose an empty TARNWICK_HOME";
constexpr const char* fileMessage = "login file must be a private regular file";
constexpr const char* entryMessage = "unexpected file at credential path";

constexpr off_t maxFileSize = 256;
constexpr std::size_t maxReadSize = 257;  // bounds the read even if the file grows after fstat
constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;
constexpr int maxTemporaryNames = 10000;

// The folder path as set, minus trailing slashes: "dir/" would make lstat
// follow a symbolic link at "dir".
std::string folderPath(const client& c) {
  std::string path = c.dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string entryPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path != "/") path += '/';
  path += name;
  return path;
}

bool missing(const error& e) { return e.systemErrno == ENOENT; }

// Creates `path` and the missing folders above it; existing folders, and
// symbolic links to them, are left as they are.
status makeFolders(const std::string& path, mode_t mode) {
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return {};
    return fail(platform::systemError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto made = makeFolders(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int mkdirErrno = errno;
  // Another process may have made it meanwhile.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  return fail(platform::systemError("mkdir", path, mkdirErrno));
}

// Writes bytes and closes; a write failure wins over a close failure.
status writeAndClose(platform::fileDescriptor& fd, std::string_view bytes, const std::string& path) {
  auto written = platform::writeAll(fd.get(), bytes, path);
  auto closed = fd.close(path);
  if (!written) return written;
  return closed;
}

// Keeps the folder out of version control. An entry of that name, whatever it
// is, is the user's and stays untouched.
status writeGitignore(const std::string& folder) {
  auto path = entryPath(folder, ".gitignore");
  platform::fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode));
  if (!fd.valid()) {
    if (errno == EEXIST) return {};
    return fail(platform::systemError("open", path));
  }
  return writeAndClose(fd, "*\n", path);
}

// A file beside its target that is removed on every way out; after a rename
// the removal finds nothing.
class temporaryFile {
 public:
  static result<temporaryFile> create(const std::string& folder) {
    error last;
    for (int attempt = 0; attempt < maxTemporaryNames; ++attempt) {
      auto number = platform::randomNumber();
      if (!number) return fail(number.error());
      auto path = entryPath(folder, ".write-" + std::to_string(*number));
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
      if (fd >= 0) return temporaryFile(std::move(path), platform::fileDescriptor(fd));
      int openErrno = errno;
      last = platform::systemError("open", path, openErrno);
      if (openErrno != EEXIST) break;
    }
    return fail(last);
  }

  temporaryFile(temporaryFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;
  temporaryFile& operator=(temporaryFile&&) = delete;
  ~temporaryFile() {
    fd_ = platform::fileDescriptor();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  status write(std::string_view bytes) { return writeAndClose(fd_, bytes, path_); }

  // Replaces `target` in one step, a symbolic link itself rather than its target.
  status renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(platform::systemError("rename", path_ + " " + target));
    return {};
  }

 private:
  temporaryFile(std::string path, platform::fileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  platform::fileDescriptor fd_;
};

}  // namespace

bool isPrivate(const struct stat& status) { return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0; }

status checkDir(const client& c, bool create) {
  auto folder = folderPath(c);
  if (create) {
    if (auto made = makeFolders(folder, folderMode); !made) return made;
  }
  struct stat status;
  if (::lstat(folder.c_str(), &status) != 0) return fail(platform::systemError("lstat", folder));
  if (!S_ISDIR(status.st_mode) || !isPrivate(status)) return fail(folderMessage);
  return {};
}

status save(const client& c, std::string_view name, std::string_view text) {
  if (auto checked = checkDir(c, true); !checked) return checked;
  auto folder = folderPath(c);
  if (auto ignored = writeGitignore(folder); !ignored) return ignored;
  auto temporary = temporaryFile::create(folder);
  if (!temporary) return fail(temporary.error());
  std::string content(text);
  content += '\n';
  if (auto written = temporary->write(content); !written) return written;
  return temporary->renameTo(entryPath(folder, name));
}

result<std::string> read(const client& c, std::string_view name) {
  if (auto checked = checkDir(c, false); !checked) {
    if (missing(checked.error())) return std::string();
    return fail(checked.error());
  }
  auto path = entryPath(folderPath(c), name);
  // O_NONBLOCK: a named pipe put in place of the file must not hold us up.
  platform::fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return fail(platform::systemError("open", path));
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || !isPrivate(status) ||
      status.st_size > maxFileSize)
    return fail(fileMessage);
  auto data = platform::readUpTo(fd.get(), maxReadSize, path);
  if (!data) return fail(data.error());
  return std::string(trimSpace(*data));
}

status remove(const client& c, std::string_view name) {
  if (auto checked = checkDir(c, false); !checked) {
    if (missing(checked.error())) return {};
    return checked;
  }
  auto path = entryPath(folderPath(c), name);
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return fail(platform::systemError("lstat", path));
  }
  if (!S_ISREG(status.st_mode) || !isPrivate(status)) return fail(entryMessage);
  if (::unlink(path.c_str()) != 0) return fail(platform::systemError("unlink", path));
  return {};
}

}  // namespace tw
