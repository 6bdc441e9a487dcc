// Browser approval of a new login.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/os/console.h"
#include "service/client.h"

namespace tw::login {

// How long an approval waits for the user, from the prompt on.
inline constexpr auto approvalDeadline = std::chrono::minutes(5);
inline constexpr const char* approvalTimeoutMessage = "approval timed out. Run the same command to try again";

using approvalPrompt = std::function<void(const std::string& address)>;

// The code that the approval address carries: the first 8 bytes of SHA-256
// over the proof's hex digits, in hex.
std::string approvalCode(const std::string& proof);
// Prints the two approval lines on io.err and opens a browser where that is allowed.
approvalPrompt newApprovalPrompt(const service::client& c, bool interactive, const platform::console& io);

// Runs the approval exchange and returns the approved token.
core::result<std::string> approveLogin(const service::client& c, const core::context& ctx, const approvalPrompt& prompt);

}  // namespace tw::login
