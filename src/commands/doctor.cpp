/*
 * Walks the path from the service's address to a timed transfer on the leased machine, and turns
 * what it finds into text lines or one JSON object and an exit status. Each check returns a
 * stepEnd, and one method runs the checks in a fixed order, times them and records each result.
 * The checks share state: the login step stores the session, the lease step builds the machine
 * from it, and the later steps use that machine without testing that it is there. This holds only
 * because nothing runs after the first failure. Remote output goes into sinks that count
 * everything but keep little.
 */
#include "commands/doctor.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/diagnosis.h"
#include "commands/dispatch.h"
#include "core/codec.h"
#include "core/unicode.h"
#include "core/url.h"
#include "login/session.h"
#include "platform/net/proxy.h"
#include "platform/os/crypto.h"
#include "platform/os/files.h"
#include "remote/probe.h"
#include "remote/shell.h"
#include "service/api.h"

namespace tw::commands {

using core::context, core::error, core::outcome, core::result;

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// This is 8388608 bytes. The texts that say "8 MiB" are written out by hand, so a change here has
// to reach them too.
constexpr std::uint64_t throughputBytes = 8 * 1024 * 1024;
constexpr int roundTrips = 3;
// The remote commands' own bound: each throughput step, and the round trips
// together. A path that stalls fails its step within it, and the steps after
// a failure are skipped, so the diagnosis ends within about a minute.
constexpr auto remoteStepTimeout = 20s;
// The remote side answers with the number of bytes it received, which checkUpload compares with
// the number sent.
const std::string uploadCommand = "cat | wc -c";
const std::string downloadCommand = "cat /dev/zero | head -c " + std::to_string(throughputBytes);

double millisecondsOf(clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string shownMs(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

// How one step ended, before its time is put to it.
struct stepEnd {
  // The type is written with its namespace because the member has the same name and hides it
  // inside the struct.
  commands::verdict verdict = verdict::passed;
  std::string detail;
  failureKind kind = failureKind::other;
  std::optional<double> ms;  // the step's own figure, in place of its whole time
  std::optional<double> mibPerSecond;

  static stepEnd passed(std::string detail, std::optional<double> ms = std::nullopt) {
    return {verdict::passed, std::move(detail), failureKind::other, ms, std::nullopt};
  }
  static stepEnd failed(std::string detail, failureKind kind = failureKind::other) {
    return {verdict::failed, std::move(detail), kind, std::nullopt, std::nullopt};
  }
};

// An error of a request: a refusal by the service, no answer at all (the
// transport's error names the request it cut short), the proxy's failure, or
// anything else.
failureKind kindOf(const error& e) {
  // A status from the service settles the matter first, whatever the message says. After that the
  // kind is read from the message's wording, so the prefixes here must match what the transport
  // writes.
  if (e.refusalStatus) return failureKind::refused;
  if (!e.deadlineExceeded && !e.message.starts_with("Get \"") && !e.message.starts_with("Post \""))
    return failureKind::other;
  // The transport names the proxy whose side failed: `Get "url": proxy host:port: ...`.
  if (e.message.find("\": proxy ") != std::string::npos) return failureKind::proxy;
  return failureKind::noAnswer;
}

// Takes whatever the remote side writes, counting it and keeping its first bytes.
class measuredSink : public platform::byteSink {
 public:
  result<std::size_t> write(std::string_view block) override {
    count_ += block.size();
    // Only the first 256 bytes are kept, so an 8 MiB download is not held in memory. With 200
    // bytes kept, a block of 100 adds 56 to the head and the full 100 to the count.
    if (head_.size() < keptBytes) head_.append(block.substr(0, keptBytes - head_.size()));
    // The whole block is reported as taken even when little or none of it was kept, so the writer
    // does not see a short write.
    return block.size();
  }
  std::uint64_t count() const { return count_; }
  const std::string& head() const { return head_; }

 private:
  static constexpr std::size_t keptBytes = 256;
  std::uint64_t count_ = 0;
  std::string head_;
};

// A remote command's end as a failure, when it is one: the session's error,
// or its status with the first of what it wrote on standard error.
std::optional<std::string> commandFailure(const outcome& ended, const measuredSink& errors) {
  // The session's own error comes before the exit status, so a status that accompanies it is not
  // reported in its place.
  if (ended.err) return ended.err->message;
  if (ended.code == 0) return std::nullopt;
  std::string said(core::trimSpace(errors.head()));
  return "exit status " + std::to_string(ended.code) + (said.empty() ? "" : ": " + said);
}

double mibPerSecond(clock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  // 8 MiB in 2 seconds gives 4. A duration of zero gives 0 instead of a division by zero.
  return seconds > 0 ? static_cast<double>(throughputBytes) / (1024 * 1024) / seconds : 0;
}

std::string rateDetail(double rate) { return "8 MiB at " + shownMs(rate) + " MiB/s"; }

// One run of the steps. It keeps references to the context and the call, so both must outlive it,
// and the optional members fill up as the steps pass.
class diagnosis {
 public:
  diagnosis(const context& ctx, const commandCall& call) : ctx_(ctx), call_(call) {}

  outcome run() {
    // The order matters: checkLease reads what checkLogin stored, and each step from checkHostKey
    // on reads what checkLease stored.
    take(checkStep::origin, [&] { return checkOrigin(); });
    take(checkStep::status, [&] { return checkStatus(); });
    take(checkStep::login, [&] { return checkLogin(); });
    take(checkStep::lease, [&] { return checkLease(); });
    take(checkStep::hostKey, [&] { return checkHostKey(); });
    take(checkStep::webSocket, [&] { return checkWebSocket(); });
    take(checkStep::ssh, [&] { return checkHandshake(); });
    take(checkStep::roundTrip, [&] { return checkRoundTrips(); });
    take(checkStep::upload, [&] { return checkUpload(); });
    take(checkStep::download, [&] { return checkDownload(); });
    // An interrupt ends the diagnosis as it ends every command.
    if (auto cause = ctx_.cancelCause()) return outcome::failed(*cause);
    // The JSON object is written once, after the last step and after the test for an interrupt, so
    // an interrupted run writes none.
    if (call_.inv.json) {
      if (auto written = platform::writeWhole(call_.io.out, core::writeJson(reportJson(checks_)) + "\n"); !written)
        return outcome::failed(written.error());
    }
    return outcome::ok(allPassed(checks_) ? 0 : 1);
  }

 private:
  // Runs the step unless one before it failed or the invocation is ending,
  // times it, and in text mode prints its line at once, so that a step that
  // waits shows where it waits.
  void take(checkStep step, const std::function<stepEnd()>& check) {
    checkResult result;
    result.step = step;
    // A skipped step is still printed and recorded, so the report covers all ten steps. An earlier
    // failure is named in preference to an interrupt.
    if (failedAt_ || ctx_.cancelCause()) {
      result.detail = failedAt_ ? "not run after the failed " + std::string(stepName(*failedAt_)) : "interrupted";
    } else {
      const auto start = clock::now();
      stepEnd end = check();
      result.verdict = end.verdict;
      // A step that brings its own figure, such as the median round trip, shows that one; the
      // others show the time the whole check took.
      result.ms = end.ms.value_or(millisecondsOf(clock::now() - start));
      result.detail = std::move(end.detail);
      result.mibPerSecond = end.mibPerSecond;
      if (end.verdict == verdict::failed) {
        result.advice = adviceFor(step, end.kind, proxyVariable_);
        // Set at most once, since no check runs after it. The skipped steps name this one as their
        // reason.
        failedAt_ = step;
      }
    }
    // A text line that cannot be written does not stop the diagnosis, whereas a failed write of
    // the JSON object fails the command.
    if (!call_.inv.json) (void)platform::writeWhole(call_.io.out, reportLines(result));
    checks_.push_back(std::move(result));
  }

  stepEnd checkOrigin() {
    const std::string& origin = call_.service.base;
    auto url = core::parseUrl(origin);
    if (!url) return stepEnd::failed(url.error().message);
    // Chosen before the proxy lookup, so that advice on a bad proxy setting names the variable
    // that fits the origin's scheme.
    proxyVariable_ = url->tls ? "HTTPS_PROXY" : "HTTP_PROXY";
    platform::proxySettings proxies = platform::proxiesFrom(call_.io.environment);
    auto route = platform::proxyFor(proxies, url->tls, url->host, url->port);
    if (!route) return stepEnd::failed(route.error().message);
    // The route has two layers: an error was handled above, and an empty value here means that no
    // proxy applies.
    if (!*route) return stepEnd::passed(origin + ", direct");
    const auto& variable = url->tls ? proxies.https : proxies.http;
    std::string named = variable ? " (" + variable->name + ")" : "";
    return stepEnd::passed(origin + ", through " + (*route)->shown() + named);
  }

  stepEnd checkStatus() {
    auto online = login::checkOnline(call_.service, ctx_);
    if (!online) return stepEnd::failed(online.error().message, kindOf(online.error()));
    return stepEnd::passed("online");
  }

  stepEnd checkLogin() {
    auto found = login::findToken(call_.folder, call_.io);
    if (!found) return stepEnd::failed(found.error().message);
    // An empty result is not an error of the lookup: it means that neither source holds a token,
    // and it gets a kind of its own for the advice.
    if (!*found) return stepEnd::failed("no login: TARNWICK_TOKEN is unset and none is stored", failureKind::missing);
    const bool fromEnvironment = (*found)->origin == login::tokenOrigin::environment;
    auto confirmed = login::confirmLogin(call_.service, ctx_, (*found)->token);
    if (!confirmed) {
      failureKind kind = kindOf(confirmed.error());
      // A refused token that came from the environment is told apart from a refused stored one, so
      // the advice can differ. Other failures keep their kind.
      if (kind == failureKind::refused && fromEnvironment) kind = failureKind::fromEnvironment;
      return stepEnd::failed(confirmed.error().message, kind);
    }
    login_.emplace(std::move(*confirmed));
    return stepEnd::passed(fromEnvironment ? "TARNWICK_TOKEN, accepted" : "stored login, accepted");
  }

  stepEnd checkLease() {
    const core::jsonObject& account = login_->account;
    const std::string accountMachine = service::textMember(account, "machine");
    const std::string& named = call_.inv.machine;
    // The same two account checks as the dispatcher makes, in the same order, but done one by one
    // so that each failure carries its own kind.
    if (auto board = checkBoard(call_.service, account); !board)
      return stepEnd::failed(board.error().message, failureKind::otherBoard);
    if (!named.empty() && named != accountMachine)
      return stepEnd::failed("machine not found for this account", failureKind::otherMachine);
    // The lease is read from the account that the login step already fetched.
    auto record = currentLease(account);
    if (!record) return stepEnd::failed("the account holds no lease", failureKind::missing);
    auto held = acceptLease(*record, accountMachine);
    if (!held) return stepEnd::failed(held.error().message);
    machine_.emplace(remote::leasedMachine{login_->session, held->id, service::textMember(account, "ssh_host_key")});
    // The pointer is null when the expiry is not a string, and then the detail names the machine
    // alone.
    const std::string* until = held->expiresAt.get<std::string>();
    return stepEnd::passed(held->machine + (until && !until->empty() ? " until " + *until : ""));
  }

  stepEnd checkHostKey() {
    auto key = machine_->hostKey.key();
    if (!key) return stepEnd::failed(key.error().message);
    // The form OpenSSH prints for a fingerprint: a SHA-256 digest of 32 bytes makes 44 base64
    // characters, of which the last is padding, so 43 remain.
    std::string print = core::encodeBase64(platform::sha256(key->blob));
    while (!print.empty() && print.back() == '=') print.pop_back();
    return stepEnd::passed(key->type + " SHA256:" + print);
  }

  stepEnd checkWebSocket() {
    auto times = remote::timeTunnel(*machine_, ctx_);
    if (!times) {
      const std::string& message = times.error().message;
      // The kind rests on the wording of the tunnel's error, so a change to that message must be
      // made here as well.
      bool refused = message.starts_with("could not open SSH (HTTP");
      return stepEnd::failed(message, refused ? failureKind::refused : failureKind::other);
    }
    double opening = millisecondsOf(times->opening), first = millisecondsOf(times->firstByte);
    return stepEnd::passed("opened in " + shownMs(opening) + " ms, first byte " + shownMs(first) + " ms later");
  }

  stepEnd checkHandshake() {
    auto took = remote::timeHandshake(*machine_, ctx_);
    if (!took) return stepEnd::failed(took.error().message);
    double ms = millisecondsOf(*took);
    // The time reported is the one that timeHandshake returned, not the duration of the whole
    // check.
    return stepEnd::passed("handshake with the pinned host key", ms);
  }

  stepEnd checkRoundTrips() {
    // Made once, outside the loop, so the three commands share one 20-second bound instead of
    // having 20 seconds each.
    context bounded = ctx_.withTimeout(remoteStepTimeout);
    std::vector<double> times;
    std::string shown;
    for (int i = 0; i < roundTrips; ++i) {
      // Fresh sinks for each command, so that a failure quotes only its own standard error.
      measuredSink output, errors;
      const auto start = clock::now();
      outcome ended = remote::ssh(*machine_, bounded, "true", {platform::byteSource{}, output, errors});
      if (auto failure = commandFailure(ended, errors)) return stepEnd::failed("exec -- true: " + *failure);
      times.push_back(millisecondsOf(clock::now() - start));
      shown += (shown.empty() ? "" : ", ") + shownMs(times.back());
    }
    return stepEnd::passed("exec -- true, median of " + shown + " ms", median(times));
  }

  stepEnd checkUpload() {
    // Opened before the clock starts, so that the preparation does not lower the measured rate.
    // The clock then covers the whole remote call, not the transfer alone.
    auto zeroes = platform::openZeroes(throughputBytes);
    if (!zeroes) return stepEnd::failed(zeroes.error().message);
    measuredSink output, errors;
    const auto start = clock::now();
    outcome ended = remote::ssh(*machine_, ctx_.withTimeout(remoteStepTimeout), uploadCommand,
                                {platform::byteSource{zeroes->get(), throughputBytes}, output, errors});
    const auto took = clock::now() - start;
    if (auto failure = commandFailure(ended, errors)) return stepEnd::failed(*failure);
    std::string arrived(core::trimSpace(output.head()));
    // An exit status of 0 is not enough: the count that came back must be exactly 8388608. It is
    // compared as text, after the newline from wc is trimmed.
    if (arrived != std::to_string(throughputBytes))
      return stepEnd::failed("the machine took " + (arrived.empty() ? "no" : arrived) + " bytes of 8 MiB");
    return throughput(took);
  }

  stepEnd checkDownload() {
    measuredSink output, errors;
    const auto start = clock::now();
    outcome ended = remote::ssh(*machine_, ctx_.withTimeout(remoteStepTimeout), downloadCommand,
                                {platform::byteSource{}, output, errors});
    const auto took = clock::now() - start;
    if (auto failure = commandFailure(ended, errors)) return stepEnd::failed(*failure);
    // The check uses the running count, as the head stops at 256 bytes.
    if (output.count() != throughputBytes)
      return stepEnd::failed(std::to_string(output.count()) + " bytes of 8 MiB came back");
    return throughput(took);
  }

  // Leaves the step's own time unset, so the report shows the whole duration beside the rate.
  static stepEnd throughput(clock::duration took) {
    double rate = mibPerSecond(took);
    stepEnd end = stepEnd::passed(rateDetail(rate));
    end.mibPerSecond = rate;
    return end;
  }

  const context& ctx_;
  const commandCall& call_;
  // The starting value serves when the origin cannot be parsed and its scheme is therefore
  // unknown.
  std::string proxyVariable_ = "HTTPS_PROXY";
  std::optional<login::sessionState> login_;
  std::optional<remote::leasedMachine> machine_;
  std::vector<checkResult> checks_;
  std::optional<checkStep> failedAt_;
};

}  // namespace

outcome diagnose(const context& ctx, const commandCall& call) { return diagnosis(ctx, call).run(); }

}  // namespace tw::commands
