// The program's one file layer: descriptors that close themselves, regular
// files opened without following links, temporary files that become their
// target in one step, and folder creation. Errors are the system errors of
// core/system_error.h ("op path: reason").
//
// On Windows the descriptors are the C runtime's, privacy is the ACL's (see
// fileFacts), and the paths these calls give back are written with slashes,
// which Windows takes as it takes backslashes; the paths they are given may
// have either.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/system_error.h"

namespace tw::platform {

// An open file descriptor, closed when it goes out of scope.
class fileDescriptor {
 public:
  fileDescriptor() = default;
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(other.release()) {}
  fileDescriptor& operator=(fileDescriptor&& other) noexcept;
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the result; `path` names the file in the error.
  core::status close(std::string_view path);

 private:
  int fd_ = -1;
};

// What a status call tells about one file-system entry.
enum class fileKind { regular, directory, link, other };
struct fileFacts {
  fileKind kind = fileKind::other;
  std::uint64_t size = 0;
  // Owned by the effective user, nothing granted to group or others. On
  // Windows: owned by the user, and no ACL entry that grants anyone else
  // access (SYSTEM and the Administrators aside, who can take any file).
  bool ownedPrivately = false;
  // The mode's permission bits, 07777 at the most. Windows has none: 0600
  // (0700 for a folder) stands for a private entry, 0644 (0755) for another.
  unsigned permissions = 0;
};

enum class links { follow, noFollow };

// The facts of the entry at `path` (of the link itself with links::noFollow).
// Errors read "stat path: reason" or "lstat path: reason" and keep the errno.
core::result<fileFacts> inspect(const std::string& path, links how);

// A regular file opened for reading, with the facts of what was opened.
struct regularFile {
  fileDescriptor fd;
  fileFacts facts;
};

// Why openRegularFile refused: the open itself failed (`err` has the errno),
// or what it opened is not a regular file or is larger than the limit.
struct openFailure {
  enum class reason { cannotOpen, notRegular, tooLarge } why;
  core::error err;
};

// Opens `path` for reading without following a link in its last element and
// without blocking on a pipe or device, then holds what was opened, not the
// name, against the rules: a regular file of at most `limit` bytes.
std::expected<regularFile, openFailure> openRegularFile(const std::string& path, std::uint64_t limit);

// A source of at least `size` zero bytes for a measured upload: the endless
// /dev/zero on POSIX systems; on Windows, which has no such device, a sparse
// temporary file of that size, which takes no room on the disk and goes when
// it is closed. Closed on execution of other programs.
core::result<fileDescriptor> openZeroes(std::uint64_t size);

// Creates `path` and the missing folders above it with `mode`; existing
// folders, and symbolic links to them, are left as they are. On Windows a
// mode with nothing for group and others makes each new folder the user's
// alone by its ACL, which it hands on to what is made in it; any other mode
// leaves a new folder what the folder above hands on.
core::status makeFolders(const std::string& path, unsigned mode);

// Removes the entry; a missing one is an error with ENOENT.
core::status removeFile(const std::string& path);

// `path` with every symbolic link on the way resolved; a link to nothing is
// an error with ENOENT.
core::result<std::string> resolvedPath(const std::string& path);

// Removes the folder when it is empty; one that holds anything stays, with
// the error ENOTEMPTY.
core::status removeFolder(const std::string& path);

// How a temporary file takes its target's name.
enum class existingTarget {
  replace,  // rename: a file already there is replaced in one step
  keep,     // link: a file already there stays, and the commit fails with EEXIST
};

// A new owner-only file in the folder of its target. It becomes the target by
// commit(), which puts the bytes on disk first; on every other way out it is
// closed and removed, so that no part-written file stays behind. Where the
// file system can do that, it has no name at all until the commit, so that not
// even SIGKILL leaves it behind: one that replaces its target is named
// `prefix` and a random number only in the commit, between its first name and
// its rename, with the signals that would end the process held back. Without
// unnamed files (on Windows, too) it is named so from the start. On Windows
// the commit moves it onto the target with MoveFileExW, written through to
// the disk, and tries again for about a second while another program holds
// the target open.
class temporaryFile {
 public:
  static core::result<temporaryFile> beside(std::string_view target, std::string_view prefix, existingTarget how);

  temporaryFile(temporaryFile&& other) noexcept;
  temporaryFile& operator=(temporaryFile&&) = delete;
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;
  ~temporaryFile();

  int fd() const { return fd_.get(); }
  // The name that errors give: the temporary name, or the target's for an unnamed file.
  const std::string& name() const { return name_; }
  bool named() const { return !path_.empty(); }
  core::status write(std::string_view bytes);
  // Sets the file's permission bits, which are otherwise owner-only. On
  // Windows a mode that gives group or others anything gives the file what
  // its folder hands on to new files instead of its private ACL.
  core::status permit(unsigned permissions);
  // Flushes the file, gives it the name `target`, closes it and flushes the folder.
  core::status commit(const std::string& target);

 private:
  temporaryFile(std::string path, std::string name, std::string prefix, fileDescriptor fd, existingTarget how)
      : path_(std::move(path)), name_(std::move(name)), prefix_(std::move(prefix)), fd_(std::move(fd)), how_(how) {}
  static core::result<temporaryFile> named(std::string_view target, std::string_view prefix, existingTarget how);
  core::status linkUnnamed(const std::string& target);
  core::status renameUnnamed(const std::string& target);
  void discard();

  std::string path_;  // the temporary name; empty when unnamed, committed by rename, or moved from
  std::string name_;
  std::string prefix_;
  fileDescriptor fd_;
  existingTarget how_;
};

// A file written whole in one step: `bytes` go into a temporary file beside
// `path` (named `prefix` and a random number where it needs a name), which is
// given `permissions` when they are set and then the name `path`, keeping or
// replacing what is there as `how` says. A reader at the same time sees the
// old file or the new one, never part of one; on any failure the temporary
// file goes and nothing else changes.
core::status writeInOneStep(const std::string& path, std::string_view bytes, existingTarget how,
                            std::string_view prefix, std::optional<unsigned> permissions = std::nullopt);

// Writes all of `bytes`, retrying short writes and EINTR.
core::status writeAll(int fd, std::string_view bytes, std::string_view path);

// `path` as an absolute path: a relative one is taken from the working folder.
core::result<std::string> absolutePath(std::string_view path);

// The folder at `path` held for this process alone while the value lives:
// programs that change a file in it by reading it and replacing it take turns
// instead of each writing over what another just wrote. The lock goes with
// the descriptor, on every way out. Windows cannot lock a folder: there the
// lock is that of a file named after the folder in the user's temporary folder.
class folderLock {
 public:
  // The folder held, or nothing while another holds it. A folder that is
  // missing, or that lost its name while this process waited for it, fails
  // with ENOENT: a holder never works in a folder that the path no longer names.
  static core::result<std::optional<folderLock>> tryTake(const std::string& path);

 private:
  explicit folderLock(fileDescriptor fd) : fd_(std::move(fd)) {}
  fileDescriptor fd_;
};

// Reads until end of file or until `limit` bytes have been read.
core::result<std::string> readUpTo(int fd, std::size_t limit, std::string_view path);

}  // namespace tw::platform
