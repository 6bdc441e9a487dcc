// Remote runs of a script file, or of a command line in JSON mode: sending
// one, and following the account's latest run to its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"
#include "remote/leased_machine.h"
#include "service/authorized_session.h"

namespace tw::machine {

// A run that the program stopped following.
inline constexpr std::string_view runGoesOnLine =
    "The run goes on on the machine until it ends; a new run replaces it. Follow it with ./tarnwick attach.\n";
// A run's id as a line shows it: a string as printable text, any other kind as JSON.
std::string shownRunId(const core::jsonValue& id);
// The account's run that is still going, and that a new run replaces.
std::string runReplacedLine(const core::jsonValue& id);
// The service stopped answering while a run is followed; `why` is the failure's text.
std::string serviceLostLine(std::string_view why);
inline constexpr std::string_view serviceBackLine = "The service answers again; following the run.\n";

// Reads and checks the script file; the run request body {"name", "data"}.
core::result<core::jsonObject> readScript(const std::string& path);
// A run to start: the request body ({"name", "data"} of a script, empty for
// a command line), the account state whose "device" and "reference" the
// result carries, and the invocation whose arguments go with it.
struct runRequest {
  core::jsonObject body;
  const core::jsonObject& account;
  const cli::invocation& inv;
};

// Sends the run with the lease and the invocation's arguments; the service's
// answer, whose "id" names the new run. On a terminal a run that is still
// going, and that the new one replaces, is named first.
core::result<core::jsonObject> sendRun(const remote::leasedMachine& machine, const core::context& ctx,
                                       runRequest request, const platform::console& io);

// How long a follow goes on, and what it rides out on the way.
struct followRules {
  // None: for as long as the run goes on.
  std::optional<std::chrono::steady_clock::duration> deadline;
  // A poll that fails on the way to the service, or that the service fails
  // to answer (500 and above), is tried again, with a growing wait, until
  // failures have lasted `lossLimit` in a row.
  bool ridesOutLoss = false;
  std::chrono::steady_clock::duration lossLimit{};
  // Polls come further apart, up to a bound, while the output stays the same.
  bool slowsWhenQuiet = false;
};

// A script run's follow: 155 s at most, and the first failure ends it.
followRules scriptRunRules();
// A follow that outlasts the network's troubles: no deadline, 10 minutes of
// failed polls in a row.
followRules attachRules();

// The run being followed: its id, the account state whose "device" and
// "reference" the result carries, and whether the output is printed (not in
// JSON mode) and a person at a terminal hears how the follow goes.
struct followedRun {
  const core::jsonValue& id;
  const core::jsonObject& account;
  bool json = false;
  bool watched = false;
};

// Follows the run through the account state under ctx, the invocation's,
// until its state is "done"; the run result. In text mode the output streams
// to io.out as it comes, and the closing lines go to io.err.
core::result<core::jsonObject> follow(const service::authorizedSession& session, const core::context& ctx,
                                      const followedRun& target, const followRules& rules,
                                      const platform::console& io);

// Starts the run on the machine and follows it to its end by the script
// run's rules; the run result.
core::result<core::jsonObject> run(const remote::leasedMachine& machine, const core::context& ctx, runRequest request,
                                   const platform::console& io);

// The run's exit code as a process status, truncated toward zero.
int runExitStatus(double exitCode);
// The run result's exit status; in JSON mode the result, with the machine and
// the lease's end on top, is written on io.out first.
core::outcome reportRun(core::jsonObject finished, const std::string& machineId, const core::jsonValue& expiresAt,
                        const cli::invocation& inv, const platform::console& io);

// "Exit 0  ·  1.23 s  ·  56.8 MiB peak RAM  ·  4.32 W peak board power"
std::string summary(const core::jsonObject& run);
// The piece of `output` to print after `seen` was printed.
std::string_view newOutputPiece(std::string_view seen, std::string_view output);

}  // namespace tw::machine
