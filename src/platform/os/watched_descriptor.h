// The one policy for reading or writing a descriptor that may have to be
// waited on, such as standard input and output, which the program shares
// with the shell that started it. O_NONBLOCK belongs to the open file, not
// to the descriptor, so setting it on standard input would change the
// shell's own: a shell whose terminal turns non-blocking under it fails its
// next read. So the program never changes those flags:
// - a pipe or a terminal is reopened through /proc/self/fd as an open file of
//   the program's own, in non-blocking mode;
// - a socket keeps its descriptor, and each call asks not to block;
// - a regular file or a device does not keep a reader or writer waiting and
//   is used as it is;
// - a pipe or terminal that cannot be reopened (no /proc, or a pipe whose
//   reader has gone) is used as it is too, each call after poll(2) has said
//   that it is ready, and a write of no more than a pipe takes whole.
// Windows cannot wait on a console or a pipe together with sockets, so there
// a thread of the descriptor's own reads a console or a pipe, a block at a
// time as the program asks for one, and hands each block, the end or the
// failure to the event loop: a console in raw mode by its key records, as
// console_keys.h turns them into a terminal's bytes, one with line input by
// the lines that it edits; a file is read as it is. A write there returns
// once the file, pipe or console has taken it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::platform {

class watchedDescriptor {
 public:
  enum class access { read, write };

  // `fd` stays the caller's, open while this lives; `name` is for errors
  // ("read standard input: ...").
  watchedDescriptor(int fd, access way, std::string_view name);
  // Cancels a wait under way, whose handler is then not called, and closes
  // only the program's own open file.
  ~watchedDescriptor();
  watchedDescriptor(const watchedDescriptor&) = delete;
  watchedDescriptor& operator=(const watchedDescriptor&) = delete;

  // Whether a read or write may find it not ready: a pipe, socket or terminal.
  bool waitable() const;
  // The descriptor whose readiness poll(2) or the event loop watches; -1 on
  // Windows, where nothing polls.
  int pollable() const;

  // One read or one write that never blocks (but a write on Windows): the
  // count moved (a read's 0 is the end), nothing when the descriptor is not
  // ready, or the system's error with its errno. An interrupted call is made
  // again.
  core::result<std::optional<std::size_t>> readSome(std::span<char> into);
  core::result<std::optional<std::size_t>> writeSome(std::string_view bytes);

  // Calls `ready` on the event loop once the descriptor is ready for this
  // access (true) or the wait failed (false); one that is not waitable is
  // ready at once, by way of the loop. One wait at a time.
  void await(std::function<void(bool)> ready);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// One readSome of at most `most` bytes into `block`, which then holds what
// was read and nothing else (nothing when none was ready or on an error).
// The block's buffer is reused as it is, without clearing it first, so that
// a stream read block after block into one string costs no page a block.
core::result<std::optional<std::size_t>> readInto(watchedDescriptor& from, std::string& block, std::size_t most);

}  // namespace tw::platform
