#include "platform/os/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/path.h"
#include "platform/os/detail/descriptor_io.h"
#include "platform/os/detail/random_name.h"

namespace tw::platform {

using core::entryIn, core::error, core::fail, core::folderOf, core::result, core::status, core::systemError,
      core::withoutTrailingSlashes;
using detail::randomNameIn;

namespace {

constexpr mode_t ownerOnly = 0600;

fileFacts factsOf(const struct stat& info) {
  fileFacts facts;
  if (S_ISREG(info.st_mode))
    facts.kind = fileKind::regular;
  else if (S_ISDIR(info.st_mode))
    facts.kind = fileKind::directory;
  else if (S_ISLNK(info.st_mode))
    facts.kind = fileKind::link;
  facts.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  facts.ownedPrivately = info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
  facts.permissions = info.st_mode & 07777;
  return facts;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int linkRetrying(int fromFolder, const char* from, const char* to, int flags) {
  int rc;
  do {
    rc = ::linkat(fromFolder, from, AT_FDCWD, to, flags);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A new entry is on disk once its folder is; a file system that cannot flush
// a folder (EINVAL) has nothing more to do.
status syncFolder(const std::string& folder) {
  fileDescriptor fd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("open", folder));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(systemError("fsync", folder));
  return {};
}

// Every signal that can be held back waits while the value lives, and is
// delivered after: what runs meanwhile is not cut short by one.
class signalsHeld {
 public:
  signalsHeld() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~signalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  signalsHeld(const signalsHeld&) = delete;
  signalsHeld& operator=(const signalsHeld&) = delete;

 private:
  sigset_t before_{};
};

}  // namespace

std::int64_t detail::readSome(int fd, char* into, std::size_t size) { return ::read(fd, into, size); }
std::int64_t detail::writeSome(int fd, const char* from, std::size_t size) { return ::write(fd, from, size); }
int detail::closeDescriptor(int fd) { return ::close(fd); }

result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
  if (!here) return fail(systemError("getcwd", "."));
  return entryIn(here.get(), path);
}

result<std::optional<folderLock>> folderLock::tryTake(const std::string& path) {
  fileDescriptor fd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("open", path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return fail(systemError("flock", path));
  }
  // The holder before may have removed the folder, and another may stand at
  // its path by now.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0) return fail(systemError("fstat", path));
  if (::stat(path.c_str(), &named) != 0) return fail(systemError("stat", path));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return fail(systemError("open", path, ENOENT));
  return folderLock(std::move(fd));
}

result<fileFacts> inspect(const std::string& path, links how) {
  struct stat info {};
  bool follow = how == links::follow;
  int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return fail(systemError(follow ? "stat" : "lstat", path));
  return factsOf(info);
}

std::expected<regularFile, openFailure> openRegularFile(const std::string& path, std::uint64_t limit) {
  using reason = openFailure::reason;
  fileDescriptor fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(openFailure{reason::cannotOpen, systemError("open", path)});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(openFailure{reason::cannotOpen, systemError("fstat", path)});
  fileFacts facts = factsOf(info);
  if (facts.kind != fileKind::regular)
    return std::unexpected(openFailure{reason::notRegular, error(path + ": not a regular file")});
  if (facts.size > limit)
    return std::unexpected(openFailure{reason::tooLarge, error(path + ": larger than " + std::to_string(limit) + " bytes")});
  return regularFile{std::move(fd), facts};
}

result<fileDescriptor> openZeroes(std::uint64_t) {
  constexpr const char* zeroDevice = "/dev/zero";
  fileDescriptor fd(openRetrying(zeroDevice, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("open", zeroDevice));
  return fd;
}

status makeFolders(const std::string& path, unsigned mode) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent(withoutTrailingSlashes(std::string_view(path).substr(0, slash)));
    if (auto made = makeFolders(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int mkdirErrno = errno;
  // Another process may have made it meanwhile.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  return fail(systemError("mkdir", path, mkdirErrno));
}

status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(systemError("unlink", path));
  return {};
}

result<std::string> resolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(systemError("realpath", path));
  return std::string(resolved.get());
}

status removeFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(systemError("rmdir", path));
  return {};
}

result<temporaryFile> temporaryFile::beside(std::string_view target, std::string_view prefix, existingTarget how) {
  // A file system without unnamed files refuses the flag; the named way
  // below then says what else is wrong, in the same words as always.
  std::string folder = folderOf(target);
  int fd = openRetrying(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, ownerOnly);
  if (fd >= 0) return temporaryFile("", std::string(target), std::string(prefix), fileDescriptor(fd), how);
  return named(target, prefix, how);
}

result<temporaryFile> temporaryFile::named(std::string_view target, std::string_view prefix, existingTarget how) {
  fileDescriptor fd;
  auto path = randomNameIn(folderOf(target), prefix, "open", [&](const std::string& candidate) {
    fd = fileDescriptor(openRetrying(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly));
    return fd.valid() ? 0 : errno;
  });
  if (!path) return fail(path.error());
  return temporaryFile(*path, *path, std::string(prefix), std::move(fd), how);
}

status temporaryFile::permit(unsigned permissions) {
  if (::fchmod(fd_.get(), static_cast<mode_t>(permissions)) != 0) return fail(systemError("chmod", name_));
  return {};
}

status temporaryFile::commit(const std::string& target) {
  if (::fsync(fd_.get()) != 0) return fail(systemError("fsync", name_));
  if (!named()) {
    auto given = how_ == existingTarget::replace ? renameUnnamed(target) : linkUnnamed(target);
    if (!given) return given;
    if (auto closed = fd_.close(name_); !closed) {
      ::unlink(target.c_str());
      return closed;
    }
  } else {
    if (auto closed = fd_.close(name_); !closed) return closed;
    if (how_ == existingTarget::replace) {
      // A symbolic link at `target` is itself replaced, never followed.
      if (::rename(path_.c_str(), target.c_str()) != 0) return fail(systemError("rename", path_ + " " + target));
      path_.clear();
    } else {
      if (linkRetrying(AT_FDCWD, path_.c_str(), target.c_str(), 0) != 0)
        return fail(systemError("link", path_ + " " + target));
      discard();
    }
  }
  return syncFolder(folderOf(target));
}

// The unnamed file's first name, through its entry in /proc, or by the
// descriptor itself where /proc is missing and the process may do that.
status temporaryFile::linkUnnamed(const std::string& target) {
  std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (linkRetrying(AT_FDCWD, self.c_str(), target.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  int linkErrno = errno;
  if (linkErrno == ENOENT && linkRetrying(fd_.get(), "", target.c_str(), AT_EMPTY_PATH) == 0) return {};
  return fail(systemError("link", target, linkErrno));
}

// A link cannot replace a file, so the unnamed file takes a temporary name
// first and the target's by rename. A signal in between would end the process
// with the temporary name left in the folder: signals wait until both are done.
status temporaryFile::renameUnnamed(const std::string& target) {
  signalsHeld held;
  auto temporary = randomNameIn(folderOf(target), prefix_, "link", [&](const std::string& candidate) {
    auto linked = linkUnnamed(candidate);
    return linked ? 0 : linked.error().systemErrno;
  });
  if (!temporary) return fail(temporary.error());
  // A symbolic link at `target` is itself replaced, never followed.
  if (::rename(temporary->c_str(), target.c_str()) != 0) {
    auto renameError = systemError("rename", *temporary + " " + target);
    ::unlink(temporary->c_str());
    return fail(renameError);
  }
  return {};
}

}  // namespace tw::platform
