// For the rooms of the platform floor only: the asynchronous operations under
// way on an object whose completion handlers refer to it, and how it ends.
#pragma once

#include <memory>
#include <utility>

namespace tw::platform {

// Each handler handed to Asio or Beast carries one `operation`, from the start
// of what it completes until the handler itself is gone, whether it ran or was
// destroyed unrun; so the count is right on every way out of a handler, and
// an early return cannot forget to say so.
//
// An owner that lets the object go while operations are still under way
// leaves it to them (`leave`): the object ends with the last of them, when the
// event loop next runs, and letting go never runs the loop itself.
template <class Owned>
class pendingOperations {
  struct shared {
    int count = 0;
    std::unique_ptr<Owned> left;  // the object, once its owner has let it go
  };

 public:
  class operation {
   public:
    explicit operation(std::shared_ptr<shared> s) : s_(std::move(s)) { ++s_->count; }
    operation(const operation& other) : s_(other.s_) {
      if (s_) ++s_->count;
    }
    operation(operation&& other) noexcept = default;
    operation& operator=(const operation&) = delete;
    operation& operator=(operation&&) = delete;
    ~operation() {
      if (!s_ || --s_->count > 0) return;
      // The last one: a left object goes now. The count outlives it, as this
      // operation still holds it.
      auto gone = std::move(s_->left);
    }

   private:
    std::shared_ptr<shared> s_;
  };

  // To be held by the handler of an operation that starts now.
  operation start() { return operation(s_); }
  bool idle() const { return s_->count == 0; }

  // `owned`, the object that holds this count, goes now when nothing is under
  // way, else with the last operation.
  void leave(std::unique_ptr<Owned> owned) {
    if (idle()) return;  // `owned` goes on the way out
    s_->left = std::move(owned);
  }

 private:
  std::shared_ptr<shared> s_ = std::make_shared<shared>();
};

}  // namespace tw::platform
