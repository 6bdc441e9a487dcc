/*
 * Sends the process a real SIGINT while approveLogin waits, and expects the wait to end as a
 * cancellation with the signal's message and without a request sent.
 */
#include "login/approval.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/signals.h"
#include "support/clients.h"
#include "support/fake_service.h"

namespace tw::login {

using core::context;

namespace {

using namespace std::chrono_literals;
using testing::fakeService;
using testing::testClient;

// SIGINT from elsewhere in the process while the approval waits.
TEST(pairingInterrupted, duringTheWaitEndsWithTheCancellation) {
  auto fake = std::make_shared<fakeService>();
  service::client c = testClient(fake);
  auto ctx = context::background().withCancel();
  // Has to exist before the signal is sent, since the default action of SIGINT would end the test
  // program.
  platform::interruptWatch watch(ctx);
  std::thread interrupter;
  auto token = approveLogin(c, ctx, [&](const std::string&) {
    // Started from the prompt, so that the signal cannot come before the approval has begun.
    interrupter = std::thread([] {
      std::this_thread::sleep_for(100ms);
      ::kill(::getpid(), SIGINT);
    });
  });
  // Joined before the first ASSERT, which may return early: destroying a joinable thread ends the
  // program.
  interrupter.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().cancelled);
  EXPECT_EQ(token.error().message, "interrupt signal received");
  EXPECT_TRUE(fake->requests.empty());
}

}  // namespace
}  // namespace tw::login
