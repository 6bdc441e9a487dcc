// The JSON exchange beneath the service layer's two faces: an authorized
// session's requests and the requests that carry no login. Above this
// layer no code holds a token to pass here.
#pragma once

#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "service/client.h"

namespace tw::service::detail {

// One exchange: GET without a body, POST with one; 30 s under ctx. The token,
// when not empty, goes in the "Authorization" header.
core::result<core::jsonObject> exchangeJson(const client& c, const core::context& ctx, std::string_view endpoint,
                                            std::string_view token,
                                            const std::optional<core::jsonObject>& body = std::nullopt);

}  // namespace tw::service::detail
