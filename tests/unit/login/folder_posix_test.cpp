#include "login/folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/os/process.h"
#include "support/console.h"

namespace tw::login {
namespace {

// Both hold the program's path against Linux's /proc/self/exe.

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
