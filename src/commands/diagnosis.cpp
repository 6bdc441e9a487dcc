/*
 * Turns check results into text lines or a JSON object, and picks the advice for a failure from a
 * constant table. Both reports read the advice from the result itself and do not call adviceFor,
 * so it must be stored there beforehand. Step names come from one table for both forms, and
 * allPassed gives the JSON report its overall verdict. No state is kept between calls.
 */
#include "commands/diagnosis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/safe_text.h"

namespace tw::commands {

using core::jsonArray, core::jsonObject, core::jsonValue;

namespace {

struct stepNaming {
  checkStep step;
  std::string_view name;
};

// Holds a row for each enumerator of checkStep; a new step needs one too, or it is reported as
// "?". The names also go into the JSON report, so renaming one changes what its readers see.
constexpr std::array stepNames{
    stepNaming{checkStep::origin, "origin"},       stepNaming{checkStep::status, "status"},
    stepNaming{checkStep::login, "login"},         stepNaming{checkStep::lease, "lease"},
    stepNaming{checkStep::hostKey, "host key"},    stepNaming{checkStep::webSocket, "websocket"},
    stepNaming{checkStep::ssh, "ssh"},             stepNaming{checkStep::roundTrip, "round trip"},
    stepNaming{checkStep::upload, "upload"},       stepNaming{checkStep::download, "download"},
};

// "{proxy}" stands for the proxy variable of the origin's scheme.
struct adviceRow {
  checkStep step;
  failureKind kind;
  std::string_view advice;
};

// Shared by the status and login steps, which give the same advice when no answer comes.
constexpr std::string_view unreachable =
    "check that the network reaches the service, and {proxy} and NO_PROXY if a proxy is in the way";

constexpr std::string_view proxyFailed =
    "the proxy did not pass the request: check {proxy}, or name the service's host in NO_PROXY";

// The first row of the step with the failure's kind, else its row of kind other.
constexpr std::array adviceRows{
    adviceRow{checkStep::origin, failureKind::other, "check {proxy} and NO_PROXY: a proxy is an http:// URL"},
    adviceRow{checkStep::status, failureKind::noAnswer, unreachable},
    adviceRow{checkStep::status, failureKind::proxy, proxyFailed},
    adviceRow{checkStep::status, failureKind::other, "the service is offline, or not the one this program is built for: try again later"},
    adviceRow{checkStep::login, failureKind::missing, "log in with ./tarnwick list, which shows an approval address"},
    adviceRow{checkStep::login, failureKind::fromEnvironment,
              "set TARNWICK_TOKEN to a token that the service accepts, or unset it to use the stored login"},
    adviceRow{checkStep::login, failureKind::refused,
              "log in again: ./tarnwick list drops the refused login and shows an approval address"},
    adviceRow{checkStep::login, failureKind::noAnswer, unreachable},
    adviceRow{checkStep::login, failureKind::proxy, proxyFailed},
    adviceRow{checkStep::login, failureKind::other, "check the login folder (TARNWICK_HOME), or log in again with ./tarnwick list"},
    adviceRow{checkStep::lease, failureKind::missing, "take a lease with ./tarnwick new"},
    adviceRow{checkStep::lease, failureKind::otherMachine,
              "leave the machine ID out, or name the account's machine: ./tarnwick list shows it"},
    adviceRow{checkStep::lease, failureKind::otherBoard,
              "every command refuses this account's board: update the program, or ask the service about the board"},
    adviceRow{checkStep::lease, failureKind::other, "end the lease with ./tarnwick stop and take a new one with ./tarnwick new"},
    adviceRow{checkStep::hostKey, failureKind::other,
              "the service gives no usable host key: end the lease with ./tarnwick stop and take a new one with ./tarnwick new"},
    adviceRow{checkStep::webSocket, failureKind::refused,
              "the service refused the tunnel: check the lease with ./tarnwick list and close other terminals on the machine"},
    adviceRow{checkStep::webSocket, failureKind::other,
              "something on the way may block WebSockets: check {proxy} and NO_PROXY, or try another network"},
    adviceRow{checkStep::ssh, failureKind::other,
              "the machine's SSH server did not let the program in: end the lease with ./tarnwick stop and take a new one with ./tarnwick new"},
    adviceRow{checkStep::roundTrip, failureKind::other,
              "commands do not run on the machine: try ./tarnwick ssh, or end the lease with ./tarnwick stop and take a new one"},
    adviceRow{checkStep::upload, failureKind::other, "the path to the machine is slow or stalls: try another network or proxy"},
    adviceRow{checkStep::download, failureKind::other, "the path to the machine is slow or stalls: try another network or proxy"},
};

// Matches the exact pair only and returns null without one; the fallback to another kind is left
// to adviceFor. The pointer refers into the constant table, so it stays valid.
const adviceRow* findAdvice(checkStep step, failureKind kind) {
  auto found = std::find_if(adviceRows.begin(), adviceRows.end(),
                            [&](const adviceRow& row) { return row.step == step && row.kind == kind; });
  return found == adviceRows.end() ? nullptr : &*found;
}

// Replaces the first mark only, which is enough while a row holds at most one; a second would be
// printed as it stands. Advice without a mark comes back unchanged.
std::string withProxyVariable(std::string_view advice, std::string_view proxyVariable) {
  std::string text(advice);
  constexpr std::string_view mark = "{proxy}";
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), proxyVariable);
  return text;
}

