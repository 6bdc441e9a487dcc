// Terminal control: the is-a-terminal test, the window size, raw mode, and the
// window changes that an interactive session follows. On Windows the
// terminal is the console: raw mode is its input and output modes, and a
// window change is a record in its input.
#pragma once

#include <functional>
#include <memory>
#include <optional>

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

// The terminal on `fd` in raw mode from enter() until destruction, which puts
// back the settings it found: the settings cfmakeraw gives; on Windows a
// console whose input has no line editing, echo or Ctrl-C of its own (Ctrl-C
// reaches the remote side as a byte) and reports window changes, and whose
// output takes VT sequences and does not return the carriage at a line
// feed. Meanwhile SIGPIPE is ignored: a closed output pipe then fails a
// write, and the program ends through the restore, instead of dying with the
// terminal left raw.
class rawMode {
 public:
  static core::result<rawMode> enter(int fd);
  rawMode(rawMode&& other) noexcept;
  rawMode& operator=(rawMode&&) = delete;
  rawMode(const rawMode&) = delete;
  ~rawMode();

 private:
  struct saved;  // the settings to put back
  explicit rawMode(std::unique_ptr<saved> found);
  std::unique_ptr<saved> saved_;
  pipeSignalIgnored pipeIgnored_;
};

// Calls `changed` on the event loop after each change of the terminal's
// window (SIGWINCH; on Windows a buffer size record that the console's input
// holds, seen as standard input is read), from construction to destruction.
// Changes that arrive while one is pending merge with it.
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
