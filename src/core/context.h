// A cancellation context: the lifetime of one operation, ended by a deadline or
// by cancellation of itself or of any context it derives from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace tw::core {

class context {
 public:
  using clock = std::chrono::steady_clock;

  // The root of every chain: never ends by itself.
  static context background();

  // A child that also ends at now + timeout (or at the parent's earlier deadline).
  context withTimeout(clock::duration timeout) const;
  // A child that cancel() can end without ending the parent.
  context withCancel() const;

  // Ends this context and every context derived from it; the first cause wins.
  void cancel(error cause) const;

  // The reason this context has ended, or nothing while it is still live: the
  // cancellation cause, or "context deadline exceeded".
  std::optional<error> err() const;
  // The earliest deadline along the chain, if any.
  std::optional<clock::time_point> deadline() const;
  // The cancellation cause of this context or an ancestor, ignoring deadlines.
  std::optional<error> cancelCause() const;

  // Runs `callback` once when this context or an ancestor is cancelled (not on a
  // deadline, which waiters watch with their own timers). Dropping the
  // subscription unregisters it.
  class subscription {
   public:
    subscription() = default;
    subscription(subscription&&) noexcept = default;
    subscription& operator=(subscription&&) noexcept = default;
    ~subscription();

   private:
    friend class context;
    struct entry;
    std::shared_ptr<entry> entry_;
  };
  [[nodiscard]] subscription onCancel(std::function<void()> callback) const;

  static error deadlineError();

 private:
  struct node;
  explicit context(std::shared_ptr<node> n) : node_(std::move(n)) {}
  std::shared_ptr<node> node_;
};

}  // namespace tw::core
