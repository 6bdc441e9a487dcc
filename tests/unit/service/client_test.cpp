#include "service/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/os/process.h"
#include "support/console.h"

namespace tw::service {
namespace {

const char* origin = "https://service.example.invalid";

TEST(newClientTest, loginFolderAndOrigin) {
  struct folderCase {
    const char* name;
    std::string testPort;
    std::string home;
    std::string programPath;
    std::string base;
    std::string dir;
  };
  std::vector<folderCase> cases = {
      {"home used exactly as set", "", "relative/dir/", "/opt/tw/tarnwick", origin, "relative/dir/"},
      {"home is not cleaned or expanded", "", "~/a//./b/", "/opt/tw/tarnwick", origin, "~/a//./b/"},
      {"empty home means beside the program", "", "", "/opt/tw/tarnwick", origin, "/opt/tw/.tarnwick"},
      {"program in the root folder", "", "", "/tarnwick", origin, "/.tarnwick"},
      {"test port joins the relative home", "8080", "relative/dir/", "/opt/tw/tarnwick", "http://127.0.0.1:8080",
       "relative/dir/test-8080"},
      {"test port beside the program", "8080", "", "/opt/tw/tarnwick", "http://127.0.0.1:8080",
       "/opt/tw/.tarnwick/test-8080"},
      {"leading zeros stay in the folder only", "08080", "/h", "/p/t", "http://127.0.0.1:8080", "/h/test-08080"},
      {"highest port", "65535", "/h", "/p/t", "http://127.0.0.1:65535", "/h/test-65535"},
      {"lowest port", "1", "/h", "/p/t", "http://127.0.0.1:1", "/h/test-1"},
      {"many leading zeros", "0000000000000000080", "/h", "/p/t", "http://127.0.0.1:80",
       "/h/test-0000000000000000080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = newClient(origin, c.testPort, c.home, c.programPath, nullptr);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->base, c.base);
    EXPECT_EQ(made->dir, c.dir);
    EXPECT_EQ(made->testPort, c.testPort);
    EXPECT_EQ(made->reference(), !c.testPort.empty());
  }
}

TEST(newClientTest, rejectsTestPortsThatAreNotOneTo65535) {
  for (const char* port : {"0", "00", "65536", "99999", "+80", "-80", " 80", "80 ", "80a", "0x50", "8o8o",
                           "184467440737095516160080", "\xd9\xa8"}) {
    SCOPED_TRACE(port);
    auto made = newClient(origin, port, "/h", "/p/t", nullptr);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "invalid test target");
  }
}

TEST(newClientTest, keepsTheGivenTransport) {
  auto transport = platform::newHttpTransport();
  auto made = newClient(origin, "", "/h", "", transport);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->http, transport);
}

// The running program's path with links resolved: a program started through a
// symbolic link keeps its login folder beside the file the link points to.
TEST(executablePathTest, resolvesEverySymbolicLink) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(path->front(), '/');
}

TEST(newClient, readsTarnwickHomeAndFallsBackToTheProgramFolder) {
  const buildSettings built{"https://service.tarnwick.invalid", ""};
  testing::testConsole console;
  console.environment["TARNWICK_HOME"] = "some/where/";
  auto set = newClient(built, console.lookup());
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->dir, "some/where/");
  EXPECT_NE(set->http, nullptr);

  console.environment["TARNWICK_HOME"] = "";
  auto empty = newClient(built, console.lookup());
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  auto program = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(empty->dir, (program.parent_path() / ".tarnwick").string());

  console.environment.erase("TARNWICK_HOME");
  auto unset = newClient(built, console.lookup());
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->dir, empty->dir);
}

}  // namespace
}  // namespace tw::service
