#include "platform/os/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/os/console_keys.h"
#include "platform/os/detail/console_windows.h"
#include "platform/os/event_loop.h"
#include "platform/os/watched_descriptor.h"
#include "support/windows_handles.h"

namespace tw::platform {

using core::context;
using testing::pipeEnds;

namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` or three seconds have passed.
bool runLoopFor(const std::function<bool()>& done) {
  bool late = false;
  (void)runUntil(context::background().withTimeout(3s), [&] { return done() || late; }, [&] { late = true; });
  return done();
}

TEST(terminal, aPipeIsNoTerminal) {
  pipeEnds pipe;
  EXPECT_FALSE(isTerminal(pipe.fd[0]));
  EXPECT_FALSE(isTerminal(pipe.fd[1]));
  EXPECT_FALSE(terminalSize(pipe.fd[0]));
  EXPECT_FALSE(isTerminal(-1));
  auto raw = rawMode::enter(pipe.fd[0]);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message.rfind("GetConsoleMode standard input: ", 0), 0u) << raw.error().message;
}

// The console's input reader tells of a window change from its own thread;
// changes that come together merge, and none reaches a follower that has gone.
TEST(windowFollower, hearsOfEachWindowChangeOnTheLoop) {
  int changes = 0;
  {
    windowFollower follower([&] { ++changes; });
    std::thread([] {
      detail::noteWindowChange();
      detail::noteWindowChange();
    }).join();
    EXPECT_TRUE(runLoopFor([&] { return changes > 0; }));
    EXPECT_EQ(changes, 1);
  }
  detail::noteWindowChange();
  eventLoop().restart();
  eventLoop().run_for(100ms);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(eventLoop().stopped()) << "the loop still waits for a window change";
}

// The test's own console, whose input the test fills with key records as
// the keyboard would: its input buffer as a C runtime descriptor.
class consoleInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::noConsoleForTests(); !why.empty()) GTEST_SKIP() << why;
    input_ = openConsoleInput();
    if (input_ == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console input to test with";
    fd_ = testing::descriptorOf(input_, _O_RDONLY);
    ::FlushConsoleInputBuffer(input_);
  }
  void TearDown() override {
    if (fd_ >= 0) ::_close(fd_);
  }

  static HANDLE openConsoleInput() {
    return ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  }
  DWORD mode() const {
    DWORD m = 0;
    ::GetConsoleMode(input_, &m);
    return m;
  }
  void type(const std::vector<INPUT_RECORD>& records) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(input_, records.data(), static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
  }
  static INPUT_RECORD key(WORD virtualKey, wchar_t unit, DWORD modifiers = 0, bool down = true) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    r.Event.KeyEvent.uChar.UnicodeChar = unit;
    r.Event.KeyEvent.dwControlKeyState = modifiers;
    return r;
  }

  HANDLE input_ = INVALID_HANDLE_VALUE;
  int fd_ = -1;
};

TEST_F(consoleInput, rawModeTakesTheConsolesOwnKeysAwayAndPutsThemBack) {
  ASSERT_TRUE(::SetConsoleMode(input_, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
  EXPECT_TRUE(isTerminal(fd_));
  DWORD found = mode();
  {
    auto raw = rawMode::enter(fd_);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(mode() & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u);
    EXPECT_NE(mode() & ENABLE_WINDOW_INPUT, 0u);
  }
  EXPECT_EQ(mode(), found);
}

// In raw mode the keys come as a terminal's bytes, and a window change
// reaches the followers.
TEST_F(consoleInput, keysComeAsATerminalsBytes) {
  auto raw = rawMode::enter(fd_);
  ASSERT_TRUE(raw) << raw.error().message;
  int changes = 0;
  windowFollower follower([&] { ++changes; });
  watchedDescriptor input(fd_, watchedDescriptor::access::read, "standard input");
  ASSERT_TRUE(input.waitable());

  INPUT_RECORD resized{};
  resized.EventType = WINDOW_BUFFER_SIZE_EVENT;
  resized.Event.WindowBufferSizeEvent.dwSize = {100, 30};
  type({key('A', L'a'), key('A', L'a', 0, false), key(VK_UP, 0), key('C', 3, LEFT_CTRL_PRESSED), resized,
        key(0, L'\u00e9'), key(VK_RETURN, L'\r')});
  const std::string expected = "a\x1b[A\x03\xc3\xa9\r";
  std::string all;
  for (int i = 0; i < 10 && all.size() < expected.size(); ++i) {
    bool ready = false;
    input.await([&](bool) { ready = true; });
    ASSERT_TRUE(runLoopFor([&] { return ready; }));
    std::string block;
    auto got = readInto(input, block, 4096);
    ASSERT_TRUE(got && *got && **got > 0);
    all += block;
  }
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(runLoopFor([&] { return changes > 0; }));
}

// With line input the console edits the line itself; the remote side gets
// it with a line feed, and Ctrl-Z on a line of its own is the end.
TEST_F(consoleInput, editedLinesComeToTheirCtrlZ) {
  ASSERT_TRUE(::SetConsoleMode(input_, ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
  watchedDescriptor input(fd_, watchedDescriptor::access::read, "standard input");
  type({key('H', L'h'), key('I', L'i'), key(VK_RETURN, L'\r'), key('Z', 0x1a, LEFT_CTRL_PRESSED),
        key(VK_RETURN, L'\r')});
  std::string all;
  for (int i = 0; i < 10; ++i) {
    bool ready = false;
    input.await([&](bool) { ready = true; });
    ASSERT_TRUE(runLoopFor([&] { return ready; }));
    std::string block;
    auto got = readInto(input, block, 4096);
    ASSERT_TRUE(got && *got);
    if (**got == 0) break;
    all += block;
  }
  EXPECT_EQ(all, "hi\n");
}

}  // namespace
}  // namespace tw::platform
