/*
 * Checks how the process helpers treat the environment, the three standard streams and programs
 * started on their own. What can't be seen from inside is observed from a second process: a forked
 * child reports its streams through a pipe, and a started shell writes its findings to a file that
 * the test polls. The zombie check reads /proc, so it needs Linux. Tests that set variables change
 * the environment of the whole test process and unset them again.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file again every 10 ms for up to 5 seconds. The script writes "done" last, so a
// half-written file is not returned; an empty string means time ran out.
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
    // Skips entries that are no process, and processes that ended after the listing.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may hold spaces or parentheses itself. In "12 (a)
    // b) Z 1" the last ")" is the right one, and two characters on begin the state Z and the
    // parent 1.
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
  // The kept value wins over one that is set later under the same name.
  EXPECT_EQ(lookup("TW_PROCESS_SECRET"), std::optional<std::string>("s3cret"));
  ::unsetenv("TW_PROCESS_SECRET");
  ::unsetenv("TW_PROCESS_OTHER");
}

// One letter for what standard stream `fd` is: "k" for the file it had
// before (`before`) when it was not closed, "r" or "w" for the null device
// open for reading or writing only, "?" for anything else.
char streamKind(int fd, const struct stat& before, bool wasClosed) {
  struct stat now {}, null {};
  if (::fstat(fd, &now) != 0 || ::stat("/dev/null", &null) != 0) return '?';
  // Device and inode number together identify a file, so equal pairs mean the stream was left
  // alone.
  if (!wasClosed) return now.st_dev == before.st_dev && now.st_ino == before.st_ino ? 'k' : '?';
  if (!S_ISCHR(now.st_mode) || now.st_rdev != null.st_rdev) return '?';
  // The mask drops other flags, such as O_APPEND, that would spoil the comparison.
  int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  return access == O_RDONLY ? 'r' : access == O_WRONLY ? 'w' : '?';
}

// The letters for streams 0, 1 and 2 in a child process that closed
// `closed` of them and then opened the closed ones again.
std::string streamsAfterClosing(std::initializer_list<int> closed) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  pid_t child = ::fork();
  // The streams are closed in a child so that the test's own output survives. It leaves through
  // _exit, which skips exit handlers and does not flush buffers copied from the parent.
  if (child == 0) {
    struct stat before[3] {};
    for (int fd : {0, 1, 2}) ::fstat(fd, &before[fd]);
    for (int fd : closed) ::close(fd);
    std::string seen = openClosedStandardStreams() ? "" : "failed";
    for (int fd : {0, 1, 2})
      seen += streamKind(fd, before[fd], std::find(closed.begin(), closed.end(), fd) != closed.end());
    (void)!::write(report[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // The longest report is "failed" plus three letters, 9 bytes. With the parent's write end
  // closed, a child that dies silently gives a read of 0 and not an endless wait.
  std::string got(16, '\0');
  ssize_t n = ::read(report[0], got.data(), got.size());
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return got;
}

TEST(standardStreams, eachClosedOneIsTheNullDeviceForItsDirection) {
  struct row {
    std::initializer_list<int> closed;
    const char* expected;
  };
  // Closing 0 and 2, for example, gives "rkw": input reads from the null device, output is
  // untouched, and errors go to the null device.
  for (const row& r : {row{{}, "kkk"}, row{{0}, "rkk"}, row{{1}, "kwk"}, row{{2}, "kkw"}, row{{0, 2}, "rkw"},
                       row{{1, 2}, "kww"}, row{{0, 1, 2}, "rww"}}) {
    EXPECT_EQ(streamsAfterClosing(r.closed), r.expected) << r.expected;
  }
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
  ASSERT_TRUE(startDetached("/bin/sh", {"-c", script, "sh", "one arg"}));
  EXPECT_EQ(readWhenWritten(out), "inherited\nnull\nnull\nnull\none arg\ndone\n");
  ::unsetenv("TW_PROCESS_TEST");

  // Starts at 1 so that the loop looks at least once. The shell may end a little after writing
  // "done", so reaping gets about 2 seconds.
  int zombies = 1;
  for (int i = 0; i < 200 && zombies > 0; ++i, std::this_thread::sleep_for(10ms)) zombies = zombieChildren();
  EXPECT_EQ(zombies, 0);
  fs::remove_all(folder);
}

TEST(startDetached, falseWhenItCannotStart) {
  // A bare name fails even where PATH has a sh, so the program must be given by its path.
  EXPECT_FALSE(startDetached("sh", {"-c", "true"}));
  EXPECT_FALSE(startDetached("/nonexistent/opener", {}));
  EXPECT_FALSE(startDetached("", {}));
}

}  // namespace
}  // namespace tw::platform
