// SSH over the WebSocket tunnel: one command or an interactive terminal.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "remote/streams.h"
#include "service/client.h"

namespace tw {

std::string shellQuote(std::string_view word);
std::string commandLine(const std::vector<std::string>& words);

// Runs `command` (an interactive terminal when empty) on the leased machine.
outcome ssh(const client& c, const context& ctx, const std::string& token, const std::string& leaseId,
            const std::string& hostKey, const std::string& command, byteSource input, byteSink& output);

}  // namespace tw
