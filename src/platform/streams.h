// The byte streams that commands write to and that the SSH channel reads its
// input from and writes its output to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tw::platform {

class byteSink {
 public:
  virtual ~byteSink() = default;
  // Writes the block, or part of it; the count written, or an error.
  virtual result<std::size_t> write(std::string_view block) = 0;
};

// Writes all of `block` to `sink`, a part at a time as the sink takes it.
status writeWhole(byteSink& sink, std::string_view block);

// Sees each block of input on its way to the remote side and may change it
// in place (a filter that only watches leaves it, with no copy); true ends
// the session here (an escape the user typed).
class inputFilter {
 public:
  virtual ~inputFilter() = default;
  virtual bool pass(std::string& block) = 0;
};

// What the remote side reads as its standard input.
struct byteSource {
  int fd = -1;                         // -1: an empty input, ended at once
  std::optional<std::uint64_t> limit;  // stop after this many bytes
  inputFilter* filter = nullptr;       // sees every block read, when set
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

}  // namespace tw::platform
