#include "commands/run_result.h"

#include <climits>
#include <cmath>

namespace tw::commands {

using core::jsonObject, core::jsonValue, core::outcome, core::writeJson;

// A code outside the int range cannot be passed on faithfully; it gives 255,
// a failure, rather than a clamped value whose low byte might read as success.
int runExitStatus(double exitCode) {
  double whole = std::trunc(exitCode);
  if (whole >= INT_MIN && whole <= INT_MAX) return static_cast<int>(whole);
  return 255;
}

outcome reportRun(jsonObject finished, const std::string& machineId, const jsonValue& expiresAt, bool json,
                  const platform::console& io) {
  if (json) {
    finished.set("machine", machineId);
    finished.set("expires_at", expiresAt);
    if (auto written = platform::writeWhole(io.out, writeJson(finished) + "\n"); !written)
      return outcome::failed(written.error());
  }
  return outcome::ok(runExitStatus(*finished.number("exit_code")));
}

}  // namespace tw::commands
