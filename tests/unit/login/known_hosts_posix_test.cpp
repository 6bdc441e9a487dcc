#include "login/known_hosts.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "login/detail/folder_turn.h"
#include "platform/os/event_loop.h"
#include "support/clients.h"
#include "support/scratch_folder.h"

#include "known_hosts_keys.h"

namespace tw::login {

namespace {

using core::context;
using testing::entriesOf;
using testing::scratchFolder;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
  struct stat s {};
  EXPECT_EQ(::lstat(path.c_str(), &s), 0) << path;
  return s.st_mode & 07777;
}

const context ctx = context::background();

TEST(knownHostsFile, isWrittenPrivatelyAndReplacedWhenTheKeyChanged) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, ctx, machine, ed25519('o')));
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  const std::string path = scratch / "login/known_hosts";
  EXPECT_EQ(knownHostsPath(c), path);
  EXPECT_EQ(contents(path), other + "\n" + keyA + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(scratch / "login"), 0700u);
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('b')));
  EXPECT_EQ(contents(path), other + "\n" + keyB + "\n");
}

TEST(knownHostsFile, inPlaceIsNotWrittenAgain) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  const std::string path = scratch / "login/known_hosts";
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A child process that clients run in: one with an event loop of its own,
// as the program's processes have.
pid_t forkClient() {
  auto& loop = platform::eventLoop();
  loop.notify_fork(boost::asio::execution_context::fork_prepare);
  pid_t child = ::fork();
  loop.notify_fork(child == 0 ? boost::asio::execution_context::fork_child
                              : boost::asio::execution_context::fork_parent);
  return child;
}

std::string machineNumber(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "tw_%016x", n);
  return id;
}

// Clients that pin other aliases at the same moment each read the file and
// replace it: without taking turns, one writes over a line another just added.
TEST(knownHostsFile, aliasesPinnedAtTheSameMomentAllStay) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  constexpr int clients = 8, aliasesEach = 25;
    std::vector<pid_t> running;
  for (int i = 0; i < clients; ++i) {
    pid_t child = forkClient();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool all = true;
      for (int j = 0; j < aliasesEach; ++j)
        all = pinKnownHost(c, ctx, machineNumber(i * aliasesEach + j), ed25519('k')).has_value() && all;
      ::_exit(all ? 0 : 1);
    }
    running.push_back(child);
  }
  for (pid_t child : running) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string text = contents(scratch / "login/known_hosts");
  for (int n = 0; n < clients * aliasesEach; ++n)
    EXPECT_NE(text.find(knownHostLine(machineNumber(n), ed25519('k')) + "\n"), std::string::npos) << n;
}

TEST(knownHostsFile, anotherUsersOrAnOpenFileIsRefused) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  const std::string path = scratch / "login/known_hosts";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto refused = pinKnownHost(c, ctx, "tarnwick", ed25519('b'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "known_hosts in the login folder must be a private regular file");
  EXPECT_EQ(contents(path), keyA + "\n");
}

// The pinned line alone is not enough: a line that revokes the key, beside
// it, makes every connection fail.
TEST(knownHostsFile, aPinRewritesAFileThatHoldsMoreThanItsLines) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  const std::string path = scratch / "login/known_hosts";
  { std::ofstream(path, std::ios::app) << "@revoked tarnwick ssh-ed25519 " << base64Of('a') << "\n"; }
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  EXPECT_EQ(contents(path), keyA + "\n");
}

// Another client holds the folder (as during its approval): the pin waits for
// its turn, and gives up when its context ends.
TEST(knownHostsFile, aPinWaitsForTheFolderUntilItsContextEnds) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  auto held = detail::folderTurn::take(c, ctx);
  ASSERT_TRUE(held && held->held());
  auto started = std::chrono::steady_clock::now();
  auto waited = pinKnownHost(c, ctx.withTimeout(std::chrono::milliseconds(300)), "tarnwick", ed25519('a'));
  ASSERT_FALSE(waited);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_FALSE(std::filesystem::exists(scratch / "login/known_hosts"));
  held->end();
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
}

// An SSH client sends its ProxyCommand SIGHUP whenever it exits, and so it
// may come in the middle of a pin: the folder keeps nothing of a pin that it
// cut short.
TEST(knownHostsFile, aHangUpDuringPinsLeavesNothingBehind) {
  scratchFolder scratch;
  auto c = loginFolder{scratch / "login"};
  ASSERT_TRUE(pinKnownHost(c, ctx, "tarnwick", ed25519('a')));
  for (int round = 0; round < 40; ++round) {
    pid_t child = forkClient();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGHUP, SIG_DFL);
      for (char fill = 'a';; fill = fill == 'a' ? 'b' : 'a') (void)pinKnownHost(c, ctx, "tarnwick", ed25519(fill));
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 500));
    ASSERT_EQ(::kill(child, SIGHUP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    ASSERT_EQ(entriesOf(scratch / "login"), std::vector<std::string>{"known_hosts"}) << "round " << round;
  }
}

}  // namespace
}  // namespace tw::login
