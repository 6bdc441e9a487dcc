// The lease's last minutes, told while a command holds the machine for long
// (a terminal session, a followed run, OpenSSH's tunnel): one line when 10
// minutes are left and one when 1 minute is left.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "commands/lease.h"
#include "platform/os/loop.h"
#include "platform/os/streams.h"

namespace tw::commands {

// How the lines end: a terminal in raw mode needs its carriage returns.
enum class lineEnds { plain, raw };

// The moments before the lease's end at which a line is written.
std::vector<std::chrono::minutes> leaseWarnings();

// From construction to destruction, writes each line on `err` at its moment,
// while the command waits on the event loop. Moments that have passed, and a
// lease whose "expires_at" is not a time stamp, give no line.
class leaseCountdown {
 public:
  leaseCountdown(const lease& held, platform::byteSink& err, lineEnds ends = lineEnds::plain);

 private:
  std::vector<std::unique_ptr<platform::alarm>> alarms_;
};

}  // namespace tw::commands
