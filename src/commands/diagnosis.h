// The report of `doctor`: each step on the way to the machine with its
// verdict, its time and what it found, the advice for a failed one, and the
// report's two forms, lines of text and one JSON object. Pure: the steps
// themselves run in doctor.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tw::commands {

// The steps, in the order they are taken.
enum class checkStep { origin, status, login, lease, hostKey, webSocket, ssh, roundTrip, upload, download };

std::string_view stepName(checkStep step);

enum class verdict { passed, failed, skipped };

// What kind of failure a step met, for the advice that fits it.
enum class failureKind {
  other,
  noAnswer,      // no answer from the service (network, TLS, deadline)
  proxy,         // the proxy on the way failed the request
  refused,       // the service answered with a refusal
  missing,       // there is none: no login, no lease
  fromEnvironment,  // the refused login is TARNWICK_TOKEN's
  otherMachine,  // the ID on the command line is not the account's machine
  otherBoard,    // the account's board is not one that this program serves
};

struct checkResult {
  checkStep step = checkStep::origin;
  commands::verdict verdict = verdict::skipped;
  std::optional<double> ms;  // the step's time; none when skipped
  std::string detail;        // what it found, the error of a failure, or why it was skipped
  std::string advice;        // one line for a failure, else empty
  std::optional<double> mibPerSecond;  // for the throughput steps
};

// One line of advice for a failure of `step`. `proxyVariable` is the proxy
// variable that serves the origin's scheme (HTTPS_PROXY or HTTP_PROXY).
std::string adviceFor(checkStep step, failureKind kind, std::string_view proxyVariable);

// A step's line of text, and for a failure a second line with the advice;
// each ends with a line end.
std::string reportLines(const checkResult& check);

// {"checks": [...], "ok": bool}, each check {"detail", "ms" (null when
// skipped), "name", "ok", "skipped"}, with "advice" on a failure and
// "mib_per_s" on the throughput steps.
core::jsonObject reportJson(std::span<const checkResult> checks);

// Every step that ran passed.
bool allPassed(std::span<const checkResult> checks);

// The median of a few times.
double median(std::span<const double> values);

}  // namespace tw::commands
