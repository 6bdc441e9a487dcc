/*
 * Sends a script run to the leased machine and reports the run's id without waiting for it to
 * finish. The reply's id and the held lease feed one of two formatters, text or JSON, chosen by
 * the invocation.
 */
#include "commands/start_command.h"

#include <string>

#include "remote/run.h"

namespace tw::commands {

using core::context, core::error, core::jsonObject, core::jsonValue, core::outcome, core::writeJson;

namespace {

std::string startedText(const jsonValue& id, const lease& held) {
  return "Started run " + remote::shownRunId(id) + " on " + held.machine + ". Follow it with ./tarnwick attach\n";
}

std::string startedJson(const jsonValue& id, const lease& held) {
  jsonObject started;
  started.set("id", id);
  started.set("machine", held.machine);
  started.set("expires_at", held.expiresAt);
  return writeJson(started) + "\n";
}

}  // namespace

outcome startRun(const context& ctx, const commandCall& call) {
  if (!call.local.script) return outcome::failed(error("specify a command or script"));
  const lease& held = call.lease->held;
  const cli::invocation& inv = call.inv;
  auto started = remote::sendRun(call.lease->machine, ctx, {*call.local.script, call.login->account, inv.args}, call.io);
  if (!started) return outcome::failed(started.error());
  // A reply without an id gives null here, and the run is still reported as started.
  const jsonValue id = started->valueOrNull("id");
  auto written = platform::writeWhole(call.io.out, inv.json ? startedJson(id, held) : startedText(id, held));
  // The run is already sent by now, so a lost text line is ignored; only JSON mode fails.
  if (!written && inv.json) return outcome::failed(written.error());
  return outcome::ok();
}

}  // namespace tw::commands
