// Reading service answers.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tw::platform {

// The first JSON value of `body` after optional white space, which must be an
// object; whatever follows it is not examined. Numbers become doubles and raw
// invalid UTF-8 inside strings is kept as it is. Anything else (empty,
// malformed, cut off, not an object) is an error.
core::result<core::jsonObject> readJsonObject(std::string_view body);

}  // namespace tw::platform
