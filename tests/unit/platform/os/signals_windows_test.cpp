#include "platform/os/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "platform/os/detail/console_windows.h"
#include "platform/os/loop.h"

namespace tw::platform {

using core::context;

namespace {

using namespace std::chrono_literals;

// The system calls the control handler on a thread of its own; so do these
// tests. For a close the handler must not return: the system would end the
// process at once, before the program has put the terminal back.
struct controlCall {
  explicit controlCall(DWORD event) : returned(std::make_shared<std::atomic<int>>(-1)) {
    std::thread([event, returned = returned] { *returned = detail::consoleControl(event); }).detach();
  }
  // What the handler returned, once it has (-1 until then).
  int result(std::chrono::milliseconds patience = 1s) const {
    for (auto waited = 0ms; *returned < 0 && waited < patience; waited += 10ms) std::this_thread::sleep_for(10ms);
    return *returned;
  }
  std::shared_ptr<std::atomic<int>> returned;
};

std::unique_ptr<signalWatch> interrupts(const context& ctx) { return std::make_unique<interruptWatch>(ctx); }
std::unique_ptr<signalWatch> terminations(const context& ctx) { return std::make_unique<terminationWatch>(ctx); }

// These tests share the process's one handler, in this order: once an event
// that ends the program has been caught, later ones are ignored for good.
TEST(consoleControl, withoutAWatchAnEventIsLeftToTheSystem) {
  { interruptWatch watch(context::background()); }
  { terminationWatch watch(context::background()); }
  EXPECT_EQ(controlCall(CTRL_C_EVENT).result(), FALSE);
  EXPECT_EQ(controlCall(CTRL_BREAK_EVENT).result(), FALSE);
}

struct watching {
  DWORD event;
  std::function<std::unique_ptr<signalWatch>(const context&)> watch;
  int signal;
  std::string cause;
  bool closes;
};

const watching watches[] = {
    {CTRL_C_EVENT, interrupts, 2, "interrupt signal received", false},
    {CTRL_BREAK_EVENT, terminations, 15, "terminated by signal 15", false},
    {CTRL_CLOSE_EVENT, terminations, 1, "terminated by signal 1", true},
    {CTRL_LOGOFF_EVENT, terminations, 15, "terminated by signal 15", true},
    {CTRL_SHUTDOWN_EVENT, terminations, 15, "terminated by signal 15", true},
};

TEST(consoleControl, aWatchedEventCancelsTheContextWithItsSignal) {
  for (const auto& w : watches) {
    SCOPED_TRACE(w.cause + (w.closes ? ", closing" : ""));
    context ctx = context::background();
    auto watch = w.watch(ctx);
    controlCall call(w.event);
    auto waited = sleepFor(ctx, 3s);
    ASSERT_FALSE(waited) << "ended by the time, not by the event";
    EXPECT_EQ(waited.error().signal, w.signal);
    EXPECT_TRUE(waited.error().cancelled);
    EXPECT_EQ(waited.error().message, w.cause);
    ASSERT_TRUE(watch->caught());
    EXPECT_EQ(watch->caught()->signal, w.signal);
    if (w.closes) {
      EXPECT_EQ(call.result(200ms), -1) << "the handler returned, and the system would end the process";
    } else {
      EXPECT_EQ(call.result(), TRUE);
    }
  }
}

TEST(consoleControl, afterACaughtEventLaterOnesNeverEndTheProcess) {
  context ctx = context::background();
  {
    interruptWatch watch(ctx);
    controlCall first(CTRL_C_EVENT);
    ASSERT_FALSE(sleepFor(ctx, 3s));
    controlCall second(CTRL_C_EVENT);
    EXPECT_EQ(second.result(), TRUE);
    (void)sleepFor(context::background(), 50ms);
  }
  EXPECT_EQ(controlCall(CTRL_C_EVENT).result(), TRUE) << "handled, so that the system leaves the process alone";
  EXPECT_EQ(controlCall(CTRL_BREAK_EVENT).result(), TRUE);
  EXPECT_EQ(ctx.cancelCause()->signal, 2);
}

}  // namespace
}  // namespace tw::platform
