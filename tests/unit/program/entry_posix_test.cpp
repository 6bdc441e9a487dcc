/*
 * Checks how an outcome becomes a process exit status, first from hand-made causes and then from
 * real signals. In the second test a child process sets up both watches on one context, signals
 * itself, and passes the error that ends its sleep through exitStatus. The child's own exit code
 * carries the verdict back.
 */
#include "entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "core/context.h"
#include "platform/os/loop.h"
#include "platform/os/signals.h"
#include "support/child_process.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using core::context, core::error, core::outcome;
using testing::exitedWith, testing::inChild;

TEST(exitStatus, aSignalsCauseEndsTheProcessAsTheSignalWould) {
  struct row {
    std::string name;
    outcome ended;
    int status;
  };
  // A signal's cause gives 128 plus its number, so SIGTERM (15) gives 143 even when wrapped and
  // paired with code 1. A remote 256 becomes 255, since an exit keeps only the low eight bits and
  // 256 would read as success.
  const row rows[] = {
      {"interrupt", outcome::failed(platform::interruptCause()), 130},
      {"wrapped interrupt", outcome::failed(platform::interruptCause().wrap("Get \"u\": ")), 130},
      {"termination", outcome::failed(platform::signalCause(SIGTERM)), 143},
      {"hang-up, quietly", outcome::endedBy(platform::signalCause(SIGHUP)), 129},
      {"wrapped termination", outcome::failed(platform::signalCause(SIGTERM).wrap("ssh: handshake failed: "), 1), 143},
      {"plain failure", outcome::failed(error("no machine to stop")), 1},
      {"remote status", outcome::ok(3), 3},
      {"remote status without a low byte", outcome::ok(256), 255},
  };
  for (const auto& r : rows) EXPECT_EQ(exitStatus(r.ended), r.status) << r.name;
}

// From the signal to the status: the watch's cause, as a wait that it ended
// reports it, gives the status that the signal itself would have given.
TEST(exitStatus, aCaughtSignalReachesTheStatus) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    int status = inChild([signal] {
      context ctx = context::background();
      platform::interruptWatch interrupts(ctx);
      platform::terminationWatch terminations(ctx);
      ::kill(::getpid(), signal);
      auto waited = platform::sleepFor(ctx, 3s);
      // 1 means the sleep ran its full time; 2, below, means the wrong status.
      if (waited) return 1;
      return exitStatus(outcome::failed(waited.error().wrap("wait: "))) == 128 + signal ? 0 : 2;
    });
    EXPECT_TRUE(exitedWith(status, 0)) << signal << ": " << status;
  }
}

}  // namespace
}  // namespace tw
