/*
 * Drives commands::execute from a parsed invocation to its outcome, with a fake service that
 * replays queued answers and records requests. Most tests queue an account state as the first "me"
 * answer, add answers for lease, release or run, execute one command, and then compare the output,
 * the exit code and the bodies sent. What was not sent matters as much as what was: refusals are
 * checked to stop before a lease is taken or a run started. Tables that loop over rows replace the
 * service each time, so that neither answers nor recorded requests carry over.
 */
#include "commands/dispatch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/detail/command_words.h"
#include "support/clients.h"
#include "support/fake_service.h"
#include "support/console.h"

namespace tw::commands {

using core::context, core::outcome, core::processStatus;

namespace {

const std::string id = "tw_0123456789abcdef";
// A well-formed ID that differs from id, for cases where only the mismatch can cause the refusal.
const std::string otherId = "tw_fedcba9876543210";
// An account that passes the compatibility test of a normal build.
const std::string board = R"("protocol":3,"gpu":true,"reference":false)";

struct finished {
  outcome result;
  std::string out;
  // Empty when there is no error, so one comparison covers both successful and failing rows.
  std::string message() const { return result.err ? result.err->message : ""; }
};

class dispatching : public ::testing::Test {
 protected:
  dispatching() : service(std::make_shared<testing::fakeService>()) {
    // With a token in the environment no stored login is needed, and the tests get past the login
    // to the account state.
    console.environment["TARNWICK_TOKEN"] = "unit.agent.token";
  }

  // Takes members without the outer braces, so rows can append to board with a leading comma. The
  // answer is queued like any other: a test that follows a run queues its "me" answer after this
  // one.
  void account(const std::string& members) { service->answer("me", "{" + members + "}"); }

  finished execute(const std::string& command, bool json = false, std::vector<std::string> args = {},
                   std::string machine = "", std::string testPort = "") {
    cli::invocation inv;
    // A word that commandNamed does not know falls back to the script command, with no script path
    // set. needsACommandOrScript uses this with "file".
    inv.command = cli::detail::commandNamed(command).value_or(cli::command::script);
    inv.json = json;
    inv.args = std::move(args);
    inv.machine = std::move(machine);
    // The client is made on each call from the current service, so a test may replace the service
    // between calls. A non-empty testPort makes it a client of a test-port build.
    service::client c = testing::clientFor(service, std::move(testPort));
    // A copy, so each call writes to its own output while the environment comes from the fixture's
    // console.
    testing::testConsole run = console;
    outcome result = commands::execute(c, folder, context::background(), inv, run.io());
    return {result, run.out.text};
  }

  std::vector<std::string> bodiesSentTo(const std::string& endpoint) const {
    std::vector<std::string> bodies;
    // A request without a body shows up as "(none)" and still counts, so an expected empty list
    // means that nothing was sent at all.
    for (const auto& request : service->sentTo(endpoint)) bodies.push_back(request.body.value_or("(none)"));
    return bodies;
  }

