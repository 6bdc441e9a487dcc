// Status display and stop.
#pragma once

#include <string>

#include "cli/invocation.h"
#include "core/error.h"
#include "core/json.h"
#include "service/client.h"

namespace tw {

outcome show(const jsonObject& account, const jsonObject* lease, const std::string& machine,
             const std::string& state, const invocation& inv);
status release(const client& c, const std::string& token, const jsonObject& lease);

}  // namespace tw
