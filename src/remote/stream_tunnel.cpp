#include "remote/stream_tunnel.h"

#include "platform/os/signals.h"
#include "platform/ssh/byte_relay.h"

namespace tw::remote {

using core::context, core::fail, core::result, core::outcome;

tunnelEnd streamTunnel(const context& ctx, const leasedMachine& machine, int input, int output) {
  platform::terminationWatch termination(ctx);
  auto tunnel = machine.session.openTunnel(ctx, machine.leaseId);
  result<platform::relayEnd> carriedAll =
      tunnel ? platform::relay(ctx, **tunnel, input, output) : fail(tunnel.error());
  if (tunnel) (*tunnel)->close(carriedAll ? platform::closeWait::full : platform::closeWait::brief);

  // A signal (the interrupt's included) is the end asked for, not a failure
  // to report: the client that started this program has gone or is going.
  if (auto cause = ctx.cancelCause(); cause && cause->signal) return {outcome::endedBy(*cause)};
  if (!tunnel) return {outcome::failed(tunnel.error())};
  if (!carriedAll) return {outcome::failed(carriedAll.error()), true};
  return {outcome::ok(), *carriedAll == platform::relayEnd::service};
}

}  // namespace tw::remote
