// What a command talks to besides the service and the terminal: its two
// output streams and the environment it was started with. The program hands
// over the process's own; tests pass buffers and a table.
#pragma once

#include "platform/process.h"
#include "platform/streams.h"

namespace tw::platform {

struct console {
  byteSink& out;
  byteSink& err;
  environmentLookup environment;
  bool errorsOnTerminal = false;  // `err` is a terminal that a person watches

  // A line that informs but changes nothing when it cannot be written.
  void notice(std::string_view text) const { (void)writeWhole(err, text); }
};

}  // namespace tw::platform