  testing::testConsole console;
  std::shared_ptr<testing::fakeService> service;
  // A login folder that does not exist: the token comes from the environment.
  login::loginFolder folder{"/nonexistent/tarnwick-login"};
};

TEST_F(dispatching, refusesAnAccountThatNoCompatibleBoardServes) {
  struct row {
    std::string account;
    std::string testPort;
    bool passes;
  };
  // A normal build needs the number 3, gpu true and reference explicitly false. A missing or null
  // member fails, and so does a string such as "3" or "true". With a test port the reference
  // member must be true and the gpu member is not needed.
  const row rows[] = {
      {R"("protocol":3,"gpu":true,"reference":false)", "", true},
      {R"("protocol":3,"gpu":true)", "", false},
      {R"("protocol":3,"gpu":true,"reference":null)", "", false},
      {R"("protocol":3,"gpu":true,"reference":true)", "", false},
      {R"("protocol":"3","gpu":true,"reference":false)", "", false},
      {R"("protocol":2,"gpu":true,"reference":false)", "", false},
      {R"("gpu":true,"reference":false)", "", false},
      {R"("protocol":3,"gpu":false,"reference":false)", "", false},
      {R"("protocol":3,"gpu":"true","reference":false)", "", false},
      {R"("protocol":3,"reference":false)", "", false},
      // A test-port build talks to the reference service, which has no GPU.
      {R"("protocol":3,"gpu":false,"reference":true)", "8080", true},
      {R"("protocol":3,"reference":true)", "8080", true},
      {R"("protocol":3,"gpu":true,"reference":false)", "8080", false},
      {R"("protocol":3,"gpu":true)", "8080", false},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    account(r.account);
    // Lets the accepted rows run to their end. In the refused rows it stays unused, which the
    // check on "lease" below confirms.
    service->answer("lease", R"({"id":"L","machine":")" + id + R"("})");
    auto done = execute("new", false, {}, "", r.testPort);
    if (r.passes) {
      EXPECT_FALSE(done.result.err.has_value()) << r.account << " / " << r.testPort << ": " << done.message();
    } else {
      EXPECT_EQ(done.message(), "expected a GPU-enabled Jetson. Nothing was sent") << r.account << " / " << r.testPort;
      EXPECT_EQ(done.result.code, 1);
      EXPECT_TRUE(service->sentTo("lease").empty());
    }
  }
}

TEST_F(dispatching, refusesAMachineThatIsNotTheAccounts) {
  struct row {
    std::string command, account;
  };
  // The command line names id in each row. Another machine, an empty one and none at all give the
  // same message, and a lease or a run in the account does not change that: the machine is
  // compared before either is used.
  const row rows[] = {
      {"info", board + R"(,"machine":")" + otherId + R"(")"},
      {"info", board},
      {"stop", board + R"(,"machine":")" + otherId + R"(","lease":{"id":"L","machine":")" + otherId + R"("})"},
      {"resume", board + R"(,"machine":"")"},
      {"exec", board + R"(,"machine":")" + otherId + R"(")"},
      {"attach", board + R"(,"machine":")" + otherId + R"(","run":{"id":1})"},
      {"attach", board + R"(,"run":{"id":1})"},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    account(r.account);
    auto done = execute(r.command, false, {"true"}, id);
    EXPECT_EQ(done.message(), "machine not found for this account") << r.command << " " << r.account;
    EXPECT_EQ(done.result.code, 1);
    EXPECT_EQ(service->requests.size(), 1u) << "only the account state is asked";
  }
}

TEST_F(dispatching, showsTheAccountWithoutTakingALease) {
  // The lease here has no ID and would not pass the lease test. The command only shows its expiry,
  // so that does not matter.
  account(board + R"(,"machine":")" + id + R"(","device":"Orin","state":"running","lease":{"expires_at":"soon"})");
  auto done = execute("info", false, {}, id);
  EXPECT_EQ(done.out, id + "  Orin  running  until soon\n");
  EXPECT_EQ(done.result.code, 0);
  EXPECT_EQ(service->requests.size(), 1u);
}

TEST_F(dispatching, attachesToTheLatestRunWithoutTakingALease) {
  // Two "me" answers are needed: the first is the account state that names run r1 as running, the
  // second is the poll that finds it done and brings the output and exit code.
  account(board + R"(,"machine":")" + id + R"(","run":{"id":"r1","state":"running"})");
  service->answer("me", R"({"run":{"id":"r1","state":"done","output":"ok\n","exit_code":3}})");
  auto done = execute("attach", false, {}, id);
  EXPECT_FALSE(done.result.err.has_value()) << done.message();
  EXPECT_EQ(done.result.code, 3);
  EXPECT_EQ(done.out, "ok\n");
  EXPECT_TRUE(service->sentTo("lease").empty());
  EXPECT_TRUE(service->sentTo("run").empty());
}

TEST_F(dispatching, stopsTheMachine) {
  struct row {
    std::string account;
    std::vector<std::string> releaseBodies;
    std::string out, message;
  };
  // A release is sent only when the account has a machine and its lease is an object. A lease that
  // is the string "L" is passed over and the machine is still reported as stopped. A missing or
  // empty machine is an error even when a lease is present.
  const row rows[] = {
      {board, {}, "", "no machine to stop"},
      {board + R"(,"machine":"","lease":{"id":"L"})", {}, "", "no machine to stop"},
      {board + R"(,"machine":")" + id + R"(")", {}, "Stopped " + id + "\n", ""},
      {board + R"(,"machine":")" + id + R"(","lease":"L")", {}, "Stopped " + id + "\n", ""},
      {board + R"(,"machine":")" + id + R"(","lease":{"id":"L1"})", {R"({"lease":"L1"})"}, "Stopped " + id + "\n", ""},
      // The account's lease goes to the release as received, without the lease test.
      {board + R"(,"machine":")" + id + R"(","lease":{"machine":"X"})", {R"({"lease":null})"}, "Stopped " + id + "\n",
       ""},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    account(r.account);
    service->answer("release", "{}");
    auto done = execute("stop");
    EXPECT_EQ(done.message(), r.message) << r.account;
    EXPECT_EQ(done.result.code, r.message.empty() ? 0 : 1);
    EXPECT_EQ(done.out, r.out) << r.account;
    EXPECT_EQ(bodiesSentTo("release"), r.releaseBodies) << r.account;
  }
}

TEST_F(dispatching, reportsAFailedReleaseAndPrintsNoStop) {
  account(board + R"(,"machine":")" + id + R"(","lease":{"id":"L1"})");
  // The stop line has to wait for the release to succeed. With a 409 the service's own text
  // becomes the error and nothing is printed, so a caller never reads "Stopped" for a lease that
  // is still held.
  service->answer("release", R"({"error":"no such lease"})", 409);
  auto done = execute("stop");
  EXPECT_EQ(done.message(), "no such lease");
  EXPECT_EQ(done.result.code, 1);
  EXPECT_EQ(done.out, "");
}

TEST_F(dispatching, writesTheStoppedStatusInJson) {
  account(board + R"(,"machine":")" + id + R"(","device":"d","lease":{"id":"L1","expires_at":"soon"})");
  service->answer("release", "{}");
  auto done = execute("stop", true);
  // The state and expiry are those after the stop: expires_at is null although the account's lease
  // said "soon", while the device is kept from the account state.
  EXPECT_EQ(done.out, R"({"device":"d","expires_at":null,"id":")" + id + R"(","readings":null,"state":"stopped"})" "\n");
}

TEST_F(dispatching, resumesOnlyASavedMachine) {
  // An empty machine counts as none saved. Unlike "new", which asks for a lease with an empty
  // machine, "resume" stops here without a request.
  account(board + R"(,"machine":"")");
  auto done = execute("resume");
  EXPECT_EQ(done.message(), "no saved machine. Start one with ./tarnwick new");
  EXPECT_TRUE(service->sentTo("lease").empty());
}

TEST_F(dispatching, takesALeaseForTheAccountsMachine) {
  struct row {
    std::string account;
    std::vector<std::string> leaseBodies;
  };
  // The request names the account's machine, or an empty string when it has none. A null lease
  // counts as no lease. In the last row the account already holds a valid lease on its machine, so
  // it is reused and nothing is sent.
  const row rows[] = {
      {board, {R"({"machine":""})"}},
      {board + R"(,"machine":"")", {R"({"machine":""})"}},
      {board + R"(,"machine":")" + id + R"(")", {R"({"machine":")" + id + R"("})"}},
      {board + R"(,"machine":")" + id + R"(","lease":null)", {R"({"machine":")" + id + R"("})"}},
      {board + R"(,"machine":")" + id + R"(","lease":{"id":"held","machine":")" + id + R"("})", {}},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    account(r.account);
    service->answer("lease", R"({"id":"L2","machine":")" + id + R"(","expires_at":"later"})");
    auto done = execute("new");
    EXPECT_FALSE(done.result.err.has_value()) << r.account << ": " << done.message();
    EXPECT_EQ(done.out, id + "\n");
    EXPECT_EQ(bodiesSentTo("lease"), r.leaseBodies) << r.account;
  }
}

TEST_F(dispatching, printsTheMachineOfTheNewLease) {
  account(board);
  // The account names no machine, so whichever one the lease brings is accepted and printed. Where
  // the account does name one, a different machine in the lease is refused, as the last row of
  // refusesALeaseItCannotUse shows.
  service->answer("lease", R"({"id":"L2","machine":")" + otherId + R"(","expires_at":"later"})");
  auto done = execute("new", true);
  EXPECT_EQ(done.out, R"({"device":null,"expires_at":"later","id":")" + otherId + R"(","readings":null,"state":"running"})" "\n");
}

TEST_F(dispatching, refusesALeaseItCannotUse) {
  // The machine must match the ID form exactly: capitals and a trailing newline are refused. The
  // lease ID must be a non-empty string, so 7 is refused too. The last lease is well formed but
  // belongs to another machine than the account's.
  const std::string leases[] = {
      R"({"id":"L","machine":"TW_0123456789ABCDEF"})",
      R"({"id":"L","machine":"tw_0123456789abcdef\n"})",
      R"({"id":"","machine":"tw_0123456789abcdef"})",
      R"({"id":7,"machine":"tw_0123456789abcdef"})",
      R"({"machine":"tw_0123456789abcdef"})",
      R"({"id":"L"})",
      R"({"id":"L","machine":")" + otherId + R"("})",
  };
  for (const auto& lease : leases) {
    for (const char* command : {"new", "exec"}) {
      service = std::make_shared<testing::fakeService>();
      account(board + R"(,"machine":")" + id + R"(")");
      service->answer("lease", lease);
      // Queued so that an exec which wrongly accepted the lease would get as far as a run, which
      // the check on "run" below would then catch.
      service->answer("run", R"({"id":1})");
      auto done = execute(command, true, {"true"});
      EXPECT_EQ(done.message(), "unexpected machine response") << command << " " << lease;
      EXPECT_EQ(done.out, "");
      EXPECT_TRUE(service->sentTo("run").empty());
    }
  }
  // The same test holds for a lease that the account state carries.
  service = std::make_shared<testing::fakeService>();
  // The lease has the right machine but an empty ID. It is refused instead of being replaced by a
  // new one, so no lease request may follow.
  account(board + R"(,"machine":")" + id + R"(","lease":{"id":"","machine":")" + id + R"("})");
  EXPECT_EQ(execute("new").message(), "unexpected machine response");
  EXPECT_TRUE(service->sentTo("lease").empty());
}

TEST_F(dispatching, runsACommandLineAsARemoteRunInJson) {
  // The lease is already held, so exec goes straight to the run request and needs no lease answer.
  account(board + R"(,"device":"Orin","machine":")" + id + R"(","lease":{"id":"L1","machine":")" + id +
          R"(","expires_at":"soon"})");
  service->answer("run", R"({"id":"r9"})");
  service->answer("me", R"({"run":{"id":"r9","state":"done","output":"hi\n","exit_code":3}})");
  auto done = execute("exec", true, {"echo", "hi"});
  EXPECT_FALSE(done.result.err.has_value()) << done.message();
  EXPECT_EQ(done.result.code, 3);
  // Each argument is put in single quotes before the words are joined for bash, so the remote
  // shell takes them as the literal words that were given.
  EXPECT_EQ(bodiesSentTo("run"), std::vector<std::string>{R"({"args":["/bin/bash","-c","'echo' 'hi'"],"lease":"L1"})"});
  // The result joins two sources: id, state, output and exit_code come from the run, while device,
  // machine, expires_at and reference come from the account state.
  EXPECT_EQ(done.out, R"({"device":"Orin","exit_code":3,"expires_at":"soon","id":"r9","machine":")" + id +
                          R"(","output":"hi\n","reference":false,"state":"done"})" "\n");
}

