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

#include "core/codec.h"
#include "login/detail/folder_turn.h"
#include "platform/os/event_loop.h"
#include "support/clients.h"
#include "support/scratch_folder.h"

namespace tw::login {

namespace {

using core::context, core::publicKey;
using testing::entriesOf;
using testing::scratchFolder;

// An ed25519 key in its wire form: the type, then 32 bytes of `fill`.
publicKey ed25519(char fill) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, fill);
  return {"ssh-ed25519", blob};
}
std::string base64Of(char fill) { return core::encodeBase64(ed25519(fill).blob); }

const std::string machine = "tw_0123456789abcdef";
const std::string keyA = knownHostLine("tarnwick", ed25519('a'));
const std::string keyB = knownHostLine("tarnwick", ed25519('b'));
const std::string other = knownHostLine(machine, ed25519('o'));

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
                      replacement{"unterminatedLastLine", other, keyA, other + "\n" + keyA + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct foreignLine {
  const char* name;
  std::string line;
};

class knownHostsForeignLines : public ::testing::TestWithParam<foreignLine> {};

// OpenSSH would apply each of these to the alias beside the pinned line: to
// trust another key, or to refuse the pinned one. The program never writes
// them, so a pin drops them and keeps its own lines.
TEST_P(knownHostsForeignLines, goWhateverAliasIsPinned) {
  const std::string& foreign = GetParam().line;
  for (const auto& pinned : {keyA, other}) {
    SCOPED_TRACE(pinned);
    std::string mine = pinned == keyA ? other : keyA;
    EXPECT_EQ(knownHostsWith(foreign + "\n" + mine + "\n" + foreign + "\n", pinned), mine + "\n" + pinned + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    all, knownHostsForeignLines,
    ::testing::Values(foreignLine{"anotherCase", "TARNWICK ssh-ed25519 " + base64Of('b')},
                      foreignLine{"upperCaseMachine", "TW_0123456789ABCDEF ssh-ed25519 " + base64Of('b')},
                      foreignLine{"aliasList", "tarnwick,x ssh-ed25519 " + base64Of('b')},
                      foreignLine{"wildcard", "* ssh-ed25519 " + base64Of('b')},
                      foreignLine{"pattern", "tw_* ssh-ed25519 " + base64Of('b')},
                      foreignLine{"revoked", "@revoked tarnwick ssh-ed25519 " + base64Of('a')},
                      foreignLine{"revokedMachine", "@revoked " + machine + " ssh-ed25519 " + base64Of('o')},
                      foreignLine{"certificateAuthority", "@cert-authority * ssh-ed25519 " + base64Of('b')},
                      foreignLine{"hashedName", "|1|c2FsdA==|aGFzaA== ssh-ed25519 " + base64Of('b')},
                      foreignLine{"bracketedPort", "[tarnwick]:22 ssh-ed25519 " + base64Of('b')},
                      foreignLine{"prefixOfTheAlias", "tarnwick2 ssh-ed25519 " + base64Of('b')},
                      foreignLine{"withAComment", "tarnwick ssh-ed25519 " + base64Of('b') + " mine"},
                      foreignLine{"twoBlanks", "tarnwick  ssh-ed25519 " + base64Of('b')},
                      foreignLine{"tab", "tarnwick\tssh-ed25519 " + base64Of('b')},
                      foreignLine{"otherKeyType", "tarnwick ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7"},
                      foreignLine{"brokenKey", "tarnwick ssh-ed25519 AAAAkeyB"},
                      foreignLine{"comment", "# tarnwick ssh-ed25519 " + base64Of('b')},
                      foreignLine{"carriageReturn", keyB + "\r"}),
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
