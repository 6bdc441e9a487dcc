/*
 * Cancels a derived context on the first watched signal, and reports that signal or an interrupt
 * of the outer context as an exit status.
 */
#include "remote/detail/signal_end.h"

#include <csignal>
#include <string>

#include "platform/os/loop.h"

namespace tw::remote::detail {

using core::context, core::error;

endedBySignal::endedBySignal(const context& ctx)
    : outer_(ctx), carried_(ctx.withCancel()), watch_([this](int signal) {
        // Later signals change neither the recorded number nor the cancel cause.
        if (endedBy_) return;
        endedBy_ = signal;
        carried_.cancel(error::cancellation("terminated by signal " + std::to_string(signal)));
      }) {}

std::optional<int> endedBySignal::status() const {
  // SIGTERM, 15, gives 143.
  if (endedBy_) return 128 + *endedBy_;
  if (auto cause = outer_.cancelCause(); cause && cause->message == platform::interruptCause().message)
    return 128 + SIGINT;
  return std::nullopt;
}

}  // namespace tw::remote::detail
