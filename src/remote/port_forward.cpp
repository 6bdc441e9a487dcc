#include "remote/port_forward.h"

#include <set>

#include "platform/net/websocket.h"
#include "platform/os/signals.h"
#include "platform/ssh/port_forward.h"
#include "remote/detail/machine_handshake.h"

namespace tw::remote {

using core::context, core::outcome, core::status;

namespace {

std::string forwardingLine(const portToForward& port, const std::string& machineId) {
  return "Forwarding http://127.0.0.1:" + std::to_string(port.listener.port()) + " to port " +
         std::to_string(port.remotePort) + " on " + machineId + "\n";
}

// Each port on the machine that refuses says so once; its later refusals
// would only repeat the line.
class refusalNotices {
 public:
  refusalNotices(platform::byteSink& notices, const std::string& machineId) : notices_(notices), machineId_(machineId) {}

  void refused(std::uint16_t port, std::string_view cause) {
    if (!told_.insert(port).second) return;
    (void)platform::writeWhole(notices_, "Port " + std::to_string(port) + " on " + machineId_ +
                                             " refused a connection, which was closed (" + std::string(cause) + ")\n");
  }

 private:
  platform::byteSink& notices_;
  const std::string& machineId_;
  std::set<std::uint16_t> told_;
};

// The handshake, the lines that say what is forwarded, then the connections
// until the end.
status forwardOver(platform::webSocketStream& tunnel, const context& ctx, const std::string& hostKey,
                   const std::string& machineId, const std::vector<portToForward>& ports,
                   platform::byteSink& notices) {
  auto connection = detail::handshakeWithMachine(ctx, tunnel, hostKey);
  if (!connection) return core::fail(connection.error());
  refusalNotices refusals(notices, machineId);
  platform::portForwarding plan;
  for (const portToForward& port : ports) {
    plan.ports.push_back({port.listener, port.remotePort});
    (void)platform::writeWhole(notices, forwardingLine(port, machineId));
  }
  plan.refused = [&](std::uint16_t port, std::string_view cause) { refusals.refused(port, cause); };
  return platform::forwardPorts(ctx, **connection, plan);
}

}  // namespace

outcome forwardPorts(const leasedMachine& machine, const context& ctx, const std::string& machineId,
                     const std::vector<portToForward>& ports, platform::byteSink& notices) {
  auto key = machine.hostKey.key();
  if (!key) return outcome::failed(key.error());

  platform::terminationWatch termination(ctx);
  auto tunnel = machine.session.openTunnel(ctx, machine.leaseId);
  status ended = tunnel ? forwardOver(**tunnel, ctx, key->blob, machineId, ports, notices)
                        : core::fail(tunnel.error());
  // The end asked for is at once: the service is not waited for.
  if (tunnel) (*tunnel)->close(platform::closeWait::brief);

  // A signal (the interrupt's included) is the end asked for, as for the
  // tunnel: not a failure to report.
  if (auto cause = ctx.cancelCause(); cause && cause->signal) return outcome::endedBy(*cause);
  if (!ended) return outcome::failed(ended.error());
  return outcome::ok();
}

}  // namespace tw::remote
