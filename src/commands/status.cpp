#include "commands/status.h"

#include "service/api.h"
#include "core/safe_text.h"

namespace tw::commands {

using core::jsonObject, core::outcome, core::safeText, core::writeJson;

namespace {

jsonObject machineStatus(const jsonObject& account, const machineView& view) {
  jsonObject shown;
  shown.set("id", view.machine);
  shown.set("state", view.state);
  shown.set("device", account.valueOrNull("device"));
  shown.set("expires_at", view.expiresAt);
  shown.set("readings", account.valueOrNull("readings"));
  return shown;
}

// "tw_…  Jetson  running  until 2030-01-01T00:00:00Z", or the line for an account without a machine.
std::string infoLine(const jsonObject& account, const machineView& view) {
  if (view.machine.empty()) {
    if (account.boolean("busy") == true) return "Jetson Orin Nano   in use";
    return "No machine yet. Run ./tarnwick ssh to start.";
  }
  std::string line = view.machine + "  " + service::textMember(account, "device") + "  " + view.state;
  if (const std::string* expires = view.expiresAt.get<std::string>(); expires && !expires->empty())
    line += "  until " + *expires;
  return line;
}

std::string textLine(const jsonObject& account, const machineView& view, statusLine line) {
  switch (line) {
    case statusLine::machineId: return view.machine;
    case statusLine::stopped: return "Stopped " + view.machine;
    case statusLine::machineState: break;
  }
  return infoLine(account, view);
}

}  // namespace

outcome show(const jsonObject& account, const machineView& view, statusForm form, const platform::console& io) {
  if (form.json) {
    if (auto written = platform::writeWhole(io.out, writeJson(machineStatus(account, view)) + "\n"); !written)
      return outcome::failed(written.error());
    return outcome::ok();
  }
  // Service values reach a terminal here, so control characters in them are
  // shown escaped rather than acted on. The line is informational: a failed
  // write changes nothing.
  (void)platform::writeWhole(io.out, safeText(textLine(account, view, form.line)) + "\n");
  return outcome::ok();
}

}  // namespace tw::commands
