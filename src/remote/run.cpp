#include "remote/run.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "core/path.h"
#include "core/patterns.h"
#include "core/safe_text.h"
#include "core/text.h"
#include "platform/os/files.h"
#include "platform/os/loop.h"
#include "remote/detail/run_text.h"
#include "service/api.h"

namespace tw::remote {

using core::baseName, core::context, core::error, core::fail, core::formatNumber, core::isScriptName, core::jsonArray,
      core::jsonBytes, core::jsonObject, core::jsonValue, core::result, core::safeText, core::status, core::writeJson;

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr std::size_t scriptLimit = 2097152;  // 2 MiB
constexpr auto scriptRunTimeout = 155s;
constexpr auto pollInterval = 350ms;
constexpr auto quietPollLimit = 2s;
constexpr auto firstRetryWait = 250ms;
constexpr auto retryWaitLimit = 5s;
constexpr auto attachLossLimit = std::chrono::minutes(10);

// Same JSON kind and value; arrays and objects compare member by member.
bool sameId(const jsonObject& run, const jsonValue& id) { return run.valueOrNull("id") == id; }

jsonArray argumentArray(const std::vector<std::string>& args) {
  jsonArray array;
  for (const auto& arg : args) array.emplace_back(arg);
  return array;
}

// A failure on the way to the service, or one that the service itself had
// (500 and above): a laptop that slept, a network that changed, a service
// that restarts. An answer that is not the service's JSON at all (a captive
// portal's page) counts too. Any other refusal stands.
bool passing(const error& failure) {
  if (failure.cancelled) return false;
  if (failure.refusalStatus) return *failure.refusalStatus >= 500;
  return true;
}

// Prints what the run added since the last poll; `seen` becomes the run's whole output.
status printNewOutput(const jsonObject& run, std::string& seen, platform::byteSink& out) {
  std::string output = service::textMember(run, "output");
  std::string piece = safeText(detail::newOutputPiece(seen, output));
  seen = std::move(output);
  if (piece.empty()) return {};
  return platform::writeWhole(out, piece);
}

// The closing lines on standard error, so that standard output carries the script's output alone.
void printClosing(const jsonObject& run, const std::string& seen, const platform::console& io) {
  std::string closing;
  if (!seen.empty() && seen.back() != '\n') closing += '\n';
  if (run.boolean("truncated") == true) closing += "Output truncated at 128 KiB.\n";
  closing += "\n" + detail::summary(run) + "\n";
  io.notice(closing);
}

// One follow of a run: the output printed so far and how the polls are paced.
class follower {
 public:
  follower(const service::authorizedSession& session, const context& ctx, const followedRun& target,
           const followRules& rules, const platform::console& io)
      : session_(session), ctx_(ctx), target_(target), rules_(rules), io_(io),
        pollCtx_(rules.deadline ? ctx.withTimeout(*rules.deadline) : ctx) {}

  result<jsonObject> toTheEnd() {
    for (;;) {
      auto state = session_.request(pollCtx_, "me");
      if (!state) {
        if (auto ended = rideOut(state.error())) return stopFollowing(*ended);
        continue;
      }
      if (lostSince_) serviceBack();
      const jsonObject* polled = state->object("run");
      if (polled == nullptr || !sameId(*polled, target_.id)) return fail("this run is no longer the most recent result");
      bool changed = service::textMember(*polled, "output") != seen_;
      if (target_.report == runReport::streamed) {
        if (auto printed = printNewOutput(*polled, seen_, io_.out); !printed) return fail(printed.error());
      }
      if (service::textMember(*polled, "state") == "done") return finish(*polled);
      if (auto waited = platform::sleepFor(pollCtx_, nextPollWait(changed)); !waited)
        return stopFollowing(waited.error());
    }
  }

 private:
  result<jsonObject> finish(const jsonObject& polled) {
    if (!polled.number("exit_code")) return fail("missing exit code");
    jsonObject finished = polled;
    finished.set("device", target_.account.valueOrNull("device"));
    finished.set("reference", target_.account.valueOrNull("reference"));
    if (target_.report == runReport::streamed) printClosing(finished, seen_, io_);
    return finished;
  }

  // A failed poll: waits and gives nothing when it is to be tried again, else
  // the error that ends the follow.
  std::optional<error> rideOut(const error& failure) {
    if (!rules_.ridesOutLoss || !passing(failure)) return failure;
    auto now = clock::now();
    if (!lostSince_) serviceLost(failure, now);
    if (now - *lostSince_ >= rules_.lossLimit) return failure;
    if (auto waited = platform::sleepFor(pollCtx_, retryWait_); !waited) return waited.error();
    retryWait_ = std::min<clock::duration>(retryWait_ * 2, retryWaitLimit);
    return std::nullopt;
  }

  void serviceLost(const error& failure, clock::time_point now) {
    lostSince_ = now;
    retryWait_ = firstRetryWait;
    if (!target_.watched) return;
    io_.notice(std::string(midLine() ? "\n" : "") + serviceLostLine(failure.message));
  }

  void serviceBack() {
    lostSince_.reset();
    if (target_.watched) io_.notice(serviceBackLine);
  }

