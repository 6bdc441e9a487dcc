#include "remote/stream_tunnel.h"

#include <csignal>
#include <optional>

#include "platform/os/loop.h"
#include "platform/os/terminal.h"
#include "platform/ssh/byte_relay.h"

namespace tw::remote {

using core::context, core::error, core::result, core::outcome;

tunnelEnd streamTunnel(const context& ctx, const leasedMachine& machine, int input, int output) {
  context carried = ctx.withCancel();
  std::optional<int> endedBy;
  platform::terminationWatch termination([&](int signal) {
    if (endedBy) return;
    endedBy = signal;
    carried.cancel(error::cancellation("terminated by signal " + std::to_string(signal)));
  });

  auto tunnel = machine.session.openTunnel(carried, machine.leaseId);
  if (!tunnel) return {outcome::failed(tunnel.error())};
  result<platform::relayEnd> carriedAll = platform::relay(carried, **tunnel, input, output);
  (*tunnel)->close(carriedAll ? platform::closeWait::full : platform::closeWait::brief);

  // A signal is the end asked for, not a failure to report: the client that
  // started this program has gone or is going.
  if (endedBy) return {outcome::ok(128 + *endedBy)};
  if (auto cause = ctx.cancelCause(); cause && cause->message == platform::interruptCause().message)
    return {outcome::ok(128 + SIGINT)};
  if (!carriedAll) return {outcome::failed(carriedAll.error()), true};
  return {outcome::ok(), *carriedAll == platform::relayEnd::service};
}

}  // namespace tw::remote
