#include "platform/os/terminal.h"

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/os/event_loop.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::fail, core::result, core::systemError;

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<windowSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return windowSize{size.ws_col, size.ws_row};
}

result<rawMode> rawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(systemError("tcgetattr", "standard input"));
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(systemError("tcsetattr", "standard input"));
  struct sigaction ignore {}, pipeAction {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &pipeAction);
  return rawMode(fd, saved, pipeAction);
}

rawMode::rawMode(rawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_), pipeAction_(other.pipeAction_) {
  other.fd_ = -1;
}

rawMode::~rawMode() {
  if (fd_ < 0) return;
  // At once, not after the output has drained: a terminal that nobody reads
  // never drains. Output already written has been processed in raw form.
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
  ::sigaction(SIGPIPE, &pipeAction_, nullptr);
}

struct windowFollower::impl {
  explicit impl(std::function<void()> changed)
      : catcher({SIGWINCH}, signalEnds::nothing, [changed](int) { changed(); }) {}
  signalCatcher catcher;
};

windowFollower::windowFollower(std::function<void()> changed) : impl_(std::make_unique<impl>(std::move(changed))) {}
windowFollower::~windowFollower() = default;

struct terminationWatch::impl {
  // Every signal that ends the process by default and can be caught, but
  // SIGINT (the interrupt watch's) and SIGPIPE (ignored in raw mode).
  explicit impl(std::function<void(int)> arrived)
      : catcher({SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU}, signalEnds::program,
                std::move(arrived)) {}
  signalCatcher catcher;
};

terminationWatch::terminationWatch(std::function<void(int)> arrived)
    : impl_(std::make_unique<impl>(std::move(arrived))) {}
terminationWatch::~terminationWatch() = default;

}  // namespace tw::platform
