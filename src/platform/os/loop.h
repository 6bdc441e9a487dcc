// The invocation's one event loop, seen from outside the platform floor:
// timed waits and alarms. The signals that end a wait are the signal watch's
// (signals.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/error.h"

namespace tw::platform {

// Waits until `duration` has passed or `ctx` ends, whichever comes first.
// Returns ctx's error when it ended first.
core::status sleepFor(const core::context& ctx, std::chrono::steady_clock::duration duration);

// Calls `rings` once at the wall-clock moment `at` (soon, when it has
// passed), on the event loop: while the invocation waits on it for anything
// else, a request, a session or a sleep. An alarm that is destroyed first
// never rings.
class alarm {
 public:
  alarm(std::chrono::system_clock::time_point at, std::function<void()> rings);
  ~alarm();
  alarm(const alarm&) = delete;
  alarm& operator=(const alarm&) = delete;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace tw::platform
