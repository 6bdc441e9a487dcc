/*
 * Checks how newClient chooses the service's address and transport. With an empty test port the
 * client gets the given origin; with a valid one it gets that port on the loopback address, and
 * any other text gives an error and no client. One form of the call keeps the transport it is
 * handed, the other makes one from build settings and an environment lookup.
 */
#include "service/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console.h"

namespace tw::service {
namespace {

const char* origin = "https://service.example.invalid";

TEST(newClient, takesTheOriginOrTheTestPortsLoopbackService) {
  struct originCase {
    const char* name;
    std::string testPort;
    std::string base;
  };
  std::vector<originCase> cases = {
      {"normal build", "", origin},
      {"test port", "8080", "http://127.0.0.1:8080"},
      {"leading zeros stay in the test port only", "08080", "http://127.0.0.1:8080"},
      {"highest port", "65535", "http://127.0.0.1:65535"},
      {"lowest port", "1", "http://127.0.0.1:1"},
      {"many leading zeros", "0000000000000000080", "http://127.0.0.1:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = newClient(origin, c.testPort, nullptr);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->base, c.base);
    EXPECT_EQ(made->testPort, c.testPort);
    EXPECT_EQ(made->reference(), !c.testPort.empty());
  }
}

TEST(newClient, rejectsTestPortsThatAreNotOneTo65535) {
  // The 24-digit entry is 2^64 x 10000 + 80, so 64-bit arithmetic without an overflow check would
  // wrap round to port 80 and accept it.
  for (const char* port : {"0", "00", "65536", "99999", "+80", "-80", " 80", "80 ", "80a", "0x50", "8o8o",
                           "184467440737095516160080", "\xd9\xa8"}) {
    SCOPED_TRACE(port);
    auto made = newClient(origin, port, nullptr);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "invalid test target");
  }
}

TEST(newClient, keepsTheGivenTransport) {
  auto transport = platform::newHttpTransport();
  auto made = newClient(origin, "", transport);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->http, transport);
}

TEST(newClient, makesATransportFromTheBuildSettings) {
  testing::testConsole console;
  auto made = newClient(buildSettings{"https://service.tarnwick.invalid", ""}, console.lookup());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->base, "https://service.tarnwick.invalid");
  EXPECT_NE(made->http, nullptr);
}

}  // namespace
}  // namespace tw::service
