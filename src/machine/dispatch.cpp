#include "machine/dispatch.h"

#include <climits>
#include <cmath>
#include <optional>

#include "cli/copy_paths.h"
#include "cli/patterns.h"
#include "login/session.h"
#include "machine/run.h"
#include "machine/status.h"
#include "platform/files.h"
#include "remote/copy.h"
#include "remote/shell.h"
#include "remote/streams.h"
#include "service/api.h"

namespace tw {
namespace {

// Only a board that speaks this program's protocol, and only the reference
// service in a test-port build, may receive anything.
bool compatible(const client& c, const jsonObject& account) {
  return account.boolean("reference") == c.reference() && account.number("protocol") == 3.0 &&
         (c.reference() || account.boolean("gpu") == true);
}

bool acceptable(const jsonObject& lease, const std::string& accountMachine) {
  const std::string* machine = lease.string("machine");
  const std::string* id = lease.string("id");
  return machine != nullptr && isMachineId(*machine) && id != nullptr && !id->empty() &&
         (accountMachine.empty() || *machine == accountMachine);
}

// The run's exit code as a process status, truncated toward zero. A code
// outside the int range cannot be passed on faithfully; it gives 255, a
// failure, rather than a clamped value whose low byte might read as success.
int exitStatus(double exitCode) {
  double whole = std::trunc(exitCode);
  if (whole >= INT_MIN && whole <= INT_MAX) return static_cast<int>(whole);
  return 255;
}

outcome runAndReport(const client& c, const context& ctx, const std::string& token, jsonObject body,
                     const jsonObject& account, const jsonObject& lease, const invocation& inv) {
  auto finished = run(c, ctx, token, std::move(body), account, lease, inv);
  if (!finished) return outcome::failed(finished.error());
  if (inv.json) {
    finished->set("machine", *lease.string("machine"));
    const jsonValue* expires = lease.find("expires_at");
    finished->set("expires_at", expires != nullptr ? *expires : jsonValue(nullptr));
    if (auto written = platform::writeAll(1, writeJson(*finished) + "\n", "standard output"); !written)
      return outcome::failed(written.error());
  }
  return outcome::ok(exitStatus(*finished->number("exit_code")));
}

outcome runRemote(const client& c, const context& ctx, const std::string& token,
                  const std::optional<jsonObject>& body, const jsonObject& account, const jsonObject& lease,
                  const invocation& inv) {
  const std::string& command = inv.command;
  if (command == "new" || command == "resume")
    return show(account, &lease, *lease.string("machine"), "running", inv);
  if (command == "scp") return copyFile(c, ctx, token, account, lease, inv.args);
  if ((command == "ssh" || command == "exec") && !inv.json) {
    descriptorSink out(1, "standard output");
    return ssh(c, ctx, token, *lease.string("id"), str(account, "ssh_host_key"), commandLine(inv.args),
               byteSource{0, std::nullopt}, out);
  }
  if (command == "ssh" || command == "exec") {
    // In JSON mode a command line runs as a remote run through the shell.
    invocation asRun = inv;
    asRun.args = {"/bin/bash", "-c", commandLine(inv.args)};
    return runAndReport(c, ctx, token, jsonObject{}, account, lease, asRun);
  }
  if (!body) return outcome::failed(error("specify a command or script"));
  return runAndReport(c, ctx, token, *body, account, lease, inv);
}

}  // namespace

outcome execute(const client& c, const context& ctx, const invocation& inv) {
  // Local files first: a bad one is reported before any login or request.
  std::optional<jsonObject> body;
  if (!inv.script.empty()) {
    auto uploaded = upload(inv.script);
    if (!uploaded) return outcome::failed(uploaded.error());
    body = std::move(*uploaded);
  }
  if (inv.command == "scp") {
    if (auto fit = checkLocal(inv.args); !fit) return outcome::failed(fit.error());
  }

  auto current = session(c, ctx, inv.json);
  if (!current) return outcome::failed(current.error());
  const std::string& token = current->token;
  const jsonObject& account = current->account;
  if (!compatible(c, account)) return outcome::failed(error("expected a GPU-enabled Jetson. Nothing was sent"));

  const std::string accountMachine = str(account, "machine");
  if (!inv.machine.empty() && inv.machine != accountMachine)
    return outcome::failed(error("machine not found for this account"));
  const jsonObject* lease = account.object("lease");

  if (inv.command == "info" || inv.command == "list") return show(account, lease, accountMachine, str(account, "state"), inv);
  if (inv.command == "stop") {
    if (accountMachine.empty()) return outcome::failed(error("no machine to stop"));
    if (lease != nullptr) {
      if (auto released = release(c, token, *lease); !released) return outcome::failed(released.error());
    }
    return show(account, nullptr, accountMachine, "stopped", inv);
  }
  if (inv.command == "resume" && accountMachine.empty())
    return outcome::failed(error("no saved machine. Start one with ./tarnwick new"));

  // Everything else works on a lease; take one when the account holds none.
  jsonObject taken;
  if (lease == nullptr) {
    jsonObject request;
    request.set("machine", accountMachine);
    auto answer = api(c, ctx, "lease", token, request);
    if (!answer) return outcome::failed(answer.error());
    taken = std::move(*answer);
    lease = &taken;
  }
  if (!acceptable(*lease, accountMachine)) return outcome::failed(error("unexpected machine response"));
  return runRemote(c, ctx, token, body, account, *lease, inv);
}

}  // namespace tw
