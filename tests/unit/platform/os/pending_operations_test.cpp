#include "platform/os/pending_operations.h"

#include <gtest/gtest.h>

#include <memory>

namespace tw::platform {
namespace {

// An object that counts its operations and says when it has gone.
struct owned {
  explicit owned(bool& gone) : gone_(gone) {}
  ~owned() { gone_ = true; }
  bool& gone_;
  pendingOperations<owned> pending;
};

TEST(pendingOperations, aLeftObjectGoesAtOnceWhenNothingIsUnderWay) {
  bool gone = false;
  auto o = std::make_unique<owned>(gone);
  { auto finished = o->pending.start(); }
  EXPECT_TRUE(o->pending.idle());
  auto* raw = o.get();
  raw->pending.leave(std::move(o));
  EXPECT_TRUE(gone);
}

// Copies and moves of a handler each count as long as they live; the object
// ends with the last of them, whichever it is.
TEST(pendingOperations, aLeftObjectGoesWithTheLastOperation) {
  bool gone = false;
  auto o = std::make_unique<owned>(gone);
  auto& pending = o->pending;
  auto first = pending.start();
  auto copy = first;
  auto moved = std::move(first);
  EXPECT_FALSE(pending.idle());
  pending.leave(std::move(o));
  { auto finished = std::move(copy); }
  EXPECT_FALSE(gone);
  { auto last = std::move(moved); }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tw::platform
