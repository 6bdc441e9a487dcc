// Byte sinks and sources that the SSH session reads from and writes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tw {

class byteSink {
 public:
  virtual ~byteSink() = default;
  // Writes the block; the count written, or an error.
  virtual result<std::size_t> write(std::string_view block) = 0;
};

// What the remote side reads as its standard input.
struct byteSource {
  int fd = -1;                         // -1: an empty input
  std::optional<std::uint64_t> limit;  // stop after this many bytes
};

// Writes to a descriptor such as standard output or standard error. It waits
// when the descriptor is non-blocking and full: a terminal's standard streams
// share one open file with standard input, whose mode others may change.
class descriptorSink : public byteSink {
 public:
  descriptorSink(int fd, std::string_view name) : fd_(fd), name_(name) {}
  result<std::size_t> write(std::string_view block) override;

 private:
  int fd_;
  std::string_view name_;  // for errors: "write standard output: broken pipe"
};

}  // namespace tw
