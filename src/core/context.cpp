#include "core/context.h"

#include <algorithm>
#include <vector>

namespace tw::core {

struct context::subscription::entry {
  std::function<void()> callback;
  bool fired = false;
};

struct context::node {
  std::shared_ptr<node> parent;
  std::optional<clock::time_point> deadline;
  std::optional<error> cause;
  clock::time_point cancelledAt;
  std::vector<std::weak_ptr<subscription::entry>> subscribers;
};

context context::background() { return context(std::make_shared<node>()); }

context context::withTimeout(clock::duration timeout) const {
  auto n = std::make_shared<node>();
  n->parent = node_;
  n->deadline = clock::now() + timeout;
  if (auto inherited = deadline(); inherited && *inherited < *n->deadline) n->deadline = inherited;
  return context(n);
}

context context::withCancel() const {
  auto n = std::make_shared<node>();
  n->parent = node_;
  n->deadline = deadline();
  return context(n);
}

void context::cancel(error cause) const {
  // Ended already, by this context's or an ancestor's cancellation: that cause stays.
  if (cancelCause()) return;
  node_->cause = std::move(cause);
  node_->cancelledAt = clock::now();
  // Callbacks may drop subscriptions, so work on a copy.
  auto subscribers = node_->subscribers;
  for (auto& weak : subscribers) {
    if (auto e = weak.lock(); e && !e->fired) {
      e->fired = true;
      e->callback();
    }
  }
}

std::optional<error> context::cancelCause() const {
  for (auto n = node_; n; n = n->parent)
    if (n->cause) return n->cause;
  return std::nullopt;
}

std::optional<error> context::err() const {
  auto d = deadline();
  // cancel() refuses a node below a cancelled one, so the nearest cause is the earliest.
  for (auto n = node_; n; n = n->parent) {
    if (!n->cause) continue;
    if (d && *d <= n->cancelledAt) break;  // the deadline came first
    return n->cause;
  }
  if (d && clock::now() >= *d) return deadlineError();
  return std::nullopt;
}

std::optional<context::clock::time_point> context::deadline() const {
  std::optional<clock::time_point> earliest;
  for (auto n = node_; n; n = n->parent)
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  return earliest;
}

error context::deadlineError() {
  error e("context deadline exceeded");
  e.deadlineExceeded = true;
  return e;
}

context::subscription::~subscription() {
  if (entry_) entry_->fired = true;  // the weak entries in the nodes expire with it
}

context::subscription context::onCancel(std::function<void()> callback) const {
  subscription s;
  s.entry_ = std::make_shared<subscription::entry>();
  s.entry_->callback = std::move(callback);
  if (cancelCause()) {
    s.entry_->fired = true;
    s.entry_->callback();
    return s;
  }
  // Every node along the chain can be cancelled later (the root by the interrupt
  // watcher), so register with all of them.
  for (auto n = node_; n; n = n->parent) {
    std::erase_if(n->subscribers, [](const auto& w) { return w.expired(); });
    n->subscribers.push_back(s.entry_);
  }
  return s;
}

}  // namespace tw::core
