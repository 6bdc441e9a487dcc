#include "platform/os/files.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os/detail/descriptor_io.h"
#include "platform/os/detail/write_loop.h"

namespace tw::platform {

using core::fail, core::result, core::status, core::systemError;
using detail::writeEverything;

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) detail::closeDescriptor(fd_);
    fd_ = other.release();
  }
  return *this;
}

fileDescriptor::~fileDescriptor() {
  if (fd_ >= 0) detail::closeDescriptor(fd_);
}

int fileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

status fileDescriptor::close(std::string_view path) {
  int fd = release();
  if (fd >= 0 && detail::closeDescriptor(fd) != 0) return fail(systemError("close", path));
  return {};
}

temporaryFile::temporaryFile(temporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      name_(std::move(other.name_)),
      prefix_(std::move(other.prefix_)),
      fd_(std::move(other.fd_)),
      how_(other.how_) {}

temporaryFile::~temporaryFile() { discard(); }

// Closed first, then removed: a name stays only where a commit gave one.
void temporaryFile::discard() {
  fd_ = fileDescriptor();
  if (!path_.empty()) (void)removeFile(path_);
  path_.clear();
}

status temporaryFile::write(std::string_view bytes) { return writeAll(fd_.get(), bytes, name_); }

status writeInOneStep(const std::string& path, std::string_view bytes, existingTarget how, std::string_view prefix,
                      std::optional<unsigned> permissions) {
  auto temporary = temporaryFile::beside(path, prefix, how);
  if (!temporary) return fail(temporary.error());
  if (auto written = temporary->write(bytes); !written) return written;
  if (permissions)
    if (auto permitted = temporary->permit(*permissions); !permitted) return permitted;
  return temporary->commit(path);
}

status writeAll(int fd, std::string_view bytes, std::string_view path) {
  return writeEverything(bytes, [&](std::string_view rest) -> result<std::size_t> {
    for (;;) {
      auto n = detail::writeSome(fd, rest.data(), rest.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno != EINTR) return fail(systemError("write", path));
    }
  });
}

result<std::string> readUpTo(int fd, std::size_t limit, std::string_view path) {
  std::string data;
  char block[65536];
  while (data.size() < limit) {
    std::size_t want = std::min(sizeof block, limit - data.size());
    auto n = detail::readSome(fd, block, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path));
    }
    if (n == 0) break;
    data.append(block, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace tw::platform
