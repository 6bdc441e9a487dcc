// For the rooms of the platform floor only: the Asio loop that carries every
// wait, and the ways it is run.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

#include "core/context.h"
#include "core/error.h"

namespace tw::platform {

boost::asio::io_context& eventLoop();

// Runs the loop until `done()` is true. When `ctx` is cancelled or its deadline
// passes first, `abort()` is called once (it should cancel the pending
// operations, whose handlers then make `done()` true) and ctx's error is
// returned after the loop has drained them.
core::status runUntil(const core::context& ctx, const std::function<bool()>& done, const std::function<void()>& abort);

// Runs the loop's handlers one at a time until `done()` is true or nothing is
// left to run that could make it so: the one place that turns the loop.
void runLoopUntil(const std::function<bool()>& done);

}  // namespace tw::platform
