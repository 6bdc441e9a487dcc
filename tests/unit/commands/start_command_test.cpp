/*
 * Runs startRun against a fake service and a test console, and checks the request sent, the lines
 * written and the outcome. The fixture's start() puts together the session, script, lease and
 * console from its members. A test therefore scripts the "run" answer, changes members if it needs
 * to, and only then calls start().
 */
#include "commands/start_command.h"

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

class starting : public ::testing::Test {
 protected:
  starting() : service(std::make_shared<testing::fakeService>()), c(testing::clientFor(service)) {}

  core::outcome start(const std::string& accountState, bool json = false, bool onTerminal = false) {
    login::sessionState current{{c, "tok"}, parsed(accountState)};
    inv.command = cli::command::start;
    inv.json = json;
    inv.args = {"--epochs", "3"};
    localInputs local;
    // The script is optional and absent at first, so emplace has to create it before a field can
    // be set.
    local.script.emplace();
    local.script->set("name", "train.py");
    // Built on each call from the fixture's lease, so a change to held between two calls shows in
    // the second.
    heldLease lease{held, {{c, "tok"}, "L1", "", onTerminal && !json}};
    platform::console io{console.out, console.err, console.lookup(), onTerminal, console.input};
    return startRun(context::background(), {inv, io, c, folder, local, &current, &lease});
  }

  std::shared_ptr<testing::fakeService> service;
  service::client c;
  login::loginFolder folder{"/nonexistent/tarnwick-login"};
  lease held{"L1", id, "2030-01-01T00:00:00Z"};
  cli::invocation inv;
  testing::testConsole console;
};

TEST_F(starting, sendsTheRunAndSaysWhichItIsWithoutPolling) {
  service->answer("run", R"({"id":"run-3"})");
  auto done = start("{}");
  EXPECT_EQ(done.code, 0);
  EXPECT_FALSE(done.err.has_value());
  EXPECT_EQ(console.out.text, "Started run run-3 on " + id + ". Follow it with ./tarnwick attach\n");
  EXPECT_EQ(console.err.text, "");
  // The body draws on three sources: args from the command line, lease from the held lease and
  // name from the script.
  EXPECT_EQ(service->sentTo("run").at(0).body, R"({"args":["--epochs","3"],"lease":"L1","name":"train.py"})");
  EXPECT_TRUE(service->sentTo("me").empty());
}

TEST_F(starting, inJsonModeWritesTheIdTheMachineAndTheLeasesEnd) {
  // A numeric id is written back as a number, not turned into a string.
  service->answer("run", R"({"id":7})");
  auto done = start("{}", true);
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(console.out.text, R"({"expires_at":"2030-01-01T00:00:00Z","id":7,"machine":")" + id + R"("})" "\n");
  held.expiresAt = nullptr;
  // The console gathers text over calls, so the first object must go before the second is
  // compared.
  console.out.text.clear();
  start("{}", true);
  EXPECT_EQ(console.out.text, R"({"expires_at":null,"id":7,"machine":")" + id + R"("})" "\n");
}

TEST_F(starting, namesTheRunItReplacesOnATerminalOnly) {
  struct row {
    std::string account;
    bool json, onTerminal;
    std::string told;
  };
  const std::string going = R"({"run":{"id":"run-2","state":"running","output":"x"}})";
  // A notice needs a run that is queued or running, a terminal, and no JSON mode; the rows take
  // these away in turn. An id that is not a string is shown as its JSON text, so [1] appears as
  // "run [1]".
  const row rows[] = {
      {going, false, true, "The new run replaces run run-2, which is still going.\n"},
      {R"({"run":{"id":[1],"state":"queued"}})", false, true, "The new run replaces run [1], which is still going.\n"},
      {going, false, false, ""},
      {going, true, true, ""},
      {R"({"run":{"id":"run-2","state":"done","exit_code":0}})", false, true, ""},
      {"{}", false, true, ""},
  };
  for (const auto& r : rows) {
    service->answer("run", R"({"id":"run-3"})");
    console.err.text.clear();
    auto done = start(r.account, r.json, r.onTerminal);
    EXPECT_EQ(done.code, 0) << r.account;
    EXPECT_EQ(console.err.text, r.told) << r.account;
  }
}

TEST_F(starting, passesARefusedRunOn) {
  // endLease counts this same answer as success, but a run cannot start without a lease, so here
  // it stays an error with the service's words.
  service->answer("run", R"({"error":"current lease is required"})", 409);
  auto done = start("{}");
  EXPECT_EQ(done.code, 1);
  ASSERT_TRUE(done.err.has_value());
  EXPECT_EQ(done.err->message, "current lease is required");
  EXPECT_EQ(console.out.text, "");
}

}  // namespace
}  // namespace tw::commands
