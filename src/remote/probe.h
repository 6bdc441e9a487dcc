// The path to the leased machine taken one part at a time, each part timed:
// what a diagnosis needs to tell where a connection stops, and how long
// each part takes.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "remote/leased_machine.h"

namespace tw::remote {

using elapsed = std::chrono::steady_clock::duration;

// A fresh tunnel: its opening, then the wait for the SSH server's first bytes.
struct tunnelTimes {
  elapsed opening{};
  elapsed firstByte{};
};

// Opens the machine's tunnel (14 s, as every session has), waits under ctx
// for the SSH server's first bytes and closes it again.
core::result<tunnelTimes> timeTunnel(const leasedMachine& machine, const core::context& ctx);

// Opens the machine's tunnel and times the SSH handshake over it, with the
// pinned host key and the 12 s bound of every session; then closes both.
core::result<elapsed> timeHandshake(const leasedMachine& machine, const core::context& ctx);

}  // namespace tw::remote
