#include "commands/handlers.h"

#include <chrono>
#include <optional>

#include "commands/installed_ssh_config.h"
#include "commands/lease_countdown.h"
#include "commands/notices.h"
#include "commands/run_result.h"
#include "commands/ssh_config.h"
#include "commands/status.h"
#include "commands/tunnel_command.h"
#include "remote/port_forward.h"
#include "remote/run.h"
#include "remote/shell.h"
#include "service/api.h"

namespace tw::commands {

using core::context, core::error, core::jsonObject, core::jsonValue, core::outcome, core::writeJson;

namespace {

using namespace std::chrono_literals;

constexpr auto leaseLookTimeout = 5s;

jsonValue expiryOf(const std::optional<leaseRecord>& record) { return record ? record->expiresAt : nullptr; }

std::string accountMachine(const commandCall& call) { return service::textMember(call.login->account, "machine"); }

// A session that ended without a status may have lost its lease: one look
// at the account tells, and says so when it has. Nothing is said when the
// look fails or the invocation is winding down after an interrupt.
void tellIfLeaseEnded(const context& ctx, const heldLease& lease, const platform::console& io) {
  if (ctx.err()) return;
  auto state = lease.machine.session.request(ctx.withTimeout(leaseLookTimeout), "me");
  if (!state) return;
  std::optional<leaseRecord> now = currentLease(*state);
  if (!now || now->id != jsonValue(lease.held.id)) io.notice(leaseEndedLine(lease.held));
}

// A remote run followed to its end; in JSON mode its result with the machine
// and the lease's end as one object.
outcome runAndReport(const context& ctx, const commandCall& call, jsonObject body,
                     const std::vector<std::string>& args) {
  const remote::leasedMachine& machine = call.lease->machine;
  const lease& held = call.lease->held;
  const remote::runReport report = call.inv.json ? remote::runReport::json : remote::runReport::streamed;
  auto finished = remote::run(machine, ctx, {std::move(body), call.login->account, args, report}, call.io);
  if (!finished) return outcome::failed(finished.error());
  return reportRun(std::move(*finished), held.machine, held.expiresAt, call.inv.json, call.io);
}

}  // namespace

outcome showMachine(const context&, const commandCall& call) {
  const jsonObject& account = call.login->account;
  machineView view{accountMachine(call), service::textMember(account, "state"), expiryOf(currentLease(account))};
  return show(account, view, {statusLine::machineState, call.inv.json}, call.io);
}

outcome stopMachine(const context&, const commandCall& call) {
  const std::string machine = accountMachine(call);
  if (machine.empty()) return outcome::failed(error("no machine to stop"));
  if (auto record = currentLease(call.login->account)) {
    if (auto ended = endLease(call.login->session, *record); !ended) return outcome::failed(ended.error());
  }
  return show(call.login->account, {machine, "stopped", nullptr}, {statusLine::stopped, call.inv.json}, call.io);
}

outcome showLease(const context&, const commandCall& call) {
  const lease& held = call.lease->held;
  return show(call.login->account, {held.machine, "running", held.expiresAt}, {statusLine::machineId, call.inv.json},
              call.io);
}

outcome runCommandLine(const context& ctx, const commandCall& call) {
  const std::string line = remote::commandLine(call.inv.args);
  if (call.inv.json) return runAndReport(ctx, call, jsonObject{}, {"/bin/bash", "-c", line});
  const remote::leasedMachine& machine = call.lease->machine;
  const platform::console& io = call.io;
  // A terminal session may last the lease out: its holder hears of the end
  // beforehand. An empty command line is the terminal, also when it comes
  // from one empty word.
  std::optional<leaseCountdown> countdown;
  if (line.empty() && machine.watched) countdown.emplace(call.lease->held, io.err, lineEnds::raw);
  outcome ended = remote::ssh(machine, ctx, line, {io.in.whole(), io.out, io.err});
  if (ended.err && ended.code == 1 && machine.watched) tellIfLeaseEnded(ctx, *call.lease, io);
  return ended;
}

outcome copyOneFile(const context& ctx, const commandCall& call) {
  const remote::leasedMachine& machine = call.lease->machine;
  // The progress line is for a person watching a terminal, never for a pipe or a log.
  auto display = machine.watched ? remote::progressDisplay::shown : remote::progressDisplay::hidden;
  return remote::copyFile(machine, ctx, *call.local.copy, call.io.err, display);
}

outcome runScript(const context& ctx, const commandCall& call) {
  if (!call.local.script) return outcome::failed(error("specify a command or script"));
  return runAndReport(ctx, call, *call.local.script, call.inv.args);
}

// A tunnel's standard error is the SSH client's log, terminal or not: the
// lease it took, the lease's last minutes, and a lease that ended with the
// connection, are told there, or its user sees no more than the SSH client's
// broken pipe.
outcome carryTunnel(const context& ctx, const commandCall& call) {
  const heldLease& lease = *call.lease;
  leaseCountdown countdown(lease.held, call.io.err);
  if (lease.taken && !lease.machine.watched) call.io.notice(leaseStartedLine(lease.held));
  remote::tunnelEnd ended = runTunnel(ctx, lease.machine, call.folder, call.inv.machine);
  if (ended.leaseInDoubt) tellIfLeaseEnded(ctx, lease, call.io);
  return ended.result;
}

outcome configureOpenSsh(const context& ctx, const commandCall& call) {
  switch (call.inv.configAction) {
    case cli::sshConfigAction::install:
      return installSshConfig(ctx, call.folder, call.inv, call.io);
    case cli::sshConfigAction::uninstall:
      return uninstallSshConfig(ctx, call.inv, call.io);
    case cli::sshConfigAction::print:
      break;
  }
  return printSshConfig(call.folder, call.inv, call.io);
}

outcome forwardLocalPorts(const context& ctx, const commandCall& call) {
  std::vector<remote::portToForward> ports;
  for (std::size_t i = 0; i < call.local.listeners.size(); ++i)
    ports.push_back({*call.local.listeners[i], call.inv.ports[i].remote});
  return remote::forwardPorts(call.lease->machine, ctx, call.lease->held.machine, ports, call.io.err);
}

}  // namespace tw::commands
