/*
 * Checks how environment variables are looked up and taken, and how startDetached launches a
 * program, on a system that has /proc. The launch test hands a shell script its variable and an
 * output path in a folder named by process id, polls that file until its last line is there, then
 * polls /proc until no ended child is left. Tests that set a variable unset it again, because the
 * whole process shares one environment.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reopens the file every 10 ms for up to 5 s. The script writes line by line, so text without
// "done\n" is still unfinished, and a missing file reads as empty. A timeout gives "", which fails
// the caller's comparison.
std::string readWhenWritten(const fs::path& path) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("done\n") != std::string::npos) return text.str();
  }
  return "";
}

// Children of this process that have ended but were never waited for.
int zombieChildren() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may hold spaces or ')' itself, so parsing starts
    // after the last one: "42 (a) b) Z 7" leaves "Z 7", the state and then the parent.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST(environment, unsetDiffersFromEmpty) {
  ::setenv("TW_PROCESS_TEST", "", 1);
  EXPECT_EQ(environment("TW_PROCESS_TEST"), std::optional<std::string>(""));
  ::unsetenv("TW_PROCESS_TEST");
  EXPECT_EQ(environment("TW_PROCESS_TEST"), std::nullopt);
}

// A secret read once is gone from the environment that started programs inherit.
TEST(environment, aTakenSecretIsKeptOnlyInTheLookUp) {
  ::setenv("TW_PROCESS_SECRET", "s3cret", 1);
  ::setenv("TW_PROCESS_OTHER", "plain", 1);
  auto lookup = processEnvironmentTaking({"TW_PROCESS_SECRET", "TW_PROCESS_UNSET"});
  EXPECT_EQ(std::getenv("TW_PROCESS_SECRET"), nullptr);
  EXPECT_EQ(lookup("TW_PROCESS_SECRET"), std::optional<std::string>("s3cret"));
  EXPECT_EQ(lookup("TW_PROCESS_UNSET"), std::nullopt);
  EXPECT_EQ(lookup("TW_PROCESS_OTHER"), std::optional<std::string>("plain"));
  ::setenv("TW_PROCESS_SECRET", "set again later", 1);
  // The value was kept when it was taken, so setting the name again does not change the answer.
  EXPECT_EQ(lookup("TW_PROCESS_SECRET"), std::optional<std::string>("s3cret"));
  ::unsetenv("TW_PROCESS_SECRET");
  ::unsetenv("TW_PROCESS_OTHER");
}

TEST(startDetached, runsWithTheEnvironmentAndNullStreamsAndIsReaped) {
  fs::path folder = fs::temp_directory_path() / ("tw-process-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::path out = folder / "out";
  ::setenv("TW_PROCESS_TEST", "inherited", 1);
  // The test builtin looks at the shell's own streams.
  std::string script = "exec 3>'" + out.string() + "'; echo \"$TW_PROCESS_TEST\" >&3;"
                       " for fd in 0 1 2; do [ /proc/self/fd/$fd -ef /dev/null ] && echo null >&3; done;"
                       " echo \"$1\" >&3; echo done >&3";
  // The "sh" after the script becomes $0, which makes "one arg" $1; its single output line shows
  // that the space did not split it.
  ASSERT_TRUE(startDetached("/bin/sh", {"-c", script, "sh", "one arg"}));
  EXPECT_EQ(readWhenWritten(out), "inherited\nnull\nnull\nnull\none arg\ndone\n");
  ::unsetenv("TW_PROCESS_TEST");

  // Starting at 1 makes the loop look at least once. The child may be reaped after its last write,
  // hence up to 200 rounds of 10 ms.
  int zombies = 1;
  for (int i = 0; i < 200 && zombies > 0; ++i, std::this_thread::sleep_for(10ms)) zombies = zombieChildren();
  EXPECT_EQ(zombies, 0);
  fs::remove_all(folder);
}

TEST(startDetached, falseWhenItCannotStart) {
  // A bare name is refused, although a PATH search would find sh.
  EXPECT_FALSE(startDetached("sh", {"-c", "true"}));
  EXPECT_FALSE(startDetached("/nonexistent/opener", {}));
  EXPECT_FALSE(startDetached("", {}));
}

}  // namespace
}  // namespace tw::platform
