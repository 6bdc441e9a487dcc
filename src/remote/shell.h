// SSH over the WebSocket tunnel: one command or an interactive terminal.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/os/streams.h"
#include "remote/leased_machine.h"

namespace tw::remote {

std::string shellQuote(std::string_view word);
std::string commandLine(const std::vector<std::string>& words);

// The streams of one remote session: its standard input, and the sinks of its
// output and its errors.
struct sessionStreams {
  platform::byteSource input;
  platform::byteSink& output;
  platform::byteSink& errors;
};

// Runs `command` (an interactive terminal when empty) on the leased machine
// under ctx, the invocation's context, which the interrupt cancels, and
// meanwhile SIGTERM, SIGHUP and the other signals that would end the
// process: their cause is the session's error then.
core::outcome ssh(const leasedMachine& machine, const core::context& ctx, const std::string& command,
            const sessionStreams& streams);

}  // namespace tw::remote
