// Remote runs of a script file, or of a command line in JSON mode, through
// the service's run requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"
#include "remote/leased_machine.h"

namespace tw::remote {

// Reads and checks the script file; the run request body {"name", "data"}.
core::result<core::jsonObject> readScript(const std::string& path);

// How a run's result reaches the user: its output as it comes and the
// closing lines, or one JSON object that the caller writes.
enum class runReport { streamed, json };

// A run to start: the request body ({"name", "data"} of a script, empty for
// a command line), the account state whose "device" and "reference" the
// result carries, and the arguments that go with it.
struct runRequest {
  core::jsonObject body;
  const core::jsonObject& account;
  const std::vector<std::string>& args;
  runReport report = runReport::streamed;
};

// A script run that the program stopped following.
inline constexpr std::string_view runGoesOnLine =
    "The run goes on on the machine until it ends; a new run replaces it.\n";

// Starts the run on the machine and follows it to its end under ctx, the
// invocation's; the run result. Streamed, the output goes to io.out as it
// comes, and the closing lines go to io.err.
core::result<core::jsonObject> run(const leasedMachine& machine, const core::context& ctx, runRequest request,
                                   const platform::console& io);

}  // namespace tw::remote
