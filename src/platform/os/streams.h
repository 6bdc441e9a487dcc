// The byte streams that commands write to and that the SSH channel reads its
// input from and writes its output to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"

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

// Writes to a descriptor such as standard output or standard error. On
// POSIX systems by the policy of watched_descriptor.h, which never changes
// the blocking mode that the descriptor shares with the user's shell: the
// sink waits with poll(2) while it is not ready, and once a signal has ended
// the program, a reader that takes nothing for a quarter of a second is
// given up, and what it does not take at once from then on is dropped, so
// that no reader can keep the program from ending. On Windows each write
// waits until the file, pipe or console has taken it; a console is given
// UTF-8 and VT sequences while the sink lives, and whole characters only.
class descriptorSink : public byteSink {
 public:
  // `name` is for errors: "write standard output: broken pipe".
  descriptorSink(int fd, std::string_view name);
  ~descriptorSink() override;
  descriptorSink(const descriptorSink&) = delete;
  descriptorSink& operator=(const descriptorSink&) = delete;
  core::result<std::size_t> write(std::string_view block) override;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tw::platform
