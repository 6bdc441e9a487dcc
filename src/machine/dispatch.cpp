#include "machine/dispatch.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include "login/session.h"
#include "machine/lease.h"
#include "machine/notices.h"
#include "machine/run.h"
#include "machine/ssh_config.h"
#include "machine/status.h"
#include "machine/tunnel_command.h"
#include "remote/copy.h"
#include "remote/shell.h"
#include "service/api.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr auto leaseLookTimeout = 5s;

// Only a board that speaks this program's protocol, and only the reference
// service in a test-port build, may receive anything.
bool compatible(const client& c, const jsonObject& account) {
  return account.boolean("reference") == c.reference() && account.number("protocol") == 3.0 &&
         (c.reference() || account.boolean("gpu") == true);
}

// The run's exit code as a process status, truncated toward zero. A code
// outside the int range cannot be passed on faithfully; it gives 255, a
// failure, rather than a clamped value whose low byte might read as success.
int exitStatus(double exitCode) {
  double whole = std::trunc(exitCode);
  if (whole >= INT_MIN && whole <= INT_MAX) return static_cast<int>(whole);
  return 255;
}

// A session that ended without a status may have lost its lease: one look
// at the account tells, and says so when it has. Nothing is said when the
// look fails or the invocation is winding down after an interrupt.
void tellIfLeaseEnded(const leasedMachine& machine, const lease& held, const platform::console& io) {
  if (machine.ctx.err()) return;
  auto state = api(machine.service, machine.ctx.withTimeout(leaseLookTimeout), "me", machine.token);
  if (!state) return;
  std::optional<leaseRecord> now = currentLease(*state);
  if (!now || now->id != jsonValue(held.id)) io.notice(leaseEndedLine(held));
}

outcome runAndReport(const leasedMachine& machine, const lease& held, jsonObject body, const jsonObject& account,
                     const invocation& inv, const platform::console& io) {
  auto finished = run(machine, std::move(body), account, inv, io);
  if (!finished) return outcome::failed(finished.error());
  if (inv.json) {
    finished->set("machine", held.machine);
    finished->set("expires_at", held.expiresAt);
    if (auto written = platform::writeWhole(io.out, writeJson(*finished) + "\n"); !written)
      return outcome::failed(written.error());
  }
  return outcome::ok(exitStatus(*finished->number("exit_code")));
}

outcome runRemote(const leasedMachine& machine, const lease& held, const std::optional<jsonObject>& body,
                  const jsonObject& account, const invocation& inv, const platform::console& io) {
  const std::string& command = inv.command;
  if (command == "new" || command == "resume") return show(account, {held.machine, "running", held.expiresAt}, inv, io);
  if (command == "tunnel") return runTunnel(machine, inv.machine);
  if (command == "scp") {
    // The progress line is for a person watching a terminal, never for a pipe or a log.
    return copyFile(machine, *inv.copy, io.err, machine.watched ? progressDisplay::shown : progressDisplay::hidden);
  }
  if ((command == "ssh" || command == "exec") && !inv.json) {
    outcome ended = ssh(machine, commandLine(inv.args), platform::byteSource{0, std::nullopt}, io.out, io.err);
    if (ended.err && ended.code == 1 && machine.watched) tellIfLeaseEnded(machine, held, io);
    return ended;
  }
  if (command == "ssh" || command == "exec") {
    // In JSON mode a command line runs as a remote run through the shell.
    invocation asRun = inv;
    asRun.args = {"/bin/bash", "-c", commandLine(inv.args)};
    return runAndReport(machine, held, jsonObject{}, account, asRun, io);
  }
  if (!body) return outcome::failed(error("specify a command or script"));
  return runAndReport(machine, held, *body, account, inv, io);
}

jsonValue expiryOf(const std::optional<leaseRecord>& record) { return record ? record->expiresAt : nullptr; }

}  // namespace

outcome execute(const client& c, const context& ctx, const invocation& inv, const platform::console& io) {
  if (inv.command == "ssh-config") return printSshConfig(c, inv, io);  // no login, no network

  // Local files first: a bad one is reported before any login or request.
  std::optional<jsonObject> body;
  if (!inv.script.empty()) {
    auto uploaded = upload(inv.script);
    if (!uploaded) return outcome::failed(uploaded.error());
    body = std::move(*uploaded);
  }
  if (inv.copy) {
    if (auto fit = checkLocal(*inv.copy); !fit) return outcome::failed(fit.error());
  }

  auto current = session(c, ctx, inv.json, io);
  if (!current) return outcome::failed(current.error());
  const std::string& token = current->token;
  const jsonObject& account = current->account;
  if (!compatible(c, account)) return outcome::failed(error("expected a GPU-enabled Jetson. Nothing was sent"));

  const std::string accountMachine = str(account, "machine");
  if (!inv.machine.empty() && inv.machine != accountMachine)
    return outcome::failed(error("machine not found for this account"));
  std::optional<leaseRecord> record = currentLease(account);
  const std::string accountState = str(account, "state");

  if (inv.command == "info" || inv.command == "list")
    return show(account, {accountMachine, accountState, expiryOf(record)}, inv, io);
  if (inv.command == "stop") {
    if (accountMachine.empty()) return outcome::failed(error("no machine to stop"));
    if (record) {
      if (auto ended = endLease(c, token, *record); !ended) return outcome::failed(ended.error());
    }
    return show(account, {accountMachine, "stopped", nullptr}, inv, io);
  }
  if (inv.command == "resume" && accountMachine.empty())
    return outcome::failed(error("no saved machine. Start one with ./tarnwick new"));

  // Everything else works on a lease; take one when the account holds none.
  // A lease costs money, so a person at a terminal hears of a new one.
  const bool watched = !inv.json && io.errorsOnTerminal;
  const bool taking = !record;
  if (taking) {
    auto taken = inv.command == "tunnel" ? takeOrShareLease(c, ctx, token, accountMachine)
                                         : takeLease(c, ctx, token, accountMachine);
    if (!taken) return outcome::failed(taken.error());
    record = std::move(*taken);
  }
  auto held = acceptLease(*record, accountMachine);
  if (!held) return outcome::failed(held.error());
  if (taking && watched) io.notice(leaseStartedLine(*held));
  leasedMachine machine{c, ctx, token, held->id, str(account, "ssh_host_key"), watched};
  return runRemote(machine, *held, body, account, inv, io);
}

}  // namespace tw
