/*
 * Puts the login's token on JSON requests and on the tunnel's WebSocket upgrade, both sent through
 * the client's one HTTP transport. A request passes straight to exchangeJson, while openTunnel
 * derives the address from the client's base and the headers from token and lease, then reduces a
 * failed opening to a single error.
 */
#include "service/authorized_session.h"

#include <chrono>

#include "service/api.h"
#include "service/detail/exchange.h"

namespace tw::service {

using core::context, core::fail, core::jsonObject, core::result, core::status;

namespace {

constexpr auto tunnelOpenTimeout = std::chrono::seconds(14);

}  // namespace

std::string tunnelAddress(std::string_view origin) {
  if (origin.starts_with("http")) origin.remove_prefix(4);
  return "ws" + std::string(origin) + "/v1/ssh";
}

result<jsonObject> authorizedSession::request(const context& ctx, std::string_view endpoint,
                                              const std::optional<jsonObject>& body) const {
  return detail::exchangeJson(service, ctx, endpoint, token, body);
}

std::vector<platform::httpHeader> authorizedSession::tunnelHeaders(std::string_view leaseId) const {
  return {
      authorizationHeader(token),
      {"X-Tarnwick-Lease", std::string(leaseId)},
      {"User-Agent", std::string(userAgent)},
  };
}

result<std::unique_ptr<platform::webSocketStream>> authorizedSession::openTunnel(const context& ctx,
                                                                                 std::string_view leaseId) const {
  // The transport carries the upgrade on the connection of the last request
  // (the account state's): no new connection, no new TLS handshake.
  auto opened = service.http->openTunnel(
      ctx, {tunnelAddress(service.base), tunnelHeaders(leaseId), tunnelOpenTimeout});
  if (opened) return std::move(*opened);
  // Status 0 means that no HTTP answer came, so the transport's own error is returned below.
  if (int status = opened.error().httpStatus; status != 0)
    return fail("could not open SSH (HTTP " + std::to_string(status) + "). Check the rental and terminal limit");
  return fail(opened.error().err);
}

}  // namespace tw::service
