/*
 * Has a fake service refuse the lease request and checks what takeOrShareLease makes of the
 * refusal. After a 409 it looks at the account state, and a lease held there by then is used as
 * its own. If none is held, or the refusal has another status, the first error is what the caller
 * gets.
 */
#include "commands/lease.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/fake_service.h"

namespace tw::commands {

using core::context, core::error, core::jsonValue;
namespace {

const std::string held = R"({"lease":{"id":"lease-other","machine":"tw_0123456789abcdef","expires_at":"soon"}})";

struct raceCase {
  const char* name;
  int leaseStatus;
  std::string accountAfter;  // the account state the second look gets
  std::string wantedId;      // "" when the refusal stands
};

class leaseRace : public ::testing::TestWithParam<raceCase> {};

TEST_P(leaseRace, aTunnelUsesTheLeaseThatAnotherClientTook) {
  const auto& row = GetParam();
  auto service = std::make_shared<testing::fakeService>();
  // The refusal's text matters: it has to come back unchanged when no lease can be shared, even
  // after the second look has succeeded.
  service->answer("lease", R"({"error":"the machine is in use"})", row.leaseStatus);
  service->answer("me", row.accountAfter);
  service::client c = testing::clientFor(service);
  auto got = takeOrShareLease(service::authorizedSession{c, "unit.agent.token"}, context::background(), "");
  if (row.wantedId.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the machine is in use");
  } else {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->id, jsonValue(row.wantedId));
  }
  // Only a 409 leads to a second look. The 403 row scripts an account that does hold a lease, so
  // this count shows it is never asked for.
  EXPECT_EQ(service->sentTo("me").size(), row.leaseStatus == 409 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(all, leaseRace,
                         ::testing::Values(raceCase{"conflictWithALeaseNowHeld", 409, held, "lease-other"},
                                           raceCase{"conflictWithNoLeaseHeld", 409, "{}", ""},
                                           raceCase{"otherRefusalStands", 403, held, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::commands
