#include "platform/os/terminal.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/os/detail/signal_channel.h"
#include "platform/os/files.h"

namespace tw::platform {

using core::fail, core::result, core::systemError;
using detail::signalCatcher, detail::signalEnds;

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
  return rawMode(fd, saved);
}

rawMode::rawMode(rawMode&& other) noexcept
    : fd_(other.fd_), saved_(other.saved_), pipeIgnored_(std::move(other.pipeIgnored_)) {
  other.fd_ = -1;
}

rawMode::~rawMode() {
  if (fd_ < 0) return;
  // At once, not after the output has drained: a terminal that nobody reads
  // never drains. Output already written has been processed in raw form.
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
}

struct windowFollower::impl {
  explicit impl(std::function<void()> changed)
      : catcher({SIGWINCH}, signalEnds::nothing, [changed](int) { changed(); }) {}
  signalCatcher catcher;
};

windowFollower::windowFollower(std::function<void()> changed) : impl_(std::make_unique<impl>(std::move(changed))) {}
windowFollower::~windowFollower() = default;

}  // namespace tw::platform
