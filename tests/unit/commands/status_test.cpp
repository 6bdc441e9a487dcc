/*
 * Checks what show writes about a machine, as a line of text or as a JSON object, and the outcome
 * it returns. The tables give account and lease as JSON text; showFor parses them, picks the kind
 * of line for the command and returns the outcome with the captured output. The last test calls
 * show directly, because it needs an output that fails.
 */
#include "commands/status.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/fake_service.h"
#include "platform/json/json_reader.h"
#include "support/console.h"

namespace tw::commands {

using core::jsonObject, core::jsonValue, core::outcome;

namespace {

using testing::parsed;

// Holds the text by value, because the console that gathered it is gone once showFor returns.
struct shown {
  outcome result;
  std::string out;
};

shown showFor(const std::string& command, bool json, const std::string& account,
              const std::optional<std::string>& lease, const std::string& machine, const std::string& state) {
  // Commands that share a kind of line differ in name only: "info" and "list" both fall through to
  // the machine's state.
  statusLine line = command == "new" || command == "resume" ? statusLine::machineId
                    : command == "stop"                      ? statusLine::stopped
                                                             : statusLine::machineState;
  jsonObject accountState = parsed(account);
  // No lease and a lease without expires_at both end as null, so show cannot tell them apart.
  jsonValue expiresAt = lease ? parsed(*lease).valueOrNull("expires_at") : nullptr;
  testing::testConsole console;
  outcome result = show(accountState, {machine, state, expiresAt}, {line, json}, console.io());
  return {result, console.out.text};
}

const std::string id = "tw_0123456789abcdef";

TEST(show, writesOneLineByCommand) {
  struct row {
    std::string command, account;
    std::optional<std::string> lease;
    std::string machine, state, line;
  };
  const row rows[] = {
      {"info", R"({"device":"Orin Nano"})", R"({"expires_at":"2030-01-01T10:00:00Z"})", id, "running",
       id + "  Orin Nano  running  until 2030-01-01T10:00:00Z"},
      {"list", R"({"device":"Orin Nano"})", R"({"expires_at":"soon"})", id, "running",
       id + "  Orin Nano  running  until soon"},
      {"info", R"({})", std::nullopt, id, "running", id + "    running"},
      {"info", R"({"device":7})", R"({"expires_at":""})", id, "idle", id + "    idle"},
      {"info", R"({"device":"d"})", R"({"expires_at":null})", id, "", id + "  d  "},
      {"info", R"({"device":"d"})", R"({"expires_at":12})", id, "s", id + "  d  s"},
      {"info", R"({"device":"d"})", R"({})", id, "s", id + "  d  s"},
      {"info", R"({"busy":true})", std::nullopt, "", "", "Jetson Orin Nano   in use"},
      {"list", R"({"busy":"true"})", std::nullopt, "", "", "No machine yet. Run ./tarnwick ssh to start."},
      {"list", R"({"busy":false})", std::nullopt, "", "", "No machine yet. Run ./tarnwick ssh to start."},
      {"new", R"({"device":"d"})", R"({"expires_at":"soon"})", id, "running", id},
      {"resume", R"({})", std::nullopt, id, "running", id},
      {"stop", R"({"device":"d"})", std::nullopt, id, "stopped", "Stopped " + id},
      // Control characters from the service are shown, not sent to the terminal.
      {"info", R"({"device":"a\u001b]0;t\u0007b"})", R"({"expires_at":"\r1"})", id, "x\xc2\x9b",
       id + "  a\\u001b]0;t\\u0007b  x\\u009b  until \\u000d1"},
      {"stop", R"({})", std::nullopt, "tw_\x1b[2J", "stopped", "Stopped tw_\\u001b[2J"},
  };
  for (const auto& r : rows) {
    auto [result, out] = showFor(r.command, false, r.account, r.lease, r.machine, r.state);
    EXPECT_EQ(out, r.line + "\n") << r.command << " " << r.account;
    EXPECT_EQ(result.code, 0);
    EXPECT_FALSE(result.err.has_value());
  }
}

TEST(show, writesTheMachineStatusInJsonMode) {
  struct row {
    std::string command, account;
    std::optional<std::string> lease;
    std::string machine, state, object;
  };
  const row rows[] = {
      {"list", R"({"busy":true})", std::nullopt, "", "",
       R"({"device":null,"expires_at":null,"id":"","readings":null,"state":""})"},
      {"info", R"({"device":{"name":"Orin"},"readings":[1,"two"],"state":"ignored"})",
       R"({"expires_at":1700000000,"id":"L"})", id, "running",
       R"({"device":{"name":"Orin"},"expires_at":1700000000,"id":")" + id +
           R"(","readings":[1,"two"],"state":"running"})"},
      {"stop", R"({"device":"d","readings":{"mw":5}})", std::nullopt, id, "stopped",
       R"({"device":"d","expires_at":null,"id":")" + id + R"(","readings":{"mw":5},"state":"stopped"})"},
      {"new", R"({"device":"<d>"})", R"({"expires_at":"2030"})", id, "running",
       R"({"device":"\u003cd\u003e","expires_at":"2030","id":")" + id + R"(","readings":null,"state":"running"})"},
  };
  for (const auto& r : rows) {
    auto [result, out] = showFor(r.command, true, r.account, r.lease, r.machine, r.state);
    EXPECT_EQ(out, r.object + "\n") << r.command;
    EXPECT_EQ(result.code, 0);
  }
}

TEST(show, reportsAFailedWriteOnlyInJsonMode) {
  testing::testConsole console;
  // Every write to this sink is expected to fail as a broken pipe, and it is used in place of the
  // console's standard output.
  testing::failingSink closed;
  machineView view{id, "running", nullptr};
  // A failed write in JSON mode must reach the exit code, so that a program reading the object can
  // tell that it did not arrive. The same failure in text mode leaves code 0 and no error.
  auto json = show(jsonObject{}, view, {statusLine::machineState, true}, console.io(closed));
  EXPECT_EQ(json.code, 1);
  ASSERT_TRUE(json.err);
  EXPECT_EQ(json.err->message, "write standard output: broken pipe");
  auto text = show(jsonObject{}, view, {statusLine::machineState, false}, console.io(closed));
  EXPECT_EQ(text.code, 0);
  EXPECT_FALSE(text.err);
}

}  // namespace
}  // namespace tw::commands
