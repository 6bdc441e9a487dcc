#include "login/known_hosts.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/clients.h"
#include "support/scratch_folder.h"

namespace tw::login {

namespace {

using testing::scratchFolder;

const std::string keyA = "tarnwick ssh-ed25519 AAAAkeyA";
const std::string keyB = "tarnwick ssh-ed25519 AAAAkeyB";
const std::string other = "tw_0123456789abcdef ssh-ed25519 AAAAother";

struct replacement {
  const char* name;
  std::string current;
  std::string line;
  std::string wanted;
};

class knownHostsLines : public ::testing::TestWithParam<replacement> {};

TEST_P(knownHostsLines, holdOneLinePerAlias) {
  EXPECT_EQ(knownHostsWith(GetParam().current, GetParam().line), GetParam().wanted);
}

INSTANTIATE_TEST_SUITE_P(
    all, knownHostsLines,
    ::testing::Values(replacement{"empty", "", keyA, keyA + "\n"},
                      replacement{"same", keyA + "\n", keyA, keyA + "\n"},
                      replacement{"changedKeyReplaced", keyA + "\n", keyB, keyB + "\n"},
                      replacement{"otherAliasKeptInPlace", keyA + "\n" + other + "\n", keyB, keyB + "\n" + other + "\n"},
                      replacement{"appendedAfterOthers", other + "\n", keyA, other + "\n" + keyA + "\n"},
                      replacement{"duplicatesAndBlankLinesGo", keyA + "\n\n" + other + "\n" + keyA + "\n", keyB,
                                  keyB + "\n" + other + "\n"},
                      // An alias that only begins like another is another alias.
                      replacement{"prefixIsNotTheAlias", "tarnwick2 ssh-ed25519 AAAAx\n", keyA,
                                  "tarnwick2 ssh-ed25519 AAAAx\n" + keyA + "\n"},
                      replacement{"unterminatedLastLine", other, keyA, other + "\n" + keyA + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

TEST(knownHostsFile, isWrittenPrivatelyAndReplacedWhenTheKeyChanged) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, other));
  ASSERT_TRUE(pinKnownHost(c, keyA));
  const std::string path = scratch / "login/known_hosts";
  EXPECT_EQ(knownHostsPath(c), path);
  EXPECT_EQ(contents(path), other + "\n" + keyA + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(scratch / "login"), 0700u);
  ASSERT_TRUE(pinKnownHost(c, keyB));
  EXPECT_EQ(contents(path), other + "\n" + keyB + "\n");
}

TEST(knownHostsFile, inPlaceIsNotWrittenAgain) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, keyA));
  const std::string path = scratch / "login/known_hosts";
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(pinKnownHost(c, keyA));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Clients that pin other aliases at the same moment each read the file and
// replace it: without taking turns, one writes over a line another just added.
TEST(knownHostsFile, aliasesPinnedAtTheSameMomentAllStay) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  constexpr int clients = 8, aliasesEach = 25;
  std::vector<std::thread> running;
  for (int i = 0; i < clients; ++i) {
    running.emplace_back([&c, i] {
      for (int j = 0; j < aliasesEach; ++j)
        EXPECT_TRUE(pinKnownHost(c, "host" + std::to_string(i * aliasesEach + j) + " ssh-ed25519 AAAAkey"));
    });
  }
  for (auto& t : running) t.join();
  std::string text = contents(scratch / "login/known_hosts");
  for (int n = 0; n < clients * aliasesEach; ++n)
    EXPECT_NE(text.find("host" + std::to_string(n) + " ssh-ed25519 AAAAkey\n"), std::string::npos) << n;
}

TEST(knownHostsFile, anotherUsersOrAnOpenFileIsRefused) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, keyA));
  const std::string path = scratch / "login/known_hosts";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto refused = pinKnownHost(c, keyB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "known_hosts in the login folder must be a private regular file");
  EXPECT_EQ(contents(path), keyA + "\n");
}

}  // namespace
}  // namespace tw::login
