// File services: descriptors that close themselves, and system errors in the
// form "op path: reason".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::platform {

// "open /tmp/x: no such file or directory": the operation, the path and the
// system's reason for `errnoValue` (errno when not given).
error systemError(std::string_view operation, std::string_view path, int errnoValue);
error systemError(std::string_view operation, std::string_view path);

// The system's reason for an errno value, in lower case ("permission denied").
std::string reason(int errnoValue);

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
  status close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and EINTR.
status writeAll(int fd, std::string_view bytes, std::string_view path);

// Reads until end of file or until `limit` bytes have been read.
result<std::string> readUpTo(int fd, std::size_t limit, std::string_view path);

// Base name and join of slash-separated paths, cleaned lexically.
std::string baseName(std::string_view path);
std::string joinPath(std::string_view first, std::string_view second);
std::string cleanPath(std::string_view path);

}  // namespace tw::platform
