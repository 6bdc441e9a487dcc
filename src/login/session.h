// The token and account state of an invocation.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "service/client.h"

namespace tw {

struct sessionState {
  std::string token;
  jsonObject account;  // the `me` answer for that token
};

result<sessionState> session(const client& c, const context& ctx, bool json);

}  // namespace tw
