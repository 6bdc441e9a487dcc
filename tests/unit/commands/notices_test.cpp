/*
 * Pins the sentences that tell of a lease's start and end, and the conversion of service time
 * stamps to local time that the first of them uses. The fixture sets a fixed time zone, so the
 * expected hours do not depend on where the tests run. TZ belongs to the whole process, so it is
 * put back after each test.
 */
#include "commands/notices.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/environment.h"

namespace tw::commands {

using core::jsonValue;

namespace {

// Local time in a zone two hours east of UTC named ABC, for one test.
class inZoneABC : public ::testing::Test {
 protected:
  inZoneABC() {
    // The text is copied before TZ changes, because the pointer from getenv may not outlive the
    // change.
    if (const char* was = std::getenv("TZ")) before_ = was;
    // TZ counts hours west of UTC as positive, so -02 lies two hours east.
    testing::setVariable("TZ", "ABC-02");
    ::tzset();
  }
  void SetUp() override {
    if (std::string(tzname[0]) != "ABC")
      GTEST_SKIP() << "this C runtime names the zone \"" << tzname[0] << "\" (wine's keeps two letters)";
  }
  ~inZoneABC() override {
    // An empty optional means TZ was not set, which differs from being set to "", so it is then
    // removed.
    if (before_) {
      testing::setVariable("TZ", *before_);
    } else {
      testing::unsetVariable("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

TEST_F(inZoneABC, aServiceTimeStampReadsAsLocalTimeWithTheZone) {
  struct row {
    std::string stamp;
    std::optional<std::string> local;
  };
  // Seconds are cut off, not rounded: 23:30:59Z shows as 01:30. An offset is taken away first, so
  // 03:00 at +01:30 is 01:30 UTC and 03:30 here.
  const row rows[] = {
      {"2030-01-01T00:00:00Z", "2030-01-01 02:00 ABC"},
      {"2030-12-31T23:30:59Z", "2031-01-01 01:30 ABC"},
      {"2030-06-15T10:05:00.125Z", "2030-06-15 12:05 ABC"},
      {"2030-01-01T00:00:00", std::nullopt},
      // RFC 3339: any offset from UTC, and a lower-case T or Z.
      {"2030-01-01T00:00:00+00:00", "2030-01-01 02:00 ABC"},
      {"2030-01-01T03:00:00+01:30", "2030-01-01 03:30 ABC"},
      {"2029-12-31T22:00:00.5-02:00", "2030-01-01 02:00 ABC"},
      {"2030-01-01t00:00:00z", "2030-01-01 02:00 ABC"},
      {"2030-01-01T00:00:00+0100", std::nullopt},
      {"2030-01-01T00:00:00+24:00", std::nullopt},
      {"2030-01-01T00:00:00.5", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01T00:00:0xZ", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(localTime(r.stamp), r.local) << r.stamp;
}

TEST_F(inZoneABC, theStartedLineNamesTheMachineAndItsEndWhenTheServiceGaveOne) {
  const std::string id = "tw_0123456789abcdef";
  EXPECT_EQ(leaseStartedLine({"L", id, "2030-01-01T00:00:00Z"}),
            "Started a lease on " + id + " until 2030-01-01 02:00 ABC. Stop it with ./tarnwick stop.\n");
  // An end that is not a readable time stamp drops the "until" part and leaves the rest of the
  // line whole.
  for (const jsonValue& end : {jsonValue(nullptr), jsonValue("soon"), jsonValue(3.0)})
    EXPECT_EQ(leaseStartedLine({"L", id, end}), "Started a lease on " + id + ". Stop it with ./tarnwick stop.\n");
  EXPECT_EQ(leaseEndedLine({"L", id, nullptr}),
            "The lease on " + id + " has ended: it ran out or was stopped elsewhere.\n");
}

}  // namespace
}  // namespace tw::commands
