// Terminal control: the is-a-terminal test, the window size, raw mode, and the
// window-change signal that an interactive session follows.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <termios.h>

#include "core/error.h"
#include "platform/os/signals.h"

namespace tw::platform {

struct windowSize {
  int columns = 0;
  int rows = 0;
};

bool isTerminal(int fd);
// The size of the terminal on `fd`; nothing when it cannot be read.
std::optional<windowSize> terminalSize(int fd);

// The terminal on `fd` in raw mode (the settings cfmakeraw gives) from enter()
// until destruction, which puts back the settings it found. Meanwhile SIGPIPE
// is ignored: a closed output pipe then fails a write, and the program ends
// through the restore, instead of dying with the terminal left raw.
class rawMode {
 public:
  static core::result<rawMode> enter(int fd);
  rawMode(rawMode&& other) noexcept;
  rawMode& operator=(rawMode&&) = delete;
  rawMode(const rawMode&) = delete;
  ~rawMode();

 private:
  rawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
  pipeSignalIgnored pipeIgnored_;
};

// Calls `changed` on the event loop after each SIGWINCH, from construction to
// destruction. Signals that arrive while one is pending merge with it.
class windowFollower {
 public:
  explicit windowFollower(std::function<void()> changed);
  ~windowFollower();
  windowFollower(const windowFollower&) = delete;
  windowFollower& operator=(const windowFollower&) = delete;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tw::platform
