/*
 * Wraps the system's file calls so that failures come back as errors naming the operation and
 * path, and handles paths as plain text. Reads and writes loop until the work is done or a real
 * error stops them, and fileDescriptor keeps -1 for "owns nothing", which every close checks. The
 * path functions never look at the file system, so symbolic links play no part in their results.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace tw::platform {

std::string reason(int errnoValue) {
  std::string text = std::strerror(errnoValue);
  // Lowers a leading capital only when no second one follows: "Permission denied" becomes
  // "permission denied", while a text that opens with an acronym stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

error systemError(std::string_view operation, std::string_view path, int errnoValue) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += reason(errnoValue);
  return error::system(std::move(message), errnoValue);
}

// errno is read here, before the message is built, because the allocations in between could change
// it.
error systemError(std::string_view operation, std::string_view path) { return systemError(operation, path, errno); }

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // release() leaves `other` at -1, so its destructor doesn't close the descriptor that now
    // belongs here.
    fd_ = other.release();
  }
  return *this;
}

fileDescriptor::~fileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int fileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

status fileDescriptor::close(std::string_view path) {
  // Ownership is given up before closing, so the destructor won't close the same number again even
  // when this close fails. Closing an empty descriptor succeeds.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(systemError("close", path));
  return {};
}

status writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

result<std::string> readUpTo(int fd, std::size_t limit, std::string_view path) {
  std::string data;
  char block[65536];
  while (data.size() < limit) {
    // Asks for no more than is left up to the limit, so bytes beyond it stay unread in the
    // descriptor.
    std::size_t want = std::min(sizeof block, limit - data.size());
    ssize_t n = ::read(fd, block, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path));
    }
    if (n == 0) break;
    data.append(block, static_cast<std::size_t>(n));
  }
  return data;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the part before it. With nothing to remove it is dropped under a root but
      // kept in a relative path: "/a/../../b" becomes "/b", while "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view first, std::string_view second) {
  // Without this case the added slash would turn a relative `second` into a rooted path.
  if (first.empty()) return cleanPath(second);
  std::string joined(first);
  joined += '/';
  joined += second;
  return cleanPath(joined);
}

}  // namespace tw::platform
