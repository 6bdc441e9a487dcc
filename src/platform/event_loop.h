// Inside the platform layer only: the Asio loop that carries every wait.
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
status runUntil(const context& ctx, const std::function<bool()>& done, const std::function<void()>& abort);

}  // namespace tw::platform
