#include "login/folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "support/console.h"

namespace tw::login {
namespace {

TEST(loginFolderFor, isTheHomeAsSetOrBesideTheProgramWithTheTestPortInside) {
  struct folderCase {
    const char* name;
    std::string testPort;
    std::string home;
    std::string programPath;
    std::string path;
  };
  std::vector<folderCase> cases = {
      {"home used exactly as set", "", "relative/dir/", "/opt/tw/tarnwick", "relative/dir/"},
      {"home is not cleaned or expanded", "", "~/a//./b/", "/opt/tw/tarnwick", "~/a//./b/"},
      {"empty home means beside the program", "", "", "/opt/tw/tarnwick", "/opt/tw/.tarnwick"},
      {"program in the root folder", "", "", "/tarnwick", "/.tarnwick"},
      {"program on a Windows drive", "", "", "C:/Tools/tarnwick.exe", "C:/Tools/.tarnwick"},
      {"program on a Windows network share", "", "", "//server/share/tw/tarnwick.exe", "//server/share/tw/.tarnwick"},
      {"test port joins the relative home", "8080", "relative/dir/", "/opt/tw/tarnwick", "relative/dir/test-8080"},
      {"test port beside the program", "8080", "", "/opt/tw/tarnwick", "/opt/tw/.tarnwick/test-8080"},
      {"leading zeros stay in the folder", "08080", "/h", "/p/t", "/h/test-08080"},
      {"many leading zeros", "0000000000000000080", "/h", "/p/t", "/h/test-0000000000000000080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loginFolderFor(c.testPort, c.home, c.programPath).path, c.path);
  }
}

TEST(homeFolder, isTheHomeAsSetOrBesideTheProgramWithNoTestFolder) {
  EXPECT_EQ(homeFolder("relative/dir/", "/opt/tw/tarnwick"), "relative/dir/");
  EXPECT_EQ(homeFolder("", "/opt/tw/tarnwick"), "/opt/tw/.tarnwick");
}

// The running program's path with links resolved: a program started through a
// symbolic link keeps its login folder beside the file the link points to.
TEST(executablePath, resolvesEverySymbolicLink) {
  auto path = platform::executablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(path->front(), '/');
}

TEST(loginFolderFor, readsTarnwickHomeAndFallsBackToTheProgramFolder) {
  testing::testConsole console;
  console.environment["TARNWICK_HOME"] = "some/where/";
  auto set = loginFolderFor("", console.lookup());
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->path, "some/where/");

  console.environment["TARNWICK_HOME"] = "";
  auto empty = loginFolderFor("", console.lookup());
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  auto program = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(empty->path, (program.parent_path() / ".tarnwick").string());

  console.environment.erase("TARNWICK_HOME");
  auto unset = loginFolderFor("", console.lookup());
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->path, empty->path);
}

}  // namespace
}  // namespace tw::login
