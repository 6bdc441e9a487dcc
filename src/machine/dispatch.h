// The dispatcher of every machine command.
#pragma once

#include "cli/invocation.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/console.h"
#include "service/client.h"

namespace tw {

outcome execute(const client& c, const context& ctx, const invocation& inv, const platform::console& io);

}  // namespace tw
