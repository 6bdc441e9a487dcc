#include "remote/stream_tunnel.h"

#include "platform/ssh/byte_relay.h"
#include "remote/detail/signal_end.h"

namespace tw::remote {

using core::context, core::result, core::outcome;

tunnelEnd streamTunnel(const context& ctx, const leasedMachine& machine, int input, int output) {
  detail::endedBySignal signals(ctx);
  const context& carried = signals.carried();
  auto tunnel = machine.session.openTunnel(carried, machine.leaseId);
  if (!tunnel) return {outcome::failed(tunnel.error())};
  result<platform::relayEnd> carriedAll = platform::relay(carried, **tunnel, input, output);
  (*tunnel)->close(carriedAll ? platform::closeWait::full : platform::closeWait::brief);

  // A signal is the end asked for, not a failure to report: the client that
  // started this program has gone or is going.
  if (auto status = signals.status()) return {outcome::ok(*status)};
  if (!carriedAll) return {outcome::failed(carriedAll.error()), true};
  return {outcome::ok(), *carriedAll == platform::relayEnd::service};
}

}  // namespace tw::remote