TEST_F(dispatching, writesANullExpiryWhenTheLeaseHasNone) {
  account(board + R"(,"machine":")" + id + R"(","lease":{"id":"L1","machine":")" + id + R"("})");
  service->answer("run", R"({"id":1})");
  service->answer("me", R"({"run":{"id":1,"state":"done","exit_code":0}})");
  auto done = execute("exec", true, {"true"});
  // Absent values are treated in two ways: device and expires_at are written as null, whereas
  // output is left out because the run had none.
  EXPECT_EQ(done.out, R"({"device":null,"exit_code":0,"expires_at":null,"id":1,"machine":")" + id +
                          R"(","reference":false,"state":"done"})" "\n");
}

TEST_F(dispatching, exitsWithTheRunsExitCodeTruncatedTowardZero) {
  struct row {
    std::string exitCode;
    int status;
  };
  // The fraction is dropped, so 2.9 gives 2 and -0.5 gives 0, which is success. A value outside
  // the 32-bit int range, such as 2147483648 or 1e300, becomes 255. Several rows are multiples of
  // 256, whose low byte is 0: 256, -256, 512 and 2147483392.
  const row rows[] = {{"0", 0},         {"3", 3},         {"2.9", 2},         {"-1.5", -1},
                      {"-0.5", 0},      {"255", 255},     {"2147483647", 2147483647},
                      {"2147483648", 255}, {"-2147483649", 255}, {"1e300", 255}, {"-1e300", 255},
                      {"256", 256},     {"-256", -256},   {"512.7", 512},     {"2147483392", 2147483392}};
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    account(board + R"(,"machine":")" + id + R"(","lease":{"id":"L1","machine":")" + id + R"("})");
    service->answer("run", R"({"id":1})");
    service->answer("me", R"({"run":{"id":1,"state":"done","exit_code":)" + r.exitCode + "}}");
    auto done = execute("exec", true, {"true"});
    EXPECT_FALSE(done.result.err.has_value()) << r.exitCode << ": " << done.message();
    EXPECT_EQ(done.result.code, r.status) << r.exitCode;
    // Only the low byte reaches the parent process: it is 0 for success alone.
    EXPECT_EQ(processStatus(done.result.code) == 0, r.status == 0) << r.exitCode;
  }
}

