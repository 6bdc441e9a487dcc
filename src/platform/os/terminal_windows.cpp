#include "platform/os/terminal.h"

#include <optional>
#include <utility>

#include "platform/os/detail/console_windows.h"
#include "platform/os/detail/windows_handle.h"

namespace tw::platform {

using core::fail, core::result;
using detail::consoleModeHeld, detail::handleOf, detail::isConsole;

namespace {

// Raw input: no line editing, no echo and no Ctrl-C of the console's own, so
// that every key reaches the remote side, and no VT input, since the keys
// are translated here from their records; window changes are reported.
constexpr DWORD rawInputOn = ENABLE_WINDOW_INPUT;
constexpr DWORD rawInputOff =
    ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT;
// Raw output: VT sequences, and a line feed that only moves down, as a
// terminal without output processing does.
constexpr DWORD rawOutputOn = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;

// The visible window of a screen buffer; nothing for a console that gives
// no size (wine's on a terminal gives none).
std::optional<windowSize> windowOf(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info) || info.dwSize.X <= 0 || info.dwSize.Y <= 0) return std::nullopt;
  return windowSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

// The console's active screen buffer, for a size asked of its input.
std::optional<windowSize> activeWindow() {
  detail::ownedHandle screen(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  if (!screen.valid()) return std::nullopt;
  return windowOf(screen.get());
}

// The output mode, where standard output or error is the console: each
// handle's own, put back in the reverse order, so that two handles of one
// screen buffer leave it as it was.
std::optional<consoleModeHeld> rawOutput(int fd, std::string_view name) {
  HANDLE handle = handleOf(fd);
  if (!isConsole(handle)) return std::nullopt;
  if (auto held = consoleModeHeld::take(handle, rawOutputOn, 0, name)) return std::move(*held);
  // An older console without the return's control still takes VT sequences.
  if (auto held = consoleModeHeld::take(handle, rawOutputOn & ~DISABLE_NEWLINE_AUTO_RETURN, 0, name))
    return std::move(*held);
  return std::nullopt;
}

}  // namespace

bool isTerminal(int fd) { return isConsole(handleOf(fd)); }

std::optional<windowSize> terminalSize(int fd) {
  HANDLE handle = handleOf(fd);
  if (!isConsole(handle)) return std::nullopt;
  if (auto size = windowOf(handle)) return size;
  return activeWindow();
}

struct rawMode::saved {
  consoleModeHeld input;
  std::optional<consoleModeHeld> output;
  std::optional<consoleModeHeld> errors;
};

result<rawMode> rawMode::enter(int fd) {
  auto input = consoleModeHeld::take(handleOf(fd), rawInputOn, rawInputOff, "standard input");
  if (!input) return fail(input.error());
  auto output = rawOutput(1, "standard output");
  auto errors = rawOutput(2, "standard error");
  return rawMode(std::make_unique<saved>(std::move(*input), std::move(output), std::move(errors)));
}

rawMode::rawMode(std::unique_ptr<saved> found) : saved_(std::move(found)) {}
rawMode::rawMode(rawMode&& other) noexcept = default;
rawMode::~rawMode() = default;

}  // namespace tw::platform
