// The invocation's one event loop, seen from outside the platform floor:
// timed waits. The signals that end a wait are the signal watch's (signals.h).
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"

namespace tw::platform {

// Waits until `duration` has passed or `ctx` ends, whichever comes first.
// Returns ctx's error when it ended first.
core::status sleepFor(const core::context& ctx, std::chrono::steady_clock::duration duration);

}  // namespace tw::platform
