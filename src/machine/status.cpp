#include "machine/status.h"

#include <chrono>

#include "core/context.h"
#include "platform/files.h"
#include "service/api.h"
#include "service/safe_text.h"

namespace tw {
namespace {

// A member passed through as received; null when it is absent.
jsonValue passThrough(const jsonObject* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  if (const jsonValue* value = object->find(key)) return *value;
  return nullptr;
}

jsonObject machineStatus(const jsonObject& account, const jsonObject* lease, const std::string& machine,
                         const std::string& state) {
  jsonObject shown;
  shown.set("id", machine);
  shown.set("state", state);
  shown.set("device", passThrough(&account, "device"));
  shown.set("expires_at", passThrough(lease, "expires_at"));
  shown.set("readings", passThrough(&account, "readings"));
  return shown;
}

// "tw_…  Jetson  running  until 2030-01-01T00:00:00Z", or the line for an account without a machine.
std::string infoLine(const jsonObject& account, const jsonObject* lease, const std::string& machine,
                     const std::string& state) {
  if (machine.empty()) {
    if (account.boolean("busy") == true) return "Jetson Orin Nano   in use";
    return "No machine yet. Run ./tarnwick ssh to start.";
  }
  std::string line = machine + "  " + str(account, "device") + "  " + state;
  if (lease != nullptr) {
    if (std::string expires = str(*lease, "expires_at"); !expires.empty()) line += "  until " + expires;
  }
  return line;
}

std::string textLine(const jsonObject& account, const jsonObject* lease, const std::string& machine,
                     const std::string& state, const std::string& command) {
  if (command == "new" || command == "resume") return machine;
  if (command == "stop") return "Stopped " + machine;
  return infoLine(account, lease, machine, state);
}

}  // namespace

outcome show(const jsonObject& account, const jsonObject* lease, const std::string& machine,
             const std::string& state, const invocation& inv) {
  if (inv.json) {
    auto written = platform::writeAll(1, writeJson(machineStatus(account, lease, machine, state)) + "\n",
                                      "standard output");
    if (!written) return outcome::failed(written.error());
    return outcome::ok();
  }
  // Service values reach a terminal here, so control characters in them are
  // shown escaped rather than acted on. The line is informational: a failed
  // write changes nothing.
  std::string line = safeText(textLine(account, lease, machine, state, inv.command));
  (void)platform::writeAll(1, line + "\n", "standard output");
  return outcome::ok();
}

status release(const client& c, const std::string& token, const jsonObject& lease) {
  // A fresh context, so that an interrupt during "stop" does not cut the release short.
  context releaseCtx = context::background().withTimeout(std::chrono::seconds(12));
  jsonObject body;
  body.set("lease", passThrough(&lease, "id"));
  auto answer = api(c, releaseCtx, "release", token, body);
  if (answer) return {};
  // The lease has already ended on the service's side.
  if (refused(answer.error(), 409) && answer.error().message.find("current lease is required") != std::string::npos)
    return {};
  return fail(answer.error());
}

}  // namespace tw