TEST_F(dispatching, needsACommandOrScript) {
  // The account is compatible and holds a valid lease, so the missing command is the only reason
  // left to refuse.
  account(board + R"(,"machine":")" + id + R"(","lease":{"id":"L1","machine":")" + id + R"("})");
  auto done = execute("file");
  EXPECT_EQ(done.message(), "specify a command or script");
  EXPECT_EQ(done.result.code, 1);
}

TEST_F(dispatching, checksLocalFilesBeforeAnyRequest) {
  // An account answer is ready, so a command that went to the service first would leave a recorded
  // request and fail the check below.
  account(board);
  cli::invocation script;
  script.command = cli::command::script;
  script.script = "/nonexistent/tarnwick/test.py";
  cli::invocation copy;
  copy.command = cli::command::copy;
  copy.args = {"/nonexistent/tarnwick/local.txt", ":remote.txt"};
  // The remote path is given without the colon that marks it in the arguments. The copy is set up
  // by hand here because the invocation does not come from the parser.
  copy.copy = cli::copyPaths{copy.args[0], "remote.txt", cli::copyDirection::upload};
  for (const auto& inv : {script, copy}) {
    outcome result = commands::execute(testing::clientFor(service), folder, context::background(), inv, console.io());
    // The number of arguments tells the cases apart in a failure message: 0 is the script, 2 is
    // the copy.
    ASSERT_TRUE(result.err.has_value()) << inv.args.size();
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(service->requests.empty()) << result.err->message;
  }
}

TEST_F(dispatching, passesTheSessionsFailureOn) {
  // The error comes with the first "me" request, before there is any account state. The service's
  // text reaches the user unchanged and the exit code is 1.
  service->answer("me", R"({"error":"token expired"})", 401);
  auto done = execute("info");
  EXPECT_EQ(done.message(), "token expired");
  EXPECT_EQ(done.result.code, 1);
}

}  // namespace
}  // namespace tw::commands
