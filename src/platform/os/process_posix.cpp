/*
 * Provides the process services through POSIX calls. The null device is put on descriptors 0 to 2
 * in two ways: in this process only where one is closed, and for a helper on all three, through
 * file actions that run in the child. A helper gets the current environment, and a detached thread
 * waits for its end.
 */
#include "platform/os/process.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/detail/environment.h"
#include "platform/os/files.h"

extern char** environ;

namespace tw::platform {

using core::fail, core::result, core::systemError;

namespace {

constexpr const char* nullDevice = "/dev/null";

// A standard stream on the null device reads nothing (0) or takes everything (1, 2).
int nullStreamFlags(int fd) { return fd == STDIN_FILENO ? O_RDONLY : O_WRONLY; }

// Only EBADF means closed; a failure of another kind leaves the descriptor alone.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The spawn attributes, destroyed on every way out.
struct fileActions {
  fileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~fileActions() {
    // Only a successful init may be undone, hence the flag.
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;

  bool nullStreams() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (posix_spawn_file_actions_addopen(&actions, fd, nullDevice, nullStreamFlags(fd), 0) != 0) return false;
    }
    return true;
  }

  posix_spawn_file_actions_t actions;
  bool ok = false;
};

}  // namespace

core::status openClosedStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (isOpen(fd)) continue;
    // The lower streams are open by now, so the lowest free number is this one.
    fileDescriptor opened(::open(nullDevice, nullStreamFlags(fd)));
    if (!opened.valid()) return fail(systemError("open", nullDevice));
    if (opened.get() != fd && ::dup2(opened.get(), fd) < 0) return fail(systemError("dup2", nullDevice));
    // Released so that fd stays open once `opened` goes out of scope. With 0 closed, open returns
    // 0 and no dup2 is needed.
    if (opened.get() == fd) (void)opened.release();
  }
  return {};
}

std::optional<std::string> environment(const char* name) {
  // Copied at once, since a later change to the environment, such as the unsetenv below, may
  // invalidate the pointer.
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

void detail::removeFromEnvironment(const char* name) { ::unsetenv(name); }

std::vector<std::string> commandLineWords(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc, so the range is built only from 2 up.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

result<std::string> commandShell() { return std::string("/bin/sh"); }

result<std::string> executablePath() { return resolvedPath("/proc/self/exe"); }

bool startDetached(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty() || path.front() != '/') return false;
  fileActions actions;
  if (!actions.ok || !actions.nullStreams()) return false;

  std::vector<char*> argv;
  // posix_spawn takes non-const pointers but does not change the strings. They belong to `path`
  // and `args`, which outlive the call.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions.actions, nullptr, argv.data(), environ) != 0) return false;
  // Nothing waits for the helper's result; reaping it keeps no zombie behind.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR tries again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool openInBrowser(const std::string& address) { return startDetached("/usr/bin/xdg-open", {address}); }

}  // namespace tw::platform
