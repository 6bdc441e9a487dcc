// Lines that tell a person at a terminal what happened to the rented machine
// without being asked: a lease that a command took by itself, and a lease
// that ended during a session or is about to end (the lines of a run are the
// run's, in remote/run.h). They go to standard error, and only to a terminal
// (the lease's end also to OpenSSH's log).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "commands/lease.h"

namespace tw::commands {

// The moment of an RFC 3339 time stamp such as "2030-01-01T00:00:00Z" or
// "2030-01-01T01:00:00.5+01:00"; none for any other text.
std::optional<std::time_t> stampTime(std::string_view stamp);
// A service time stamp as local time with the zone, e.g. "2030-01-01 01:00
// CET"; none for text that is not a time stamp.
std::optional<std::string> localTime(std::string_view stamp);

// "Started a lease on tw_… until 2030-01-01 01:00 CET. Stop it with ./tarnwick stop."
std::string leaseStartedLine(const lease& held);
// The lease is no longer the account's: it ran out or was stopped elsewhere.
std::string leaseEndedLine(const lease& held);
// "The lease on tw_… ends in 10 minutes, at 2030-01-01 01:00 CET. Stop it with ./tarnwick stop."
std::string leaseEndingLine(const lease& held, int minutesLeft);

}  // namespace tw::commands
