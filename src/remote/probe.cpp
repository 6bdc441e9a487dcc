#include "remote/probe.h"

#include "platform/net/websocket.h"
#include "remote/detail/machine_handshake.h"

namespace tw::remote {

using core::context, core::fail, core::result;

namespace {

using clock = std::chrono::steady_clock;

// The first bytes are the start of the SSH handshake, so they get the
// handshake's bound: a path that lets the opening through and then carries
// nothing must not hold the diagnosis for the minute of the dead-path watch.
constexpr auto firstByteTimeout = std::chrono::seconds(12);

}  // namespace

result<tunnelTimes> timeTunnel(const leasedMachine& machine, const context& ctx) {
  const auto start = clock::now();
  auto tunnel = machine.session.openTunnel(ctx, machine.leaseId);
  if (!tunnel) return fail(tunnel.error());
  tunnelTimes times{clock::now() - start};
  auto first = platform::awaitFirstBytes(ctx.withTimeout(firstByteTimeout), **tunnel);
  times.firstByte = clock::now() - start - times.opening;
  (*tunnel)->close(first ? platform::closeWait::full : platform::closeWait::brief);
  if (!first) return fail(first.error());
  return times;
}

result<elapsed> timeHandshake(const leasedMachine& machine, const context& ctx) {
  auto key = machine.hostKey.key();
  if (!key) return fail(key.error());
  auto tunnel = machine.session.openTunnel(ctx, machine.leaseId);
  if (!tunnel) return fail(tunnel.error());
  const auto start = clock::now();
  result<elapsed> took = [&]() -> result<elapsed> {
    // The connection says goodbye to the server before the tunnel closes.
    auto connection = detail::handshakeWithMachine(ctx, **tunnel, key->blob);
    if (!connection) return fail(connection.error());
    return clock::now() - start;
  }();
  (*tunnel)->close(took ? platform::closeWait::full : platform::closeWait::brief);
  return took;
}

}  // namespace tw::remote
