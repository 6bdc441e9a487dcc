// SSH over the WebSocket tunnel: one command or an interactive terminal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/streams.h"
#include "platform/websocket.h"
#include "remote/leased_machine.h"

namespace tw {

std::string shellQuote(std::string_view word);
std::string commandLine(const std::vector<std::string>& words);

// The tunnel's WebSocket address for a service origin: "http" becomes "ws",
// so https gives wss, and "/v1/ssh" follows.
std::string tunnelAddress(std::string_view origin);
// The exit status of a remote command ended by the named signal ("KILL"):
// 128 plus the signal's number, or 128 for a name this program does not know.
int signalStatus(std::string_view name);

// The machine's tunnel, opened under ctx with the lease's headers on the
// connection of the last request when it can carry it; an upgrade the service
// refuses gives "could not open SSH (HTTP <status>). ...".
result<std::unique_ptr<platform::tunnel>> openMachineTunnel(const leasedMachine& machine, const context& ctx);

// Runs `command` (an interactive terminal when empty) on the leased machine,
// with `input` as its standard input and its output and errors to the sinks.
outcome ssh(const leasedMachine& machine, const std::string& command, platform::byteSource input,
            platform::byteSink& output, platform::byteSink& errors);

}  // namespace tw
