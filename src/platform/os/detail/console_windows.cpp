#include "platform/os/detail/console_windows.h"

#include <io.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/os/console_keys.h"
#include "platform/os/windows_error.h"

namespace tw::platform::detail {

namespace {

// The console as the program found it, taken before its first change.
struct foundConsole {
  std::array<HANDLE, 3> handles{};
  std::array<DWORD, 3> modes{};
  std::array<bool, 3> consoles{};
  UINT outputCodePage = 0;
};

const foundConsole& asFound() {
  static const foundConsole found = [] {
    foundConsole f;
    const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (std::size_t i = 0; i < f.handles.size(); ++i) {
      f.handles[i] = ::GetStdHandle(standard[i]);
      f.consoles[i] = ::GetConsoleMode(f.handles[i], &f.modes[i]) != 0;
    }
    f.outputCodePage = ::GetConsoleOutputCP();
    return f;
  }();
  return found;
}

// Whatever changes the console first takes its state as found, and from
// then on a control event that nothing catches puts it back.
void beforeChangingTheConsole() {
  (void)asFound();
  watchConsoleControl();
}

struct outputWatch {
  std::mutex lock;
  cursorKeyMode mode;
  std::atomic<bool> application{false};
};

outputWatch& consoleOutput() {
  static outputWatch watch;
  return watch;
}

}  // namespace

// -2 is a standard stream of a program started without one (no console, no
// redirection), which must not be taken for the pseudo-handle of that value.
HANDLE handleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  intptr_t handle = ::_get_osfhandle(fd);
  if (handle == -1 || handle == -2 || handle == 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(handle);
}

bool isConsole(HANDLE handle) {
  DWORD mode;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

core::result<consoleModeHeld> consoleModeHeld::take(HANDLE console, DWORD set, DWORD clear, std::string_view name) {
  DWORD found;
  if (!::GetConsoleMode(console, &found)) return core::fail(windowsError("GetConsoleMode", name, ::GetLastError()));
  beforeChangingTheConsole();
  if (!::SetConsoleMode(console, (found & ~clear) | set))
    return core::fail(windowsError("SetConsoleMode", name, ::GetLastError()));
  return consoleModeHeld(console, found);
}

consoleModeHeld::consoleModeHeld(consoleModeHeld&& other) noexcept
    : console_(std::exchange(other.console_, nullptr)), found_(other.found_) {}

consoleModeHeld::~consoleModeHeld() {
  if (console_) ::SetConsoleMode(console_, found_);
}

utf8OutputHeld::utf8OutputHeld() : found_(::GetConsoleOutputCP()) {
  if (found_ == 0 || found_ == CP_UTF8) return;
  beforeChangingTheConsole();
  if (!::SetConsoleOutputCP(CP_UTF8)) found_ = 0;
}

utf8OutputHeld::~utf8OutputHeld() {
  if (found_ != 0 && found_ != CP_UTF8) ::SetConsoleOutputCP(found_);
}

void restoreConsoleAsFound() {
  const foundConsole& found = asFound();
  for (std::size_t i = 0; i < found.handles.size(); ++i)
    if (found.consoles[i]) ::SetConsoleMode(found.handles[i], found.modes[i]);
  if (found.outputCodePage != 0) ::SetConsoleOutputCP(found.outputCodePage);
}

void seeConsoleOutput(std::string_view bytes) {
  auto& watch = consoleOutput();
  std::lock_guard held(watch.lock);
  watch.mode.see(bytes);
  watch.application = watch.mode.application();
}

bool applicationCursorKeys() { return consoleOutput().application; }

}  // namespace tw::platform::detail