  // 350 ms between polls; a patient follow lets a quiet run wait longer.
  clock::duration nextPollWait(bool outputChanged) {
    if (!rules_.slowsWhenQuiet || outputChanged) return pollWait_ = pollInterval;
    return pollWait_ = std::min<clock::duration>(pollWait_ * 3 / 2, quietPollLimit);
  }

  bool midLine() const { return !seen_.empty() && seen_.back() != '\n'; }

  // The service cannot stop a run: after an interrupt or the deadline it runs
  // on, and a person at the terminal is told so, and how to pick it up again.
  result<jsonObject> stopFollowing(const error& why) {
    if (target_.watched && (ctx_.cancelCause() || why.deadlineExceeded)) {
      if (midLine()) io_.notice("\n");
      io_.notice(runGoesOnLine);
    }
    return fail(why);
  }

  const service::authorizedSession& session_;
  const context& ctx_;
  const followedRun& target_;
  const followRules& rules_;
  const platform::console& io_;
  context pollCtx_;
  std::string seen_;
  std::optional<clock::time_point> lostSince_;
  clock::duration retryWait_ = firstRetryWait;
  clock::duration pollWait_ = pollInterval;
};

// A run on the account that has not ended, which a new run would replace.
const jsonObject* goingRun(const jsonObject& account) {
  const jsonObject* latest = account.object("run");
  if (latest == nullptr || service::textMember(*latest, "state") == "done") return nullptr;
  return latest;
}

}  // namespace

result<jsonObject> readScript(const std::string& path) {
  std::string name = baseName(path);
  if (!isScriptName(name)) return fail("use a simple filename of at most 96 characters");
  // No link in the last element, and a pipe or device must not hold the open up.
  auto file = platform::openRegularFile(path, scriptLimit);
  if (!file) {
    using reason = platform::openFailure::reason;
    switch (file.error().why) {
      case reason::cannotOpen: return fail(file.error().err.wrap("select a regular file (no symlinks): "));
      case reason::notRegular: return fail("select a regular file");
      case reason::tooLarge: return fail("use a file of at most 2 MiB");
    }
  }
  // One byte past the limit tells a file that grew since it was opened.
  auto data = platform::readUpTo(file->fd.get(), scriptLimit + 1, path);
  if (!data) return fail(data.error());
  if (data->size() > scriptLimit) return fail("use a file of at most 2 MiB");
  jsonObject body;
  body.set("name", name);
  body.set("data", jsonBytes{std::move(*data)});
  return body;
}

result<jsonObject> sendRun(const leasedMachine& machine, const context& ctx, runRequest request,
                           const platform::console& io) {
  if (const jsonObject* replaced = goingRun(request.account); replaced && machine.watched)
    io.notice(runReplacedLine(replaced->valueOrNull("id")));
  request.body.set("lease", machine.leaseId);
  request.body.set("args", argumentArray(request.args));
  return machine.session.request(ctx, "run", request.body);
}

followRules scriptRunRules() { return {scriptRunTimeout, false, {}, false}; }

followRules attachRules() { return {std::nullopt, true, attachLossLimit, true}; }

result<jsonObject> follow(const service::authorizedSession& session, const context& ctx, const followedRun& target,
                          const followRules& rules, const platform::console& io) {
  return follower(session, ctx, target, rules, io).toTheEnd();
}

result<jsonObject> run(const leasedMachine& machine, const context& ctx, runRequest request,
                       const platform::console& io) {
  const jsonObject& account = request.account;
  const runReport report = request.report;
  auto started = sendRun(machine, ctx, std::move(request), io);
  if (!started) return fail(started.error());
  const jsonValue runId = started->valueOrNull("id");
  return follow(machine.session, ctx, {runId, account, report, machine.watched}, scriptRunRules(), io);
}

std::string shownRunId(const jsonValue& id) {
  const std::string* text = id.get<std::string>();
  return text ? core::safeText(*text) : writeJson(id);
}

std::string runReplacedLine(const jsonValue& id) {
  return "The new run replaces run " + shownRunId(id) + ", which is still going.\n";
}

std::string serviceLostLine(std::string_view why) {
  return "Lost the service (" + std::string(why) + "); trying again.\n";
}

namespace detail {

std::string summary(const jsonObject& run) {
  std::string line = formatNumber("Exit %.0f", run.number("exit_code").value_or(0));
  const jsonObject* metrics = run.object("metrics");
  if (metrics == nullptr) return line;
  const char* separator = "  \u00b7  ";
  if (auto wall = metrics->number("wall_ms")) line += separator + formatNumber("%.2f s", *wall / 1000);
  if (auto peak = metrics->number("peak_mib"))
    line += separator + formatNumber("%.1f MiB peak RAM", *peak);
  else if (auto sampled = metrics->number("sampled_mib"))
    line += separator + formatNumber("%.1f MiB sampled RAM", *sampled);
  if (auto power = metrics->number("board_mw")) line += separator + formatNumber("%.2f W peak board power", *power / 1000);
  return line;
}

std::string_view newOutputPiece(std::string_view seen, std::string_view output) {
  if (output.starts_with(seen)) return output.substr(seen.size());
  return output;
}

}  // namespace detail

}  // namespace tw::remote
