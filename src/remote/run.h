// Remote runs of a script file, or of a command line in JSON mode, through
// the service's run requests: sending one, and following the account's
// latest run to its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/os/console.h"
#include "remote/leased_machine.h"
#include "service/authorized_session.h"

namespace tw::remote {

// Reads and checks the script file; the run request body {"name", "data"}.
core::result<core::jsonObject> readScript(const std::string& path);

// How a run's result reaches the user: its output as it comes and the
// closing lines, or one JSON object that the caller writes.
enum class runReport { streamed, json };

// A run to start: the request body ({"name", "data"} of a script, empty for
// a command line), the account state whose "device" and "reference" the
// result carries, and the arguments that go with it.
struct runRequest {
  core::jsonObject body;
  const core::jsonObject& account;
  const std::vector<std::string>& args;
  runReport report = runReport::streamed;
};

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

// Sends the run with the lease and the arguments; the service's answer,
// whose "id" names the new run. On a terminal a run that is still going, and
// that the new one replaces, is named first.
core::result<core::jsonObject> sendRun(const leasedMachine& machine, const core::context& ctx, runRequest request,
                                       const platform::console& io);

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
// "reference" the result carries, how the result is reported, and whether a
// person at a terminal hears how the follow goes.
struct followedRun {
  const core::jsonValue& id;
  const core::jsonObject& account;
  runReport report = runReport::streamed;
  bool watched = false;
};

// Follows the run through the account state under ctx, the invocation's,
// until its state is "done"; the run result. Streamed, the output goes to
// io.out as it comes, and the closing lines go to io.err.
core::result<core::jsonObject> follow(const service::authorizedSession& session, const core::context& ctx,
                                      const followedRun& target, const followRules& rules,
                                      const platform::console& io);

// Starts the run on the machine and follows it to its end by the script
// run's rules; the run result.
core::result<core::jsonObject> run(const leasedMachine& machine, const core::context& ctx, runRequest request,
                                   const platform::console& io);

}  // namespace tw::remote
