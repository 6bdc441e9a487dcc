/*
 * Pins down how contexts form a chain: each withCancel or withTimeout makes a child, and deadlines
 * and cancellations pass from parent to child but not back. The tests turn a context's state into
 * short words through ending() and cause(), so one comparison covers both the message and the
 * deadline flag. Later tests follow the callbacks of onCancel, which live as long as the
 * subscription it returns.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// What err() says, in one comparable word: "live", or the ending's message
// marked with the flag that callers test.
std::string ending(const context& ctx) {
  auto e = ctx.err();
  if (!e) return "live";
  return e->message + (e->deadlineExceeded ? " [deadline]" : "");
}

// Reads the cancellation apart from any deadline, so an expired context that was not cancelled
// gives "none".
std::string cause(const context& ctx) {
  auto e = ctx.cancelCause();
  return e ? e->message : "none";
}

// The bracketed part is added by ending(), so a match proves the deadlineExceeded flag as well as
// the message.
const std::string deadlineEnding = "context deadline exceeded [deadline]";

// The context must have a deadline, since the optional is dereferenced unchecked. The extra
// millisecond puts the clock beyond it.
void waitPast(const context& ctx) { std::this_thread::sleep_until(*ctx.deadline() + 1ms); }

TEST(context, DeadlineIsTheEarliestAlongTheChain) {
  EXPECT_FALSE(context::background().deadline());
  EXPECT_FALSE(context::background().withCancel().deadline());

  auto parent = context::background().withTimeout(1h);
  // Two hours under a one-hour parent must give exactly the parent's deadline, also through a
  // withCancel layer between them.
  EXPECT_EQ(parent.withTimeout(2h).deadline(), parent.deadline());
  EXPECT_EQ(parent.withCancel().deadline(), parent.deadline());
  EXPECT_EQ(parent.withCancel().withTimeout(2h).deadline(), parent.deadline());

  // The clock is read before and after the call, so the new deadline must lie between before +
  // 1min and after + 1min however slowly the test runs.
  auto before = context::clock::now();
  auto shorter = parent.withCancel().withTimeout(1min);
  auto after = context::clock::now();
  ASSERT_TRUE(shorter.deadline());
  EXPECT_GE(*shorter.deadline(), before + 1min);
  EXPECT_LE(*shorter.deadline(), after + 1min);
  EXPECT_EQ(shorter.withTimeout(1h).deadline(), shorter.deadline());
}

TEST(context, ErrSaysWhichEndingCameFirst) {
  auto live = context::background().withTimeout(1h);
  EXPECT_EQ(ending(live), "live");

  // A zero timeout has already run out when it is first looked at, so no wait is needed.
  auto expired = context::background().withTimeout(0s);
  EXPECT_EQ(ending(expired), deadlineEnding);
  EXPECT_EQ(ending(expired.withCancel()), deadlineEnding);
  EXPECT_EQ(ending(expired.withTimeout(1h)), deadlineEnding);
  EXPECT_EQ(cause(expired), "none");

  // The cancel has to land within the 50 ms. The wait then lets the deadline pass, which must not
  // replace the ending already reached.
  auto cancelledInTime = context::background().withTimeout(50ms);
  cancelledInTime.cancel(error("stopped"));
  waitPast(cancelledInTime);
  EXPECT_EQ(ending(cancelledInTime), "stopped");

  // A cancellation after the deadline leaves err() at the deadline, here and
  // below; cancelCause, which ignores deadlines, still reports it.
  auto root = context::background().withCancel();
  // The deadline belongs to the unnamed context between root and child, so child has to find both
  // the deadline and the cancellation further up the chain.
  auto child = root.withTimeout(0s).withCancel();
  expired.cancel(error("stopped late"));
  root.cancel(error("stopped late"));
  for (const auto* late : {&expired, &child}) {
    EXPECT_EQ(ending(*late), deadlineEnding);
    EXPECT_EQ(cause(*late), "stopped late");
  }
  EXPECT_EQ(ending(root), "stopped late");
}

TEST(context, CancellationReachesDescendantsOnly) {
  auto root = context::background().withCancel();
  auto parent = root.withCancel();
  auto child = parent.withTimeout(1h);
  auto grandchild = child.withCancel();
  auto sibling = root.withCancel();

  // The cancelled flag is checked on each descendant below, so the whole error has to travel down,
  // not only its message.
  parent.cancel(error::cancellation("interrupt"));

  for (const auto* ended : {&parent, &child, &grandchild}) {
    EXPECT_EQ(ending(*ended), "interrupt");
    EXPECT_TRUE(ended->err().value_or(error()).cancelled);
    EXPECT_EQ(cause(*ended), "interrupt");
  }
  for (const auto* untouched : {&root, &sibling}) {
    EXPECT_EQ(ending(*untouched), "live");
    EXPECT_EQ(cause(*untouched), "none");
  }
}

TEST(context, FirstCauseWins) {
  auto twice = context::background().withCancel();
  twice.cancel(error("first"));
  twice.cancel(error("second"));
  EXPECT_EQ(ending(twice), "first");

  auto parent = context::background().withCancel();
  auto child = parent.withCancel();
  child.cancel(error("child first"));
  parent.cancel(error("parent later"));
  EXPECT_EQ(ending(child), "child first");
  EXPECT_EQ(ending(parent), "parent later");

  // lateChild is the grandchild's nearest cancelled ancestor, yet the grandchild reports the
  // parent's cause: the earliest cancellation counts, not the closest.
  auto earlyParent = context::background().withCancel();
  auto lateChild = earlyParent.withCancel();
  auto grandchild = lateChild.withCancel();
  earlyParent.cancel(error("parent first"));
  lateChild.cancel(error("child later"));
  EXPECT_EQ(ending(lateChild), "parent first");
  EXPECT_EQ(ending(grandchild), "parent first");
}

TEST(context, OnCancelRunsOnceForAnyCancellationAlongTheChain) {
  auto root = context::background().withCancel();
  auto parent = root.withCancel();
  auto child = parent.withCancel();
  auto sibling = parent.withCancel();
  // The middle context is a temporary that is gone after this statement, yet root's cancellation
  // must still get through to cousin.
  auto cousin = root.withCancel().withCancel();
  int childCalls = 0, parentCalls = 0, cousinCalls = 0;
  auto childWatch = child.onCancel([&] { ++childCalls; });
  auto parentWatch = parent.onCancel([&] { ++parentCalls; });
  auto cousinWatch = cousin.onCancel([&] { ++cousinCalls; });

  sibling.cancel(error("sibling"));
  auto grandchild = child.withCancel();
  grandchild.cancel(error("grandchild"));
  EXPECT_EQ(childCalls, 0);

  child.cancel(error("child"));
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(parentCalls, 0);
  EXPECT_EQ(cousinCalls, 0);

  // These reach child a second and third time and parent a second time, and the counts must stay
  // at one. Only root's cancellation concerns cousin.
  parent.cancel(error("parent"));
  root.cancel(error("root"));
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(parentCalls, 1);
  EXPECT_EQ(cousinCalls, 1);

  int lateCalls = 0;
  // Subscribing to a context that is already cancelled runs the callback at once, so a late
  // subscriber does not miss it.
  auto lateWatch = child.onCancel([&] { ++lateCalls; });
  EXPECT_EQ(lateCalls, 1);
  child.cancel(error("again"));
  EXPECT_EQ(lateCalls, 1);
}

TEST(context, OnCancelIgnoresDeadlines) {
  auto expired = context::background().withTimeout(0s);
  int calls = 0;
  auto watch = expired.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(context, DroppedSubscriptionIsNeverCalled) {
  auto root = context::background().withCancel();
  auto ctx = root.withCancel();
  int calls = 0;
  {
    auto dropped = ctx.onCancel([&] { ++calls; });
  }
  // Assigning an empty subscription must unsubscribe just as leaving the scope does.
  auto replaced = ctx.onCancel([&] { ++calls; });
  replaced = context::subscription();

  // One callback dropping a later one while the same cancellation runs them.
  context::subscription later;
  // first is registered before later and drops it while the cancellation is running, so a callback
  // must be checked again just before its turn.
  auto first = ctx.onCancel([&] { later = context::subscription(); });
  later = ctx.onCancel([&] { ++calls; });

  root.cancel(error("stopped"));
  ctx.cancel(error("stopped"));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tw::core
