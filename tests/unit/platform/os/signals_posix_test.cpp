#include "platform/os/signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/context.h"
#include "platform/os/loop.h"
#include "support/child_process.h"

namespace tw::platform {

using core::context;
using testing::exitedWith, testing::inChild;

namespace {

using namespace std::chrono_literals;

// A watch over the invocation's context, of the kind that catches `signal`.
struct watching {
  int signal;
  std::function<std::unique_ptr<signalWatch>(const context&)> watch;
  std::string cause;
};

std::unique_ptr<signalWatch> interrupts(const context& ctx) { return std::make_unique<interruptWatch>(ctx); }
std::unique_ptr<signalWatch> terminations(const context& ctx) { return std::make_unique<terminationWatch>(ctx); }

const watching watches[] = {
    {SIGINT, interrupts, "interrupt signal received"},
    {SIGTERM, terminations, "terminated by signal 15"},
    {SIGHUP, terminations, "terminated by signal 1"},
    {SIGQUIT, terminations, "terminated by signal 3"},
};

// The signal cancels the context with a cause that carries it, which is also
// what a wait on the context ends with and what the watch says it caught.
TEST(signalWatch, aCaughtSignalCancelsTheContextWithItsCause) {
  for (const auto& w : watches) {
    int status = inChild([&] {
      context ctx = context::background();
      auto watch = w.watch(ctx);
      ::kill(::getpid(), w.signal);
      auto waited = sleepFor(ctx, 3s);
      if (waited) return 1;  // ended by the time, not by the signal
      const auto& e = waited.error();
      bool carried = e.signal == w.signal && e.cancelled && e.message == w.cause;
      bool told = watch->caught() && watch->caught()->signal == w.signal;
      return carried && told ? 0 : 2;
    });
    EXPECT_TRUE(exitedWith(status, 0)) << w.cause << ": " << status;
  }
}

// The first signal's cause stays; a second signal, even after the watch has
// gone, leaves the process alive to report the first.
TEST(signalWatch, theFirstSignalWinsAndLaterOnesNeverEndTheProcess) {
  int status = inChild([] {
    context ctx = context::background();
    {
      terminationWatch watch(ctx);
      ::kill(::getpid(), SIGHUP);
      if (sleepFor(ctx, 3s)) return 1;
      ::kill(::getpid(), SIGTERM);
      (void)sleepFor(context::background(), 100ms);
      if (watch.caught()->signal != SIGHUP) return 2;
    }
    ::kill(::getpid(), SIGTERM);
    return ctx.cancelCause()->signal == SIGHUP ? 0 : 3;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

// Each signal that a watch stood for ends the process again once the watch
// has gone without one.
TEST(signalWatch, withoutASignalLeavesEachDefaultAction) {
  for (const auto& w : watches) {
    int status = inChild([&] {
      rlimit noCore{0, 0};  // SIGQUIT's default action would leave a core file
      ::setrlimit(RLIMIT_CORE, &noCore);
      w.watch(context::background()).reset();
      ::kill(::getpid(), w.signal);
      return 0;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == w.signal) << w.cause << ": " << status;
  }
}

// The first interrupt cancels the context; later ones, even after the watch
// has gone, leave the process alive to report it. Without an interrupt the
// watch leaves SIGINT as it found it.
TEST(interruptWatch, laterInterruptsNeverEndTheProcess) {
  int status = inChild([] {
    context ctx = context::background();
    {
      interruptWatch watch(ctx);
      ::kill(::getpid(), SIGINT);
      if (sleepFor(ctx, 3s)) return 1;  // ended by the interrupt, not by the time
      ::kill(::getpid(), SIGINT);
    }
    ::kill(::getpid(), SIGINT);
    return ctx.cancelCause() ? 0 : 2;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

TEST(interruptWatch, withoutAnInterruptLeavesTheDefaultAction) {
  int status = inChild([] {
    { interruptWatch watch(context::background()); }
    ::kill(::getpid(), SIGINT);
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// A write to a pipe whose reader has gone: its errno, when the process lives.
int writeToAGoneReader() {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);
  ssize_t n = ::write(ends[1], "x", 1);
  int saved = n < 0 ? errno : 0;
  ::close(ends[1]);
  return saved;
}

// While any holder lives, a write to a reader that has gone fails with EPIPE;
// once the last one has gone, SIGPIPE ends the process again.
TEST(pipeSignalIgnored, overlappingHoldersKeepItIgnoredUntilTheLastGoes) {
  int status = inChild([] {
    std::optional<pipeSignalIgnored> outer(std::in_place);
    {
      pipeSignalIgnored inner;
      if (writeToAGoneReader() != EPIPE) return 1;
    }
    if (writeToAGoneReader() != EPIPE) return 2;
    pipeSignalIgnored moved(std::move(*outer));
    outer.reset();
    if (writeToAGoneReader() != EPIPE) return 3;
    return 0;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  int after = inChild([] {
    { pipeSignalIgnored held; }
    (void)writeToAGoneReader();
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(after) && WTERMSIG(after) == SIGPIPE) << after;
}

}  // namespace
}  // namespace tw::platform
