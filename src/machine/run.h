// Remote runs of a script file, or of a command line in JSON mode.
#pragma once

#include <string>

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"
#include "remote/leased_machine.h"

namespace tw::machine {

// Reads and checks the script file; the run request body {"name", "data"}.
core::result<core::jsonObject> readScript(const std::string& path);
// A run to start: the request body ({"name", "data"} of a script, empty for
// a command line), the account state whose "device" and "reference" the
// result carries, and the invocation whose arguments go with it.
struct runRequest {
  core::jsonObject body;
  const core::jsonObject& account;
  const cli::invocation& inv;
};

// Starts the run on the machine and follows it to its end under ctx, the
// invocation's; the run result. In text mode the output streams to io.out as
// it comes, and the closing lines go to io.err.
core::result<core::jsonObject> run(const remote::leasedMachine& machine, const core::context& ctx, runRequest request,
                       const platform::console& io);
// "Exit 0  ·  1.23 s  ·  56.8 MiB peak RAM  ·  4.32 W peak board power"
std::string summary(const core::jsonObject& run);
// The piece of `output` to print after `seen` was printed.
std::string_view newOutputPiece(std::string_view seen, std::string_view output);

}  // namespace tw::machine
