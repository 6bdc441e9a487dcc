#include "remote/stream_tunnel.h"

#include "platform/ssh/byte_relay.h"
#include "remote/detail/signal_end.h"

namespace tw::remote {

using core::context, core::fail, core::status, core::outcome;

outcome streamTunnel(const context& ctx, const leasedMachine& machine, int input, int output) {
  detail::endedBySignal signals(ctx);
  const context& carried = signals.carried();
  auto tunnel = machine.session.openTunnel(carried, machine.leaseId);
  status carriedAll = tunnel ? platform::relay(carried, **tunnel, input, output) : fail(tunnel.error());
  if (tunnel) (*tunnel)->close(carriedAll ? platform::closeWait::full : platform::closeWait::brief);

  // A signal is the end asked for, not a failure to report: the client that
  // started this program has gone or is going.
  if (auto status = signals.status()) return outcome::ok(*status);
  if (!carriedAll) return outcome::failed(carriedAll.error());
  return outcome::ok();
}

}  // namespace tw::remote