// Has no default case, so that compilers which check enum switches can warn when a verdict is
// added. Skipped leaves the switch and shares the final return.
std::string_view verdictWord(verdict v) {
  switch (v) {
    case verdict::passed:
      return "ok";
    case verdict::failed:
      return "FAILED";
    case verdict::skipped:
      break;
  }
  return "skipped";
}

// Text longer than the width is kept whole, which pushes the later columns right instead of losing
// characters.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Milliseconds to a tenth, right-aligned, or blanks for a skipped step.
std::string timeColumn(const std::optional<double>& ms) {
  // The format gives nine places for the number and three for " ms", which matches the twelve
  // blanks of a step without a time: 12.34 becomes five spaces and "12.3 ms". Change both together
  // or the details no longer line up.
  char text[32];
  if (!ms) return std::string(12, ' ');
  std::snprintf(text, sizeof text, "%9.1f ms", *ms);
  return text;
}

// Rounds halves away from zero: 12.34 becomes 123.4, then 123, then 12.3.
double tenths(double ms) { return std::round(ms * 10) / 10; }

// Each width exceeds its longest word, so columns never touch: "round trip" has 10 characters and
// "skipped" has 7. A longer step name needs a larger nameWidth.
constexpr std::size_t nameWidth = 12, verdictWidth = 8;

}  // namespace

std::string_view stepName(checkStep step) {
  for (const auto& named : stepNames)
    if (named.step == step) return named.name;
  return "?";
}

// A kind without a row of its own falls back to the step's general one: a proxy failure at the
// webSocket step gets that step's advice for other. The result is empty only for a step that has
// neither row.
std::string adviceFor(checkStep step, failureKind kind, std::string_view proxyVariable) {
  const adviceRow* row = findAdvice(step, kind);
  if (row == nullptr) row = findAdvice(step, failureKind::other);
  if (row == nullptr) return {};
  return withProxyVariable(row->advice, proxyVariable);
}

// The detail starts after 12 + 8 + 12 + 2 = 34 characters. It passes through safeLine here, as the
// advice does, while reportJson stores both as they are.
std::string reportLines(const checkResult& check) {
  std::string line = padded(stepName(check.step), nameWidth) + padded(verdictWord(check.verdict), verdictWidth) +
                     timeColumn(check.ms) + "  " + core::safeLine(check.detail);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // Added after the trim, which would otherwise stop at the newline and leave the blanks of an
  // empty time or detail in place.
  line += '\n';
  // Indented by the name column, so that the advice stands under the verdict.
  if (check.verdict == verdict::failed && !check.advice.empty())
    line += std::string(nameWidth, ' ') + core::safeLine(check.advice) + '\n';
  return line;
}

jsonObject reportJson(std::span<const checkResult> checks) {
  jsonArray listed;
  for (const auto& check : checks) {
    jsonObject one;
    one.set("name", stepName(check.step));
    // Failure has no member of its own: it shows as "ok" and "skipped" both false.
    one.set("ok", check.verdict == verdict::passed);
    one.set("skipped", check.verdict == verdict::skipped);
    // Set for every check, so a reader finds the member even when there is no time.
    one.set("ms", check.ms ? jsonValue(tenths(*check.ms)) : jsonValue(nullptr));
    one.set("detail", check.detail);
    // Follows the verdict alone, so a failure without advice still gets the member, as an empty
    // string; the text form leaves its second line out.
    if (check.verdict == verdict::failed) one.set("advice", check.advice);
    if (check.mibPerSecond) one.set("mib_per_s", tenths(*check.mibPerSecond));
    listed.emplace_back(std::move(one));
  }
  jsonObject report;
  report.set("ok", allPassed(checks));
  report.set("checks", std::move(listed));
  return report;
}

// Looks for failures only, so skipped steps do not count against the result: passed and skipped
// give true, one failure gives false, and an empty list gives true.
bool allPassed(std::span<const checkResult> checks) {
  return std::none_of(checks.begin(), checks.end(), [](const checkResult& c) { return c.verdict == verdict::failed; });
}

// Sorts a copy, since the caller's values are read-only and keep their order. No values give 0,
// which also keeps the indexing below within bounds.
double median(std::span<const double> values) {
  if (values.empty()) return 0;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  std::size_t middle = sorted.size() / 2;
  // An even count has two middle values and takes their mean: 4, 1, 3, 2 sorts to 1, 2, 3, 4,
  // middle is 2, and (2 + 3) / 2 gives 2.5.
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

}  // namespace tw::commands
