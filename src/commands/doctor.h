// doctor: each step on the way to the machine, checked and timed in turn,
// reported as lines of text or one JSON object. It never starts an approval
// and never takes a lease.
#pragma once

#include "commands/table.h"

namespace tw::commands {

// Status 0 when every step that ran passed, else 1. A failed step skips the
// steps after it, which could only fail the same way or hang.
core::outcome diagnose(const core::context& ctx, const commandCall& call);

}  // namespace tw::commands
