/*
 * Carries every wait on one shared event loop. runUntil turns the loop until its caller's
 * operation is done or the context ends, sleepFor is such a wait on a timer, and interruptWatch
 * turns SIGINT into a cancellation of its context. The signal is noticed only while something runs
 * the loop, so an interrupt takes effect during a wait.
 */
#include "platform/loop.h"

#include <csignal>
#include <optional>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/event_loop.h"

namespace tw::platform {

boost::asio::io_context& eventLoop() {
  static boost::asio::io_context loop;
  return loop;
}

status runUntil(const context& ctx, const std::function<bool()>& done, const std::function<void()>& abort) {
  auto& loop = eventLoop();
  std::optional<error> ended;
  auto end = [&] {
    // Cancellation and the deadline can both arrive; the first one sets the error, and abort()
    // isn't called again.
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
  while (!done()) {
    // A loop that ran out of work stays stopped, and run_one would then return 0 without running
    // newly added handlers.
    if (loop.stopped()) loop.restart();
    if (loop.run_one() == 0) break;  // nothing left that could make done() true
  }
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
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  // Cancelling the timer also runs its handler, which sets `fired` and so lets an aborted wait
  // finish.
  return runUntil(ctx, [&] { return fired; }, [&] { timer.cancel(); });
}

error interruptCause() { return error::cancellation("interrupt signal received"); }

struct interruptWatch::impl {
  explicit impl(const context& ctx) : signals(eventLoop(), SIGINT), ctx(ctx) {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      this->ctx.cancel(interruptCause());
      ignoreMore();
    });
  }
  // Later interrupts are caught and dropped until the watch ends.
  void ignoreMore() {
    // A wait covers one signal only, so each handler starts the next.
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) ignoreMore();
    });
  }
  boost::asio::signal_set signals;
  context ctx;
};

interruptWatch::interruptWatch(const context& ctx) : impl_(std::make_unique<impl>(ctx)) {}

interruptWatch::~interruptWatch() {
  boost::system::error_code ignored;
  // The pending handler holds the address of the impl, so it is cancelled and run here, before
  // impl_ is destroyed; its error code keeps it from waiting again.
  impl_->signals.cancel(ignored);
  impl_->signals.clear(ignored);
  while (eventLoop().poll_one() > 0) {
  }
  // From here on an interrupt has the system's default effect and ends the program.
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace tw::platform
