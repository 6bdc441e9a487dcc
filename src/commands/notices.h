// Lines that tell a person at a terminal what happened to the rented machine
// without being asked: a lease that a command took by itself and a lease that
// ended during a session (the line of a run that goes on after the program
// stopped following it is the run's, in remote/run.h). They go to standard
// error, and only to a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/lease.h"

namespace tw::commands {

// A service time stamp such as "2030-01-01T00:00:00Z" (seconds may carry a
// fraction) as local time with the zone, e.g. "2030-01-01 01:00 CET"; none
// for any other text.
std::optional<std::string> localTime(std::string_view stamp);

// "Started a lease on tw_… until 2030-01-01 01:00 CET. Stop it with ./tarnwick stop."
std::string leaseStartedLine(const lease& held);
// The lease is no longer the account's: it ran out or was stopped elsewhere.
std::string leaseEndedLine(const lease& held);

}  // namespace tw::commands
