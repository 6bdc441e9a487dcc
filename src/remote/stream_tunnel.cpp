#include "remote/stream_tunnel.h"

#include "platform/os/signals.h"
#include "platform/ssh/byte_relay.h"

namespace tw::remote {

using core::context, core::fail, core::status, core::outcome;

outcome streamTunnel(const context& ctx, const leasedMachine& machine, int input, int output) {
  platform::terminationWatch termination(ctx);
  auto tunnel = machine.session.openTunnel(ctx, machine.leaseId);
  status carriedAll = tunnel ? platform::relay(ctx, **tunnel, input, output) : fail(tunnel.error());
  if (tunnel) (*tunnel)->close(carriedAll ? platform::closeWait::full : platform::closeWait::brief);

  // A signal (the interrupt's included) is the end asked for, not a failure
  // to report: the client that started this program has gone or is going.
  if (auto cause = ctx.cancelCause(); cause && cause->signal) return outcome::endedBy(*cause);
  if (!carriedAll) return outcome::failed(carriedAll.error());
  return outcome::ok();
}

}  // namespace tw::remote
