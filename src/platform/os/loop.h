// The invocation's one event loop, seen from outside the platform layer: timed
// waits and the interrupt watch.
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

// From construction to destruction, SIGINT does not end the process: the first
// one cancels `ctx` with "interrupt signal received", later ones do nothing.
// Once one has come, SIGINT stays ignored after the watch too, so that the
// process lives to report the interruption and exit by itself.
class interruptWatch {
 public:
  explicit interruptWatch(const core::context& ctx);
  ~interruptWatch();
  interruptWatch(const interruptWatch&) = delete;
  interruptWatch& operator=(const interruptWatch&) = delete;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The cause that the interrupt cancels an invocation with.
core::error interruptCause();

}  // namespace tw::platform
