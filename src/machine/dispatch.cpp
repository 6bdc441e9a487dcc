#include "machine/dispatch.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include "cli/grammar.h"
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

namespace tw::machine {

using core::context, core::error, core::fail, core::jsonObject, core::jsonValue, core::outcome, core::result,
      core::writeJson;

namespace {

using namespace std::chrono_literals;

constexpr auto leaseLookTimeout = 5s;

// What a command takes from local files, read and checked before anything is sent.
struct localInputs {
  std::optional<jsonObject> script;  // a script run's request body
  std::optional<remote::copyRequest> copy;
};

// Only a board that speaks this program's protocol, and only the reference
// service in a test-port build, may receive anything.
bool compatible(const service::client& c, const jsonObject& account) {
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
void tellIfLeaseEnded(const context& ctx, const remote::leasedMachine& machine, const lease& held,
                      const platform::console& io) {
  if (ctx.err()) return;
  auto state = machine.session.request(ctx.withTimeout(leaseLookTimeout), "me");
  if (!state) return;
  std::optional<leaseRecord> now = currentLease(*state);
  if (!now || now->id != jsonValue(held.id)) io.notice(leaseEndedLine(held));
}

// The remote work of one command: the machine and its lease, the account
// state, the invocation and where its results go.
struct remoteWork {
  const remote::leasedMachine& machine;
  const lease& held;
  const jsonObject& account;
  const cli::invocation& inv;
  const platform::console& io;
};

outcome runAndReport(const context& ctx, const remoteWork& work, jsonObject body) {
  const auto& [machine, held, account, inv, io] = work;
  auto finished = run(machine, ctx, {std::move(body), account, inv}, io);
  if (!finished) return outcome::failed(finished.error());
  if (inv.json) {
    finished->set("machine", held.machine);
    finished->set("expires_at", held.expiresAt);
    if (auto written = platform::writeWhole(io.out, writeJson(*finished) + "\n"); !written)
      return outcome::failed(written.error());
  }
  return outcome::ok(exitStatus(*finished->number("exit_code")));
}

// A command line of ssh or exec: a session with the terminal, or in JSON mode
// a remote run through the shell.
outcome runCommandLine(const context& ctx, const remoteWork& work) {
  const auto& [machine, held, account, inv, io] = work;
  if (inv.json) {
    cli::invocation asRun = inv;
    asRun.args = {"/bin/bash", "-c", remote::commandLine(inv.args)};
    return runAndReport(ctx, {machine, held, account, asRun, io}, jsonObject{});
  }
  outcome ended = remote::ssh(machine, ctx, remote::commandLine(inv.args), {io.in.whole(), io.out, io.err});
  if (ended.err && ended.code == 1 && machine.watched) tellIfLeaseEnded(ctx, machine, held, io);
  return ended;
}

// The tunnel, and the lease's end when the service's side ended it. A
// ProxyCommand's standard error is the SSH client's log, so the line goes
// there whether or not a person watches: otherwise its user sees no more
// than the SSH client's broken pipe.
outcome carryTunnel(const context& ctx, const remoteWork& work) {
  const auto& [machine, held, account, inv, io] = work;
  remote::tunnelEnd ended = runTunnel(ctx, machine, inv.machine);
  if (ended.leaseInDoubt) tellIfLeaseEnded(ctx, machine, held, io);
  return ended.result;
}

// The work of a command on the leased machine, with what was read from local
// files before anything was sent.
outcome runRemote(const context& ctx, const remoteWork& work, const localInputs& local) {
  const auto& [machine, held, account, inv, io] = work;
  switch (inv.command) {
    case cli::command::newLease:
    case cli::command::resume: return show(account, {held.machine, "running", held.expiresAt}, inv, io);
    case cli::command::copy:
      // The progress line is for a person watching a terminal, never for a pipe or a log.
      return remote::copyFile(machine, ctx, *local.copy, io.err, machine.watched ? remote::progressDisplay::shown : remote::progressDisplay::hidden);
    case cli::command::ssh:
    case cli::command::exec: return runCommandLine(ctx, work);
    case cli::command::tunnel: return carryTunnel(ctx, work);
    case cli::command::script:
      if (!local.script) return outcome::failed(error("specify a command or script"));
      return runAndReport(ctx, work, *local.script);
    case cli::command::info:
    case cli::command::list:
    case cli::command::stop:
    case cli::command::sshConfig: break;  // answered from the account state, or before any login
  }
  return outcome::failed(error("specify a command or script"));
}

jsonValue expiryOf(const std::optional<leaseRecord>& record) { return record ? record->expiresAt : nullptr; }

// The script's run request, and the copy request with its local side checked.
// The copy rules passed when the command line was read; the request is made
// here again from the same words.
result<localInputs> readLocalInputs(const cli::invocation& inv) {
  localInputs local;
  if (!inv.script.empty()) {
    auto read = readScript(inv.script);
    if (!read) return fail(read.error());
    local.script = std::move(*read);
  }
  if (inv.copy) {
    auto request = remote::copyRequestFrom(*inv.copy);
    if (!request) return fail(request.error());
    if (auto fit = remote::checkLocal(*request); !fit) return fail(fit.error());
    local.copy = std::move(*request);
  }
  return local;
}

}  // namespace

std::pair<cli::invocation, std::optional<error>> readCommandLine(std::span<const std::string> words) {
  auto read = cli::parse(words);
  if (!read.second && read.first.copy) {
    if (auto request = remote::copyRequestFrom(*read.first.copy); !request) read.second = request.error();
  }
  return read;
}

outcome execute(const service::client& c, const context& ctx, const cli::invocation& inv, const platform::console& io) {
  if (inv.command == cli::command::sshConfig) return printSshConfig(c, inv, io);  // no login, no network

  // Local files first: a bad one is reported before any login or request.
  auto local = readLocalInputs(inv);
  if (!local) return outcome::failed(local.error());

  auto current = login::session(c, ctx, inv.json, io);
  if (!current) return outcome::failed(current.error());
  const service::authorizedSession& login = current->session;
  const jsonObject& account = current->account;
  if (!compatible(c, account)) return outcome::failed(error("expected a GPU-enabled Jetson. Nothing was sent"));

  const std::string accountMachine = service::textMember(account, "machine");
  if (!inv.machine.empty() && inv.machine != accountMachine)
    return outcome::failed(error("machine not found for this account"));
  std::optional<leaseRecord> record = currentLease(account);

  switch (inv.command) {
    case cli::command::info:
    case cli::command::list: return show(account, {accountMachine, service::textMember(account, "state"), expiryOf(record)}, inv, io);
    case cli::command::stop:
      if (accountMachine.empty()) return outcome::failed(error("no machine to stop"));
      if (record) {
        if (auto ended = endLease(login, *record); !ended) return outcome::failed(ended.error());
      }
      return show(account, {accountMachine, "stopped", nullptr}, inv, io);
    case cli::command::resume:
      if (accountMachine.empty()) return outcome::failed(error("no saved machine. Start one with ./tarnwick new"));
      break;
    case cli::command::newLease:
    case cli::command::ssh:
    case cli::command::exec:
    case cli::command::copy:
    case cli::command::tunnel:
    case cli::command::sshConfig:
    case cli::command::script: break;
  }

  // Everything else works on a lease; take one when the account holds none.
  // A lease costs money, so a person at a terminal hears of a new one, and so
  // does the SSH client's log, which is a tunnel's standard error.
  const bool watched = !inv.json && io.errorsOnTerminal;
  const bool told = watched || inv.command == cli::command::tunnel;
  const bool taking = !record;
  if (taking) {
    auto taken = inv.command == cli::command::tunnel ? takeOrShareLease(login, ctx, accountMachine)
                                                : takeLease(login, ctx, accountMachine);
    if (!taken) return outcome::failed(taken.error());
    record = std::move(*taken);
  }
  auto held = acceptLease(*record, accountMachine);
  if (!held) return outcome::failed(held.error());
  if (taking && told) io.notice(leaseStartedLine(*held));
  remote::leasedMachine machine{login, held->id, service::textMember(account, "ssh_host_key"), watched};
  return runRemote(ctx, {machine, *held, account, inv, io}, *local);
}

}  // namespace tw::machine
