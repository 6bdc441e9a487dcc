#include "platform/os/terminal.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/system_error.h"
#include "platform/os/detail/signal_channel.h"

namespace tw::platform {

using core::fail, core::result, core::systemError;

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<windowSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return windowSize{size.ws_col, size.ws_row};
}

struct rawMode::saved {
  int fd;
  termios settings;
};

result<rawMode> rawMode::enter(int fd) {
  termios found{};
  if (::tcgetattr(fd, &found) != 0) return fail(systemError("tcgetattr", "standard input"));
  termios raw = found;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(systemError("tcsetattr", "standard input"));
  return rawMode(std::make_unique<saved>(fd, found));
}

rawMode::rawMode(std::unique_ptr<saved> found) : saved_(std::move(found)) {}
rawMode::rawMode(rawMode&& other) noexcept = default;

rawMode::~rawMode() {
  if (!saved_) return;
  // At once, not after the output has drained: a terminal that nobody reads
  // never drains. Output already written has been processed in raw form.
  while (::tcsetattr(saved_->fd, TCSANOW, &saved_->settings) != 0 && errno == EINTR) {
  }
}

int detail::windowChangeSignal() { return SIGWINCH; }

}  // namespace tw::platform
