// `start FILE [ARG…]`: a script run sent to the leased machine, not followed.
// `attach` picks it up later.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "machine/remote_work.h"

namespace tw::machine {

// Sends the run whose request body `script` holds and says which run it is:
// "Started run … on tw_…" on standard output, or in JSON mode {"id",
// "machine", "expires_at"}. Nothing is polled.
core::outcome startRun(const core::context& ctx, const remoteWork& work, core::jsonObject script);

}  // namespace tw::machine
