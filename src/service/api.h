// The JSON request exchange with the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "service/client.h"

namespace tw {

// Sent with every request and with the tunnel's opening.
inline constexpr std::string_view userAgent = "Tarnwick/3";

// A refusal by the service: an error whose refusalStatus is the HTTP status and
// whose text is the printable message alone.
error responseError(int status, std::string message);

// One exchange: GET without a body, POST with one; 30 s under ctx.
result<jsonObject> api(const client& c, const context& ctx, std::string_view endpoint, std::string_view token,
                       const std::optional<jsonObject>& body = std::nullopt);

// The member as text, "" when it is missing or not a string.
std::string str(const jsonObject& object, std::string_view key);
// True when `err` is, or wraps, a responseError with `status`.
bool refused(const error& err, int status);

}  // namespace tw
