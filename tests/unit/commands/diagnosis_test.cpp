/*
 * Checks how the results of a diagnosis are presented, without running any step. Small builders
 * make passed, failed and skipped results, which go to the text report, the JSON report and the
 * overall verdict; further tables check the advice for a step and kind of failure, and the median
 * of a list of times. The expected strings fix column widths, rounding and member order exactly,
 * so a change of layout shows up here first.
 */
#include "commands/diagnosis.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::commands {
namespace {

checkResult passed(checkStep step, double ms, std::string detail) {
  checkResult c;
  c.step = step;
  c.verdict = verdict::passed;
  c.ms = ms;
  c.detail = std::move(detail);
  return c;
}

// Starts from a passed result and replaces the verdict, so step, time and detail are filled in one
// place.
checkResult failed(checkStep step, double ms, std::string detail, std::string advice) {
  checkResult c = passed(step, ms, std::move(detail));
  c.verdict = verdict::failed;
  c.advice = std::move(advice);
  return c;
}

// Sets neither verdict nor time and so relies on the defaults of checkResult: the reports below
// expect such a result to read as skipped, with a blank time in text and null in JSON.
checkResult skipped(checkStep step) {
  checkResult c;
  c.step = step;
  c.detail = "not run after the failed status";
  return c;
}

TEST(diagnosisReport, writesOneLineAStepAndTheAdviceUnderAFailure) {
  struct row {
    checkResult check;
    std::string lines;
  };
  const row rows[] = {
      {passed(checkStep::status, 2.345, "online"), "status      ok            2.3 ms  online\n"},
      {passed(checkStep::roundTrip, 12345.67, "median"), "round trip  ok        12345.7 ms  median\n"},
      {failed(checkStep::login, 0.04, "login required", "log in again"),
       "login       FAILED        0.0 ms  login required\n"
       "            log in again\n"},
      {skipped(checkStep::hostKey), "host key    skipped               not run after the failed status\n"},
      // Text from the far side stays on its line.
      {failed(checkStep::webSocket, 1, "close 1011 a\nb\x1b[31m", "advice"),
       "websocket   FAILED        1.0 ms  close 1011 a\\u000ab\\u001b[31m\n"
       "            advice\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(reportLines(r.check), r.lines);
}

// Numbers are rounded to one decimal: 114.2857 becomes 114.3, 70.04 becomes 70, and 1.25 becomes
// 1.3, so a half goes up. The advice member appears only on the failed check and mib_per_s only on
// the one with a throughput. A skipped check has a null time, which keeps it apart from a step
// that took 0 ms.
TEST(diagnosisReport, isOneJsonObjectWithTheThroughputAsANumber) {
  checkResult upload = passed(checkStep::upload, 70.04, "8 MiB at 114.3 MiB/s");
  upload.mibPerSecond = 114.2857;
  std::vector<checkResult> checks{passed(checkStep::origin, 0, "http://127.0.0.1:1, direct"), upload,
                                  failed(checkStep::status, 1.25, "offline", "try later"), skipped(checkStep::login)};
  EXPECT_EQ(core::writeJson(reportJson(checks)),
            R"({"checks":[)"
            R"({"detail":"http://127.0.0.1:1, direct","ms":0,"name":"origin","ok":true,"skipped":false},)"
            R"({"detail":"8 MiB at 114.3 MiB/s","mib_per_s":114.3,"ms":70,"name":"upload","ok":true,"skipped":false},)"
            R"({"advice":"try later","detail":"offline","ms":1.3,"name":"status","ok":false,"skipped":false},)"
            R"({"detail":"not run after the failed status","ms":null,"name":"login","ok":false,"skipped":true}],)"
            R"("ok":false})");
}

// Only a failed step spoils the verdict. An empty list passes, and a skipped step leaves the whole
// at true although its own entry in the JSON report says "ok":false. Adding one failed result
// turns the verdict.
TEST(diagnosisReport, passesWhenEveryStepThatRanPassed) {
  std::vector<checkResult> none;
  EXPECT_TRUE(allPassed(none));
  std::vector<checkResult> ranAndSkipped{passed(checkStep::origin, 0, ""), skipped(checkStep::status)};
  EXPECT_TRUE(allPassed(ranAndSkipped));
  EXPECT_TRUE(reportJson(ranAndSkipped).boolean("ok").value());
  ranAndSkipped.push_back(failed(checkStep::login, 0, "", ""));
  EXPECT_FALSE(allPassed(ranAndSkipped));
}

TEST(diagnosisAdvice, namesTheCommandOrTheVariableThatHelps) {
  struct row {
    checkStep step;
    failureKind kind;
    std::string proxyVariable;
    std::string advice;
  };
  // The variable's name is put into the advice as given, so rows use both HTTP_PROXY and
  // HTTPS_PROXY to show that it is not a fixed text. Rows whose advice names no proxy ignore it.
  const row rows[] = {
      {checkStep::origin, failureKind::other, "HTTPS_PROXY", "check HTTPS_PROXY and NO_PROXY: a proxy is an http:// URL"},
      {checkStep::status, failureKind::noAnswer, "HTTP_PROXY",
       "check that the network reaches the service, and HTTP_PROXY and NO_PROXY if a proxy is in the way"},
      {checkStep::status, failureKind::proxy, "HTTPS_PROXY",
       "the proxy did not pass the request: check HTTPS_PROXY, or name the service's host in NO_PROXY"},
      {checkStep::status, failureKind::other, "HTTPS_PROXY",
       "the service is offline, or not the one this program is built for: try again later"},
      // A refusal of the status has no row of its own: the step's general one.
      {checkStep::status, failureKind::refused, "HTTPS_PROXY",
       "the service is offline, or not the one this program is built for: try again later"},
      {checkStep::login, failureKind::missing, "HTTPS_PROXY", "log in with ./tarnwick list, which shows an approval address"},
      {checkStep::login, failureKind::refused, "HTTPS_PROXY",
       "log in again: ./tarnwick list drops the refused login and shows an approval address"},
      {checkStep::login, failureKind::fromEnvironment, "HTTPS_PROXY",
       "set TARNWICK_TOKEN to a token that the service accepts, or unset it to use the stored login"},
      {checkStep::lease, failureKind::missing, "HTTPS_PROXY", "take a lease with ./tarnwick new"},
      {checkStep::lease, failureKind::otherMachine, "HTTPS_PROXY",
       "leave the machine ID out, or name the account's machine: ./tarnwick list shows it"},
      {checkStep::webSocket, failureKind::refused, "HTTPS_PROXY",
       "the service refused the tunnel: check the lease with ./tarnwick list and close other terminals on the machine"},
      {checkStep::webSocket, failureKind::other, "HTTP_PROXY",
       "something on the way may block WebSockets: check HTTP_PROXY and NO_PROXY, or try another network"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(adviceFor(r.step, r.kind, r.proxyVariable), r.advice) << stepName(r.step);
}

TEST(diagnosisAdvice, hasALineForEveryStep) {
  // This list is written by hand, so a step added to checkStep is covered only once it is added
  // here too. A name of "?" counts as a step without a name.
  for (checkStep step : {checkStep::origin, checkStep::status, checkStep::login, checkStep::lease, checkStep::hostKey,
                         checkStep::webSocket, checkStep::ssh, checkStep::roundTrip, checkStep::upload,
                         checkStep::download}) {
    EXPECT_NE(stepName(step), "?");
    EXPECT_FALSE(adviceFor(step, failureKind::other, "HTTPS_PROXY").empty()) << stepName(step);
  }
}

TEST(diagnosisReport, takesTheMiddleTime) {
  struct row {
    std::vector<double> times;
    double median;
  };
  // The times need not come sorted. An even number of them gives the mean of the middle two: 4, 1,
  // 3, 2 sorts to 1, 2, 3, 4 and yields (2 + 3) / 2 = 2.5. An empty list gives 0.
  const row rows[] = {{{30, 10, 20}, 20}, {{5}, 5}, {{4, 1, 3, 2}, 2.5}, {{}, 0}};
  for (const auto& r : rows) EXPECT_EQ(median(r.times), r.median);
}

}  // namespace
}  // namespace tw::commands
