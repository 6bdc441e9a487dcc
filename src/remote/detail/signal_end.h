// The end of a command that carries bytes for another program until it is
// told to stop (the tunnel, forwarded ports): a signal is the end asked for,
// not a failure.
#pragma once

#include <optional>

#include "core/context.h"
#include "platform/os/terminal.h"

namespace tw::remote::detail {

// From construction to destruction, SIGTERM, SIGHUP and the other signals
// that end the process cancel `carried()`, as the interrupt cancels the
// invocation's context beneath it.
class endedBySignal {
 public:
  explicit endedBySignal(const core::context& ctx);
  endedBySignal(const endedBySignal&) = delete;
  endedBySignal& operator=(const endedBySignal&) = delete;

  const core::context& carried() const { return carried_; }
  // 128 plus the number of the signal that ended the work, the interrupt's
  // included; none when no signal came.
  std::optional<int> status() const;

 private:
  core::context outer_;
  core::context carried_;
  std::optional<int> endedBy_;
  platform::terminationWatch watch_;
};

}  // namespace tw::remote::detail
