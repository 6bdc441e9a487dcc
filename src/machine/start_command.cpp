/*
 * Sends a script run to the leased machine and prints which run it became, without waiting for its
 * end. The id comes from sendRun's answer, the machine and expiry from the lease.
 */
#include "machine/start_command.h"

#include <string>

#include "machine/run.h"

namespace tw::machine {

using core::context, core::jsonObject, core::jsonValue, core::outcome, core::writeJson;

namespace {

std::string startedText(const jsonValue& id, const lease& held) {
  return "Started run " + shownRunId(id) + " on " + held.machine + ". Follow it with ./tarnwick attach\n";
}

std::string startedJson(const jsonValue& id, const lease& held) {
  jsonObject started;
  started.set("id", id);
  started.set("machine", held.machine);
  started.set("expires_at", held.expiresAt);
  return writeJson(started) + "\n";
}

}  // namespace

outcome startRun(const context& ctx, const remoteWork& work, jsonObject script) {
  const auto& [machine, held, account, inv, io] = work;
  auto started = sendRun(machine, ctx, {std::move(script), account, inv}, io);
  if (!started) return outcome::failed(started.error());
  const jsonValue id = started->valueOrNull("id");
  auto written = platform::writeWhole(io.out, inv.json ? startedJson(id, held) : startedText(id, held));
  // The run has started by now, so a lost text line is no failure; a JSON caller depends on the
  // output for the id.
  if (!written && inv.json) return outcome::failed(written.error());
  return outcome::ok();
}

}  // namespace tw::machine
