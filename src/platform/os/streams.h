// The byte streams that commands write to and that the SSH channel reads its
// input from and writes its output to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/os/watched_descriptor.h"

namespace tw::platform {

class byteSink {
 public:
  virtual ~byteSink() = default;
  // Writes the block, or part of it; the count written, or an error.
  virtual core::result<std::size_t> write(std::string_view block) = 0;
};

// Writes all of `block` to `sink`, a part at a time as the sink takes it.
core::status writeWhole(byteSink& sink, std::string_view block);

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

// Writes to a descriptor such as standard output or standard error, by the
// policy of watched_descriptor.h, which never changes the blocking mode that
// the descriptor shares with the user's shell; the sink waits with poll(2)
// while it is not ready. Once a signal has ended the program, a reader that takes nothing
// for a quarter of a second is given up, and what it does not take at once
// from then on is dropped, so that no reader can keep the program from
// ending.
class descriptorSink : public byteSink {
 public:
  descriptorSink(int fd, std::string_view name) : fd_(fd), name_(name) {}
  core::result<std::size_t> write(std::string_view block) override;

 private:
  core::result<std::size_t> writeSome(std::string_view rest);
  bool waitWritable(int fd);

  int fd_;
  std::string_view name_;  // for errors: "write standard output: broken pipe"
  std::optional<watchedDescriptor> descriptor_;  // made at the first write
  bool givenUp_ = false;
};

}  // namespace tw::platform
