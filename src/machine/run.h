// Remote runs of a script file, or of a command line in JSON mode.
#pragma once

#include <string>

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "service/client.h"

namespace tw {

// Reads and checks the script; the run request body {"name", "data"}.
result<jsonObject> upload(const std::string& path);
// Starts the run and follows it to its end; the run result.
result<jsonObject> run(const client& c, const context& ctx, const std::string& token, jsonObject body,
                       const jsonObject& account, const jsonObject& lease, const invocation& inv);
// "Exit 0  ·  1.23 s  ·  56.8 MiB peak RAM  ·  4.32 W peak board power"
std::string summary(const jsonObject& run);
// The piece of `output` to print after `seen` was printed.
std::string_view newOutputPiece(std::string_view seen, std::string_view output);

}  // namespace tw
