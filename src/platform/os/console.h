// What a command talks to besides the service and the terminal: its input,
// its two output streams and the environment it was started with. The
// program hands over the process's own; tests pass buffers, a table and,
// where input matters, a descriptor of their own.
#pragma once

#include "platform/os/process.h"
#include "platform/os/streams.h"

namespace tw::platform {

// The input a command may read, as a descriptor: standard input in the program.
struct consoleInput {
  int fd = 0;

  // All of it, to its end, as a session's standard input.
  byteSource whole() const { return byteSource{fd, std::nullopt}; }
  // A person may be typing on it.
  bool onTerminal() const;
};

struct console {
  byteSink& out;
  byteSink& err;
  environmentLookup environment;
  bool errorsOnTerminal = false;  // `err` is a terminal that a person watches
  consoleInput in{};

  // A line that informs but changes nothing when it cannot be written.
  void notice(std::string_view text) const { (void)writeWhole(err, text); }
};

}  // namespace tw::platform
