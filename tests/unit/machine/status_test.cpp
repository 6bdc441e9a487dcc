/*
 * Checks how a machine's status is printed, as one line of text or as a JSON object, and how the
 * release of a lease is sent and judged. The printing tests go through showFor, which parses the
 * account and lease, captures standard output around show and returns the outcome with the text.
 * The release tests use a fixture whose client talks to a fake service, so they can examine the
 * request, choose the answer and see the deadline without a network.
 */
#include "machine/status.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "platform/json_reader.h"

namespace tw {
namespace {

using testing::parsed;

struct shown {
  outcome result;
  std::string out;
};

// A lease of nullopt reaches show as a null pointer, which is a different case from an empty
// object "{}".
shown showFor(const std::string& command, bool json, const std::string& account,
              const std::optional<std::string>& lease, const std::string& machine, const std::string& state) {
  invocation inv;
  inv.command = command;
  inv.json = json;
  jsonObject accountState = parsed(account);
  // Declared outside the if because show receives a pointer to it, so it must live until the call
  // returns.
  std::optional<jsonObject> leaseObject;
  if (lease) leaseObject = parsed(*lease);
  ::testing::internal::CaptureStdout();
  outcome result = show(accountState, leaseObject ? &*leaseObject : nullptr, machine, state, inv);
  return {result, ::testing::internal::GetCapturedStdout()};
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
  // The command has no effect on the shape: all five keys appear in sorted order, with null for a
  // missing device, expiry or readings. Those three keep whatever JSON type they came with, while
  // id and state come from the arguments, so the account's "ignored" and the lease's "L" don't
  // show.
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

class releasing : public ::testing::Test {
 protected:
  releasing() : service(std::make_shared<testing::fakeService>()), c(testing::clientFor(service)) {}
  // Must stay ahead of c, whose initialiser uses it.
  std::shared_ptr<testing::fakeService> service;
  client c;
};

TEST_F(releasing, sendsTheLeaseIdAsReceived) {
  struct row {
    std::string lease, body;
  };
  // The id keeps its JSON type, so 5 isn't turned into "5", and a lease without an id is still
  // sent, as null.
  const row rows[] = {{R"({"id":"L1"})", R"({"lease":"L1"})"},
                      {R"({"id":5})", R"({"lease":5})"},
                      {R"({})", R"({"lease":null})"}};
  for (const auto& r : rows) {
    // The service is shared by all rows, so earlier requests are dropped for the count of one
    // below to hold.
    service->requests.clear();
    service->answer("release", "{}");
    ASSERT_TRUE(release(c, "tok", parsed(r.lease)).has_value());
    auto sent = service->sentTo("release");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, r.body);
  }
}

TEST_F(releasing, countsAnAlreadyEndedLeaseAsReleased) {
  struct row {
    int status;
    std::string answer;
    bool released;
  };
  // Both status and text decide: the two accepted rows are 409 and contain "current lease is
  // required". The same words with a 400, or a 409 with other words, remain failures.
  const row rows[] = {
      {409, R"({"error":"current lease is required"})", true},
      {409, R"({"error":"a current lease is required to stop"})", true},
      {409, R"({"error":"lease conflict"})", false},
      {409, R"({})", false},
      {400, R"({"error":"current lease is required"})", false},
      {500, R"({"error":"boom"})", false},
  };
  for (const auto& r : rows) {
    // A new service and client for the row keep earlier answers from being used again.
    service = std::make_shared<testing::fakeService>();
    c = testing::clientFor(service);
    service->answer("release", r.answer, r.status);
    auto released = release(c, "tok", parsed(R"({"id":"L1"})"));
    EXPECT_EQ(released.has_value(), r.released) << r.status << " " << r.answer;
  }
}

// The release runs on a fresh context of its own, so an interrupt cannot cut it
// short, and it is bounded by 12 s rather than a request's 30 s.
TEST_F(releasing, runsOnItsOwnTwelveSecondDeadline) {
  class deadlineAware : public testing::fakeService {
   public:
    // Notes the context's state at the moment of sending, then lets the fake service answer as
    // usual.
    result<platform::httpResponse> exchange(const context& ctx, const platform::httpRequest& request,
                                            std::size_t limit) override {
      seenDeadline = ctx.deadline();
      seenCancel = ctx.cancelCause().has_value();
      return fakeService::exchange(ctx, request, limit);
    }
    std::optional<context::clock::time_point> seenDeadline;
    // Starts as true so that the check below fails if the exchange never runs.
    bool seenCancel = true;
  };
  auto aware = std::make_shared<deadlineAware>();
  aware->answer("release", "{}");
  // Taken before the call, so a deadline of 12 s counted from inside release falls at or slightly
  // after before + 12 s. The bounds of 11 and 13 s allow for a slow run and still rule out 30 s.
  auto before = context::clock::now();
  ASSERT_TRUE(release(testing::clientFor(aware), "tok", parsed(R"({"id":"L1"})")).has_value());
  EXPECT_FALSE(aware->seenCancel);
  ASSERT_TRUE(aware->seenDeadline.has_value());
  EXPECT_LE(*aware->seenDeadline, before + std::chrono::seconds(13));
  EXPECT_GE(*aware->seenDeadline, before + std::chrono::seconds(11));
}

}  // namespace
}  // namespace tw
