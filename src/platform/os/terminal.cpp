/*
 * Runs a callback on window changes by holding one signal catcher for the follower's lifetime.
 */
#include "platform/os/terminal.h"

#include <utility>

#include "platform/os/detail/signal_channel.h"

namespace tw::platform {

using detail::signalCatcher, detail::signalEnds;

struct windowFollower::impl {
  // The signal's number is dropped, since only one signal is caught.
  explicit impl(std::function<void()> changed)
      : catcher({detail::windowChangeSignal()}, signalEnds::nothing, [changed](int) { changed(); }) {}
  signalCatcher catcher;
};

windowFollower::windowFollower(std::function<void()> changed) : impl_(std::make_unique<impl>(std::move(changed))) {}
windowFollower::~windowFollower() = default;

}  // namespace tw::platform
