// A followed run's end as the command's: the exit status from the run's exit
// code, and in JSON mode the run result with the machine and the lease's end.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"

namespace tw::commands {

// The run's exit code as a process status, truncated toward zero.
int runExitStatus(double exitCode);

// The run result's exit status; in JSON mode the result, with "machine" and
// "expires_at" set on top, is written on io.out first.
core::outcome reportRun(core::jsonObject finished, const std::string& machineId, const core::jsonValue& expiresAt,
                        bool json, const platform::console& io);

}  // namespace tw::commands
