#include "login/detail/folder_turn.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

namespace tw::login::detail {

namespace {

namespace fs = std::filesystem;
using core::context;
using testing::scratchFolder;

const context background = context::background();

TEST(folderTurns, goOneAtATime) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  auto first = folderTurn::take(c, background);
  ASSERT_TRUE(first && first->held());
  auto refused = folderTurn::take(c, background.withTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "approval timed out. Run the same command to try again");
  first->end();
  auto second = folderTurn::take(c, background.withTimeout(std::chrono::milliseconds(200)));
  ASSERT_TRUE(second && second->held());
}

// A login that fails leaves no folder behind, as if it had never begun; one
// that saved something keeps it, and so does a folder that was there before.
TEST(folderTurns, removeTheFoldersTheyMadeWhenEmpty) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "home/test-1/login"};
  {
    auto turn = folderTurn::take(c, background);
    ASSERT_TRUE(turn && turn->held());
    EXPECT_TRUE(fs::is_directory(c.path));
  }
  EXPECT_FALSE(fs::exists(scratch / "home"));
  {
    auto turn = folderTurn::take(c, background);
    scratch.fileWith("home/test-1/login/agent.key", "t\n");
  }
  EXPECT_TRUE(fs::exists(c.path + "/agent.key"));
  fs::remove(c.path + "/agent.key");
  { auto turn = folderTurn::take(c, background); }
  EXPECT_TRUE(fs::is_directory(c.path));
}

// The first made the folder and removed it again at its end: the one that
// waited makes it anew instead of holding a folder that is gone.
TEST(folderTurns, aFolderRemovedDuringTheWaitIsMadeAnew) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  auto first = folderTurn::take(c, background);
  ASSERT_TRUE(first && first->held());
  std::optional<core::result<folderTurn>> second;
  bool madeAnew = false;
  std::thread waiting([&] {
    second.emplace(folderTurn::take(c, background));
    madeAnew = fs::is_directory(c.path);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first->end();
  waiting.join();
  ASSERT_TRUE(*second && (*second)->held());
  EXPECT_TRUE(madeAnew);
  auto third = folderTurn::take(c, background.withTimeout(std::chrono::milliseconds(200)));
  EXPECT_FALSE(third);
  (*second)->end();
  EXPECT_FALSE(fs::exists(c.path));
}

// A folder that cannot be made gives a turn that holds nothing, and the
// caller goes on alone.
TEST(folderTurns, aFolderThatCannotBeMadeHoldsNothing) {
  scratchFolder scratch;
  auto c = loginFolder{scratch.file("file") + "/login"};
  auto turn = folderTurn::take(c, background);
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->held());
}

}  // namespace
}  // namespace tw::login::detail
