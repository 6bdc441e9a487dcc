// Status display: the machine's state after new, resume, info, list and stop.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"

namespace tw::commands {

// What `show` tells of one machine: its ID ("" for none), the state text and
// the lease's "expires_at" as received (null without a lease).
struct machineView {
  std::string machine;
  std::string state;
  core::jsonValue expiresAt;
};

// The line that text mode writes: the machine ID alone (new, resume), "Stopped
// tw_…" (stop), or the machine's state line (info, list).
enum class statusLine { machineId, stopped, machineState };

// How `show` writes: one line of that kind, or the status as one JSON object.
struct statusForm {
  statusLine line = statusLine::machineState;
  bool json = false;
};

core::outcome show(const core::jsonObject& account, const machineView& view, statusForm form,
                   const platform::console& io);

}  // namespace tw::commands
