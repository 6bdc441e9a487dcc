#include "platform/os/detail/console_windows.h"

#include <io.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "core/system_error.h"
#include "core/text.h"
#include "platform/os/console_keys.h"

namespace tw::platform::detail {

namespace {

// The errno whose reason is the same as that of a Windows error code.
int nearestErrno(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    default:
      return 0;
  }
}

// The system's words for `code`, in lower case and without the full stop.
std::string systemWords(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0) length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  if (length > 0) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    words.resize(static_cast<std::size_t>(std::max(size, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), words.data(), size, nullptr, nullptr);
  }
  ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' || words.back() == ' '))
    words.pop_back();
  if (words.empty()) return "error " + std::to_string(code);
  return core::lowerFirst(words);
}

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

core::error windowsError(std::string_view operation, std::string_view name, DWORD code) {
  if (int value = nearestErrno(code)) return core::systemError(operation, name, value);
  std::string message(operation);
  message += ' ';
  message += name;
  message += ": ";
  message += systemWords(code);
  return core::error::system(std::move(message), EIO);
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
