// The JSON request exchange with the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/net/http.h"
#include "service/client.h"

namespace tw::service {

// Sent with every request and with the tunnel's opening.
inline constexpr std::string_view userAgent = "Tarnwick/3";

// "Authorization": "Bearer " and the token.
platform::httpHeader authorizationHeader(std::string_view token);

// A refusal by the service: an error whose refusalStatus is the HTTP status and
// whose text is the printable message alone.
core::error responseError(int status, std::string message);

// Requests that need a login go through an authorizedSession; these are the
// exchanges (30 s under ctx) that carry none ("status", "claim").
core::result<core::jsonObject> requestWithoutLogin(const client& c, const core::context& ctx, std::string_view endpoint,
                                       const std::optional<core::jsonObject>& body = std::nullopt);

// The member as text, "" when it is missing or not a string.
std::string textMember(const core::jsonObject& object, std::string_view key);
// True when `err` is, or wraps, a responseError with `status`.
bool refused(const core::error& err, int status);

}  // namespace tw::service
