// A login at work: the client with the token it was approved for. Requests
// that need a login and the tunnel to the leased machine carry the token from
// here, and from nowhere else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/net/http.h"
#include "platform/net/websocket.h"
#include "service/client.h"

namespace tw::service {

// The tunnel's WebSocket address for a service origin: "http" becomes "ws",
// so https gives wss, and "/v1/ssh" follows.
std::string tunnelAddress(std::string_view origin);

struct authorizedSession {
  const client& service;
  std::string token;  // the bearer token of the login

  // One exchange (as requestWithoutLogin) with the token; an empty one sends no
  // "Authorization" header.
  core::result<core::jsonObject> request(const core::context& ctx, std::string_view endpoint,
                             const std::optional<core::jsonObject>& body = std::nullopt) const;

  // The request headers that open the tunnel to the lease's machine.
  std::vector<platform::httpHeader> tunnelHeaders(std::string_view leaseId) const;

  // The tunnel to the lease's machine, opened within 14 s under ctx and bound
  // to ctx from then on: a two-way byte stream. A refusal with an HTTP answer
  // gives "could not open SSH (HTTP %d). Check the rental and terminal
  // limit"; no answer, the dial error ("failed to WebSocket dial: ...").
  core::result<std::unique_ptr<platform::webSocketStream>> openTunnel(const core::context& ctx,
                                                                std::string_view leaseId) const;
};

}  // namespace tw::service
