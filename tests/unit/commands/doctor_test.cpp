/*
 * Runs the doctor command through commands::execute and checks its report rather than an error: a
 * failed step gives exit code 1 with no error in the outcome. Each case sets the token, the status
 * answer and the account answer so that a chosen step is the first to fail. The test then looks
 * for that step's line, the advice below it, and the later steps marked as skipped.
 */
#include "commands/dispatch.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/console.h"
#include "support/fake_service.h"

namespace tw::commands {

using core::context, core::outcome;

namespace {

const std::string id = "tw_0123456789abcdef";
const std::string online = R"({"online":true,"reference":false})";
// The account members come without braces, as does the lease below, so that rows can join them;
// online above is a complete object.
const std::string board = R"("protocol":3,"gpu":true,"reference":false)";
const std::string lease = R"("lease":{"id":"lease-1","machine":")" + id + R"(","expires_at":"soon"})";

struct finished {
  outcome result;
  std::string out;
  std::string err;
};

// doctor against the unit stand-in of the service, which carries no tunnel:
// each case ends at or before the tunnel's opening.
class doctoring : public ::testing::Test {
 protected:
  doctoring() : service(std::make_shared<testing::fakeService>()) {}

  finished run(bool json = false, std::string machine = "") {
    cli::invocation inv;
    inv.command = cli::command::doctor;
    inv.json = json;
    inv.machine = std::move(machine);
    service::client c = testing::clientFor(service);
    // A copy, so the report of one call does not run into the next, while the token set on the
    // fixture's console is carried along.
    testing::testConsole used = console;
    outcome result = commands::execute(c, folder, context::background(), inv, used.io());
    return {result, used.out.text, used.err.text};
  }

  // The line of one step, without its time.
  static std::string lineOf(const std::string& out, const std::string& name) {
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      // Drops characters 20 to 33, which hold the time, and so depends on the column widths of the
      // text report. A line with "FAILED        0.1 ms  token revoked" comes back as "FAILED
      // token revoked". The space after the name keeps a longer name with the same beginning from
      // matching.
      if (line.starts_with(name + " ")) return line.substr(0, 20) + line.substr(34);
      at = end + 1;
    }
    return "";
  }

  testing::testConsole console;
  std::shared_ptr<testing::fakeService> service;
  // No login is stored here, so without TARNWICK_TOKEN the login step has nothing to use and
  // fails.
  login::loginFolder folder{"/nonexistent/tarnwick-login"};
};

TEST_F(doctoring, failsAtTheFirstStepThatFailsAndSkipsTheRest) {
  struct row {
    std::string token;  // TARNWICK_TOKEN, "" for none
    std::string status;
    std::string me;
    int meStatus;
    std::string machine;  // named on the command line
    std::string failed;   // the failed step's line, time left out
    std::string advice;
  };
  // The rows follow the order of the steps: status, login, lease, host key. Each gives good
  // answers for what comes before its own failure, so the login rows need an online status and the
  // host key row a valid lease.
  const row rows[] = {
      {"", R"({"online":false,"reference":false})", "{}", 200, "",
       "status      FAILED  the Jetson is offline. No file was sent", "try again later"},
      {"", online, "{}", 200, "", "login       FAILED  no login: TARNWICK_TOKEN is unset and none is stored",
       "log in with ./tarnwick list"},
      {"gone.agent.token", online, R"({"error":"token revoked"})", 401, "", "login       FAILED  token revoked",
       "set TARNWICK_TOKEN to a token that the service accepts"},
      {"unit.agent.token", online, "{" + board + R"(,"machine":")" + id + "\"}", 200, "",
       "lease       FAILED  the account holds no lease", "take a lease with ./tarnwick new"},
      {"unit.agent.token", online, "{" + board + R"(,"machine":")" + id + "\"," + lease + "}", 200,
       "tw_fedcba9876543210", "lease       FAILED  machine not found for this account", "./tarnwick list shows it"},
      {"unit.agent.token", online, "{" + board + R"(,"machine":")" + id + "\"," + lease + R"(,"ssh_host_key":"ssh-rsa AAAA"})",
       200, "", "host key    FAILED  invalid workspace host key", "./tarnwick new"},
      // A board that every command refuses is no healthy path, however well the rest answers.
      {"unit.agent.token", online, R"({"protocol":2,"gpu":true,"reference":false,"machine":")" + id + "\"," + lease + "}",
       200, "", "lease       FAILED  expected a GPU-enabled Jetson. Nothing was sent", "update the program"},
      {"unit.agent.token", online, R"({"protocol":3,"reference":false,"machine":")" + id + "\"," + lease + "}", 200,
       "", "lease       FAILED  expected a GPU-enabled Jetson. Nothing was sent", "update the program"},
  };
  for (const auto& r : rows) {
    // One service and one console serve all rows, so answers, recorded requests and the token have
    // to be cleared first. A token left over from the row before would hide the missing login.
    service->forgetAnswers();
    service->requests.clear();
    console.environment.erase("TARNWICK_TOKEN");
    if (!r.token.empty()) console.environment["TARNWICK_TOKEN"] = r.token;
    service->answer("status", r.status);
    service->answer("me", r.me, r.meStatus);
    finished done = run(false, r.machine);
    // The failure is told by the report and the exit code. An error in the outcome as well would
    // announce it twice.
    EXPECT_EQ(done.result.code, 1) << r.failed;
    EXPECT_FALSE(done.result.err) << r.failed;
    // Two spaces end the name, since a name can hold a single one: "host key    FAILED" gives
    // "host key".
    std::string name = r.failed.substr(0, r.failed.find("  "));
    EXPECT_EQ(lineOf(done.out, name), r.failed) << done.out;
    // The detail starts at character 20 of the shortened line, after 12 for the name and 8 for the
    // verdict. Its place in the full report leads to the line below, where the advice must stand
    // with its indent of 12.
    std::size_t at = done.out.find(r.failed.substr(20));
    ASSERT_NE(at, std::string::npos) << done.out;
    std::string next = done.out.substr(done.out.find('\n', at) + 1);
    EXPECT_TRUE(next.starts_with("            ") && next.find(r.advice) < next.find('\n')) << done.out;
    // The download step is the last one, so its line shows that the skipping reached the end and
    // that the reason names the step that failed.
    EXPECT_NE(done.out.find("download    skipped               not run after the failed " + name), std::string::npos)
        << done.out;
    // Never an approval, never a lease.
    EXPECT_TRUE(service->sentTo("claim").empty());
    EXPECT_TRUE(service->sentTo("lease").empty());
    EXPECT_EQ(done.err, "");
  }
}

TEST_F(doctoring, reportsInJsonAsOneObject) {
  console.environment["TARNWICK_TOKEN"] = "unit.agent.token";
  service->answer("status", online);
  // The account is compatible but has no lease, so the report holds passed, failed and skipped
  // steps together.
  service->answer("me", "{" + board + "}");
  finished done = run(true);
  EXPECT_EQ(done.result.code, 1);
  EXPECT_FALSE(done.result.err);
  // The times differ from run to run, so the object is checked in pieces: its start up to the
  // first time, the failed lease check, and its end.
  EXPECT_TRUE(done.out.starts_with(R"({"checks":[{"detail":"https://service.tarnwick.invalid, direct","ms":)")) << done.out;
  EXPECT_NE(done.out.find(R"({"advice":"take a lease with ./tarnwick new","detail":"the account holds no lease",)"),
            std::string::npos)
      << done.out;
  EXPECT_TRUE(done.out.ends_with(R"("ms":null,"name":"download","ok":false,"skipped":true}],"ok":false})" "\n"))
      << done.out;
  // One newline in all, at the end, so a reader can take the report as a single line.
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace tw::commands
