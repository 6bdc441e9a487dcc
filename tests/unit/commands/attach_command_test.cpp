/*
 * Runs attachToRun against a fake service and a captured console, with an account state that each
 * test writes as JSON. The state decides which run is followed, the service's queued "me" answers
 * supply that run's progress, and the outcome carries the exit code or the error. The tests cover
 * an account with no usable run, a run that has already ended, a run replaced by another while it
 * is followed, and the JSON result.
 */
#include "commands/attach_command.h"

#include <string>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/console.h"
#include "support/fake_service.h"

namespace tw::commands {

using core::context, core::jsonObject;

namespace {

using testing::parsed;

const std::string id = "tw_0123456789abcdef";

class attaching : public ::testing::Test {
 protected:
  // The client is built from the service, so service has to stay declared above c: members are
  // initialized in declaration order.
  attaching() : service(std::make_shared<testing::fakeService>()), c(testing::clientFor(service)) {}

  core::outcome attach(const std::string& accountState, bool json = false) {
    // The session state is given ready-made instead of being fetched, so the requests the service
    // records are those attachToRun makes itself. It is passed by address and lives only until
    // this call returns.
    login::sessionState current{{c, "tok"}, parsed(accountState)};
    inv.command = cli::command::attach;
    inv.json = json;
    platform::console io = console.io();
    return attachToRun(context::background(), {inv, io, c, folder, local, &current});
  }

  std::shared_ptr<testing::fakeService> service;
  service::client c;
  login::loginFolder folder{"/nonexistent/tarnwick-login"};
  localInputs local;
  cli::invocation inv;
  testing::testConsole console;
};

TEST_F(attaching, refusesAnAccountWithoutARun) {
  // A missing run, a null one and one that is a string instead of an object all count as no run.
  for (const char* state : {"{}", R"({"run":null})", R"({"run":"run-1"})"}) {
    auto done = attach(state);
    EXPECT_EQ(done.code, 1) << state;
    ASSERT_TRUE(done.err.has_value()) << state;
    EXPECT_EQ(done.err->message, "this account has no run. Start one with ./tarnwick start FILE");
  }
  // The refusal comes from the given state alone, without asking the service.
  EXPECT_TRUE(service->requests.empty());
}

TEST_F(attaching, printsAnEndedRunAtOnceAndExitsWithItsCode) {
  // The account state says the run is done but has neither output nor exit code, so one "me"
  // request is still needed to fetch them. The exit line goes to the error stream, which leaves
  // exactly the run's output on the other.
  service->answer("me", R"({"run":{"id":"r1","state":"done","output":"all\nof it","exit_code":4}})");
  auto done = attach(R"({"run":{"id":"r1","state":"done"}})");
  EXPECT_FALSE(done.err.has_value()) << done.err->message;
  EXPECT_EQ(done.code, 4);
  EXPECT_EQ(console.out.text, "all\nof it");
  EXPECT_EQ(console.err.text, "\n\nExit 4\n");
  EXPECT_EQ(service->sentTo("me").size(), 1u);
}

TEST_F(attaching, followsTheRunThatTheAccountStateNames) {
  // Answers are used in order. The first still names r1 and its output "so" is printed; the second
  // names r2, so following stops with an error instead of printing another run's output.
  service->answer("me", R"({"run":{"id":"r1","state":"running","output":"so"}})");
  service->answer("me", R"({"run":{"id":"r2","state":"running","output":""}})");
  auto done = attach(R"({"run":{"id":"r1","state":"running","output":""}})");
  ASSERT_TRUE(done.err.has_value());
  EXPECT_EQ(done.err->message, "this run is no longer the most recent result");
  EXPECT_EQ(console.out.text, "so");
}

TEST_F(attaching, writesTheRunResultWithTheAccountsMachineAndLease) {
  struct row {
    std::string account, machine, expiry;
  };
  // The machine and expiry come from the account state, as the "me" answer below holds neither.
  // Without a lease the expiry is null, and without a machine the name is an empty string.
  const row rows[] = {
      {R"("machine":")" + id + R"(","lease":{"id":"L1","machine":")" + id + R"(","expires_at":"soon"})", id,
       R"("soon")"},
      {R"("machine":")" + id + R"(")", id, "null"},
      {R"("device":"Orin")", "", "null"},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    // The client has to be rebuilt with the service, or it would go on using the previous row's
    // one.
    c = testing::clientFor(service);
    service->answer("me", R"({"run":{"id":1,"state":"done","output":"hi\n","exit_code":2.5}})");
    // The console belongs to the fixture and keeps its text between rows; left in place, it would
    // be parsed together with the next result.
    console.out.text.clear();
    auto done = attach("{" + r.account + R"(,"reference":false,"run":{"id":1}})", true);
    // The exit code 2.5 is cut to 2.
    EXPECT_EQ(done.code, 2) << r.account;
    auto result = parsed(console.out.text);
    EXPECT_EQ(core::writeJson(*result.find("machine")), '"' + r.machine + '"') << r.account;
    EXPECT_EQ(core::writeJson(*result.find("expires_at")), r.expiry) << r.account;
    EXPECT_EQ(core::writeJson(*result.find("output")), R"("hi\n")");
    EXPECT_EQ(core::writeJson(*result.find("reference")), "false");
    EXPECT_EQ(console.err.text, "");
  }
}

}  // namespace
}  // namespace tw::commands
