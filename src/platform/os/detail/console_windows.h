// For this room's Windows files: the handle behind a C runtime descriptor,
// the console's modes and code page held for a while, and what the console's
// input reader, its output and the control handler share.
#pragma once

#include <windows.h>

#include <string_view>

#include "core/error.h"

namespace tw::platform::detail {

// The handle behind C runtime descriptor `fd`; INVALID_HANDLE_VALUE for none.
HANDLE handleOf(int fd);
// Whether `handle` is a console's input or one of its screen buffers.
bool isConsole(HANDLE handle);

// The mode of a console handle with some flags set and others cleared, from
// take() until destruction, which puts back the mode it found.
class consoleModeHeld {
 public:
  // The system's error when the handle is no console or refuses the mode.
  static core::result<consoleModeHeld> take(HANDLE console, DWORD set, DWORD clear, std::string_view name);
  consoleModeHeld(consoleModeHeld&& other) noexcept;
  consoleModeHeld& operator=(consoleModeHeld&&) = delete;
  consoleModeHeld(const consoleModeHeld&) = delete;
  ~consoleModeHeld();

 private:
  consoleModeHeld(HANDLE console, DWORD found) : console_(console), found_(found) {}
  HANDLE console_ = nullptr;
  DWORD found_ = 0;
};

// The console's output code page is UTF-8 from construction to destruction,
// which puts back the one it found.
class utf8OutputHeld {
 public:
  utf8OutputHeld();
  ~utf8OutputHeld();
  utf8OutputHeld(const utf8OutputHeld&) = delete;
  utf8OutputHeld& operator=(const utf8OutputHeld&) = delete;

 private:
  UINT found_ = 0;
};

// Puts back the modes of the standard handles' consoles and the output code
// page as they were before the program first changed them: for an end that
// the program does not see, a control event that nothing catches, after
// which the system ends the process.
void restoreConsoleAsFound();

// Sees what is written to the console, for the cursor key mode that the
// remote side sets there (see console_keys.h), which the input reader reads
// from its own thread.
void seeConsoleOutput(std::string_view bytes);
bool applicationCursorKeys();

// Console control events (Ctrl-C, Ctrl-Break, the console's close) reach the
// signal channel from now on. Called by whatever changes the console, so
// that an event that nothing catches still puts it back.
void watchConsoleControl();
// The console control handler, as the system calls it on a thread of its
// own: what the channel makes of the event, and whether it was handled.
BOOL WINAPI consoleControl(DWORD event);
// A window change, from any thread: the followers hear of it on the loop.
void noteWindowChange();

}  // namespace tw::platform::detail
