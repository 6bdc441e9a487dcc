/*
 * Checks how a lease is found in the account state, accepted and released. Accepting and finding
 * work on parsed JSON alone, while releasing goes through a client to a fake service that records
 * each request. A release test scripts the "release" answer first, then calls endLease, then looks
 * at the outcome or at what was sent.
 */
#include "commands/lease.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/fake_service.h"

namespace tw::commands {

using core::context, core::jsonArray, core::jsonValue, core::result;

namespace {

using testing::parsed;

const std::string id = "tw_0123456789abcdef";

TEST(acceptLease, wantsAMachineIdOfTheAccountAndANonEmptyId) {
  struct row {
    std::string lease, accountMachine;
    bool accepted;
  };
  // The account's machine narrows the choice only when it is not empty: "" takes any well-formed
  // machine id, while tw_fedcba9876543210 refuses a lease on tw_0123456789abcdef. Upper-case
  // letters make a machine id malformed, and a lease id must be a non-empty string, so "" and 7
  // both fail.
  const row rows[] = {
      {R"({"id":"L1","machine":")" + id + R"("})", "", true},
      {R"({"id":"L1","machine":")" + id + R"("})", id, true},
      {R"({"id":"L1","machine":")" + id + R"("})", "tw_fedcba9876543210", false},
      {R"({"id":"L1","machine":"TW_0123456789ABCDEF"})", "", false},
      {R"({"id":"","machine":")" + id + R"("})", "", false},
      {R"({"id":7,"machine":")" + id + R"("})", "", false},
      {R"({"machine":")" + id + R"("})", "", false},
      {R"({"id":"L1"})", "", false},
  };
  for (const auto& r : rows) {
    auto accepted = acceptLease(leaseRecord::from(parsed(r.lease)), r.accountMachine);
    EXPECT_EQ(accepted.has_value(), r.accepted) << r.lease << " for " << r.accountMachine;
    if (!accepted) {
      EXPECT_EQ(accepted.error().message, "unexpected machine response");
    }
  }
  // The end is not checked on acceptance. An array is kept just as it came, so whoever reads
  // expiresAt must cope with any JSON type.
  auto held = acceptLease(leaseRecord::from(parsed(R"({"id":"L1","machine":")" + id + R"(","expires_at":[1]})")), "");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->id, "L1");
  EXPECT_EQ(held->machine, id);
  EXPECT_EQ(held->expiresAt, jsonValue(jsonArray{1}));
}

TEST(currentLease, isTheAccountsLeaseWhenItIsAnObject) {
  // An empty object is enough here, as the fields are judged later by acceptLease. A string or
  // null is no lease at all.
  EXPECT_TRUE(currentLease(parsed(R"({"lease":{}})")));
  EXPECT_FALSE(currentLease(parsed(R"({"lease":"L1"})")));
  EXPECT_FALSE(currentLease(parsed(R"({"lease":null})")));
  EXPECT_FALSE(currentLease(parsed(R"({})")));
}

class releasing : public ::testing::Test {
 protected:
  releasing() : service(std::make_shared<testing::fakeService>()), c(testing::clientFor(service)) {}
  std::shared_ptr<testing::fakeService> service;
  service::client c;
};

TEST_F(releasing, sendsTheLeaseIdAsReceived) {
  struct row {
    std::string lease, body;
  };
  // The id keeps its JSON type on the way back: 5 stays a number and a missing id becomes null.
  // Releasing therefore does not demand the non-empty string that acceptLease does.
  const row rows[] = {{R"({"id":"L1"})", R"({"lease":"L1"})"},
                      {R"({"id":5})", R"({"lease":5})"},
                      {R"({})", R"({"lease":null})"}};
  for (const auto& r : rows) {
    // The rows share one service, so the earlier request must go, or the count of one below would
    // fail from the second row on.
    service->requests.clear();
    service->answer("release", "{}");
    ASSERT_TRUE(endLease({c, "tok"}, leaseRecord::from(parsed(r.lease))).has_value());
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
  // Status and text must both match. A 409 whose message contains "current lease is required"
  // means there is nothing left to release, but the same words under a 400, or a 409 with other
  // words or none, remain errors.
  const row rows[] = {
      {409, R"({"error":"current lease is required"})", true},
      {409, R"({"error":"a current lease is required to stop"})", true},
      {409, R"({"error":"lease conflict"})", false},
      {409, R"({})", false},
      {400, R"({"error":"current lease is required"})", false},
      {500, R"({"error":"boom"})", false},
  };
  for (const auto& r : rows) {
    service = std::make_shared<testing::fakeService>();
    // The client was made for the former service, so it has to be made again with the new one.
    c = testing::clientFor(service);
    service->answer("release", r.answer, r.status);
    auto released = endLease({c, "tok"}, leaseRecord::from(parsed(R"({"id":"L1"})")));
    EXPECT_EQ(released.has_value(), r.released) << r.status << " " << r.answer;
  }
}

// The release runs on a fresh context of its own, so an interrupt cannot cut it
// short, and it is bounded by 12 s rather than a request's 30 s.
TEST_F(releasing, runsOnItsOwnTwelveSecondDeadline) {
  class deadlineAware : public testing::fakeService {
   public:
    result<platform::httpResponse> exchange(const context& ctx, const platform::httpRequest& request,
                                            std::size_t limit) override {
      seenDeadline = ctx.deadline();
      seenCancel = ctx.cancelCause().has_value();
      return fakeService::exchange(ctx, request, limit);
    }
    std::optional<context::clock::time_point> seenDeadline;
    // Starts as true so that the check for no cancellation fails if exchange is never reached.
    bool seenCancel = true;
  };
  auto aware = std::make_shared<deadlineAware>();
  aware->answer("release", "{}");
  auto before = context::clock::now();
  ASSERT_TRUE(endLease({testing::clientFor(aware), "tok"}, leaseRecord::from(parsed(R"({"id":"L1"})"))).has_value());
  EXPECT_FALSE(aware->seenCancel);
  ASSERT_TRUE(aware->seenDeadline.has_value());
  // The clock is read before the call, so a 12 s deadline falls at or slightly after before + 12
  // s. A second on either side allows for a slow run and still rules out 30 s.
  EXPECT_LE(*aware->seenDeadline, before + std::chrono::seconds(13));
  EXPECT_GE(*aware->seenDeadline, before + std::chrono::seconds(11));
}

}  // namespace
}  // namespace tw::commands
