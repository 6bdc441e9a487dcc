#include "commands/lease_countdown.h"

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/os/loop.h"
#include "support/console.h"

namespace tw::commands {

using core::context;

namespace {

using namespace std::chrono_literals;

const std::string id = "tw_0123456789abcdef";

// A service time stamp `from_now` away, to the second (rounded up, so that a
// moment said to be ahead is ahead).
std::string stampIn(std::chrono::seconds fromNow) {
  std::time_t at = std::time(nullptr) + 1 + fromNow.count();
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// What the countdown writes while the invocation waits on the loop for `wait`.
std::string linesWithin(const core::jsonValue& end, std::chrono::milliseconds wait, lineEnds ends = lineEnds::plain) {
  testing::stringSink err;
  leaseCountdown countdown({"L1", id, end}, err, ends);
  EXPECT_TRUE(platform::sleepFor(context::background(), wait).has_value());
  return err.text;
}

TEST(leaseCountdown, tellsWhenTenMinutesAndWhenOneMinuteAreLeft) {
  std::string tenLeft = linesWithin(stampIn(10min), 1500ms);
  EXPECT_TRUE(tenLeft.starts_with("The lease on " + id + " ends in 10 minutes, at ")) << tenLeft;
  EXPECT_TRUE(tenLeft.ends_with(". Stop it with ./tarnwick stop.\n")) << tenLeft;
  EXPECT_EQ(std::count(tenLeft.begin(), tenLeft.end(), '\n'), 1);
  std::string oneLeft = linesWithin(stampIn(1min), 1500ms);
  EXPECT_TRUE(oneLeft.starts_with("The lease on " + id + " ends in 1 minute, at ")) << oneLeft;
}

TEST(leaseCountdown, saysNothingBeforeItsMomentNorOfAMomentThatHasPassed) {
  EXPECT_EQ(linesWithin(stampIn(11min), 300ms), "");
  // Five minutes left: the ten-minute moment is gone, the one-minute one is far.
  EXPECT_EQ(linesWithin(stampIn(5min), 300ms), "");
  EXPECT_EQ(linesWithin(stampIn(-1min), 300ms), "");
  for (const core::jsonValue& end : {core::jsonValue(nullptr), core::jsonValue("soon"), core::jsonValue(3.0)})
    EXPECT_EQ(linesWithin(end, 100ms), "");
}

TEST(leaseCountdown, endsItsLinesForATerminalInRawMode) {
  std::string raw = linesWithin(stampIn(1min), 1500ms, lineEnds::raw);
  EXPECT_TRUE(raw.starts_with("\r\nThe lease on ")) << raw;
  EXPECT_TRUE(raw.ends_with("stop.\r\n")) << raw;
}

TEST(leaseCountdown, isSilentOnceGone) {
  testing::stringSink err;
  { leaseCountdown countdown({"L1", id, stampIn(1min)}, err); }
  ASSERT_TRUE(platform::sleepFor(context::background(), 1500ms).has_value());
  EXPECT_EQ(err.text, "");
}

}  // namespace
}  // namespace tw::commands
