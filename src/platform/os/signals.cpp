/*
 * Turns a caught signal into an error and cancels a context with it. A watch owns a catcher whose
 * callback records the first cause, which caught() returns afterwards.
 */
#include "platform/os/signals.h"

#include <csignal>
#include <string>

#include "platform/os/detail/signal_channel.h"

namespace tw::platform {

using core::context, core::error;
using detail::signalCatcher, detail::signalEnds;

error signalCause(int signal) {
  if (signal == SIGINT) return error::signalled(signal, "interrupt signal received");
  return error::signalled(signal, "terminated by signal " + std::to_string(signal));
}

error interruptCause() { return signalCause(SIGINT); }

struct signalWatch::impl {
  // The first signal cancels the context; cancelling it again changes nothing.
  impl(const context& ctx, watched which)
      : catcher(detail::watchedSignals(which), signalEnds::program, [this, ctx](int signal) {
          // SIGTERM followed by SIGHUP keeps SIGTERM's cause, here and in the repeated cancel.
          if (!first) first = signalCause(signal);
          ctx.cancel(*first);
        }) {}
  std::optional<error> first;
  // Declared after `first`, so it is destroyed before the value its callback writes.
  signalCatcher catcher;
};

signalWatch::signalWatch(const context& ctx, watched which) : impl_(std::make_unique<impl>(ctx, which)) {}
signalWatch::~signalWatch() = default;

std::optional<error> signalWatch::caught() const { return impl_->first; }

}  // namespace tw::platform
