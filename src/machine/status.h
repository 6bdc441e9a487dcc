// Status display: the machine's state after new, resume, info, list and stop.
#pragma once

#include <string>

#include "cli/invocation.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"

namespace tw::machine {

// What `show` tells of one machine: its ID ("" for none), the state text and
// the lease's "expires_at" as received (null without a lease).
struct machineView {
  std::string machine;
  std::string state;
  core::jsonValue expiresAt;
};

core::outcome show(const core::jsonObject& account, const machineView& view, const cli::invocation& inv,
             const platform::console& io);

}  // namespace tw::machine
