/*
 * Waits by running one shared Asio loop on the calling thread, so other handlers queued there run
 * meanwhile. `runLoopUntil` steps it until a condition holds, `runUntil` adds the end of a
 * context, and `sleepFor` waits for a timer that way. An alarm only queues a timer, so it needs
 * someone to run the loop.
 */
#include "platform/os/loop.h"

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>

#include "platform/os/event_loop.h"

namespace tw::platform {

using core::context, core::error, core::fail, core::status;

boost::asio::io_context& eventLoop() {
  static boost::asio::io_context loop;
  return loop;
}

void runLoopUntil(const std::function<bool()>& done) {
  auto& loop = eventLoop();
  while (!done()) {
    // A loop that ran out of work stays stopped, and `run_one` would then return 0 at once.
    if (loop.stopped()) loop.restart();
    if (loop.run_one() == 0) break;  // nothing left that could make done() true
  }
}

// `abort` only asks the operation to stop; the loop runs on until `done` holds, so `abort` must
// bring that about.
status runUntil(const context& ctx, const std::function<bool()>& done, const std::function<void()>& abort) {
  auto& loop = eventLoop();
  std::optional<error> ended;
  auto end = [&] {
    // Cancellation and the deadline can both arrive; the first fixes the error and `abort` runs
    // once.
    if (ended) return;
    ended = ctx.err().value_or(context::deadlineError());
    abort();
  };
  auto subscription = ctx.onCancel(end);
  boost::asio::steady_timer timer(loop);
  if (auto deadline = ctx.deadline()) {
    timer.expires_at(*deadline);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) end();
    });
  }
  runLoopUntil(done);
  timer.cancel();
  // Let the timer's handler run before the timer goes out of scope.
  while (loop.poll_one() > 0) {
  }
  if (ended) return fail(*ended);
  return {};
}

status sleepFor(const context& ctx, std::chrono::steady_clock::duration duration) {
  if (auto e = ctx.err()) return fail(*e);
  boost::asio::steady_timer timer(eventLoop(), duration);
  bool fired = false;
  // Cancelling sets `fired` too, which is how `abort` ends the wait.
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  return runUntil(ctx, [&] { return fired; }, [&] { timer.cancel(); });
}

// The handler holds the alarm weakly: one that fired just before its alarm
// went finds nothing to call.
struct alarm::impl {
  boost::asio::system_timer timer{eventLoop()};
  std::function<void()> rings;
};

alarm::alarm(std::chrono::system_clock::time_point at, std::function<void()> rings)
    : impl_(std::make_shared<impl>()) {
  impl_->rings = std::move(rings);
  impl_->timer.expires_at(at);
  impl_->timer.async_wait([held = std::weak_ptr<impl>(impl_)](const boost::system::error_code& ec) {
    // Keeps the state alive through the call, even if `rings` destroys the alarm.
    auto self = held.lock();
    if (!ec && self) self->rings();
  });
}

alarm::~alarm() { impl_->timer.cancel(); }

}  // namespace tw::platform
