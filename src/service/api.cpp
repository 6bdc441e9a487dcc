#include "service/api.h"

#include <chrono>

#include "platform/json/json_reader.h"
#include "core/safe_text.h"
#include "service/detail/exchange.h"

namespace tw::service {

using core::context, core::encodeJson, core::error, core::fail, core::jsonObject, core::result,
      core::safeText, core::status;

namespace {

constexpr auto requestDeadline = std::chrono::seconds(30);
// A service that sends more cannot make the program read more.
constexpr std::size_t answerLimit = 2 * 1024 * 1024;

// Of the POSTs, only a release has the outcome of one when the service gets
// it twice: the second finds the lease ended and is refused as "current lease
// is required", which counts as success. A second lease request could take a
// second lease, a second run would replace the first, and a second claim
// finds its approval spent, so those are never sent again once the service
// may have read them.
bool idempotent(std::string_view endpoint) { return endpoint == "release"; }

platform::httpRequest makeRequest(const client& c, std::string_view endpoint, std::string_view token,
                                  std::optional<std::string> body) {
  platform::httpRequest request;
  request.method = body ? "POST" : "GET";
  request.idempotent = body && idempotent(endpoint);
  request.url = c.base + "/v1/" + std::string(endpoint);
  request.headers.push_back({"User-Agent", std::string(userAgent)});
  request.headers.push_back({"Accept", "application/json"});
  if (!token.empty()) request.headers.push_back(authorizationHeader(token));
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

// A success whose answer is not an object. An interrupt that struck while the
// body was arriving stays recognisable, so the invocation still ends as interrupted.
error invalidResponse(const std::optional<error>& bodyError) {
  error invalid("invalid response from Tarnwick");
  if (bodyError) {
    invalid.cancelled = bodyError->cancelled;
    invalid.signal = bodyError->signal;
  }
  return invalid;
}

}  // namespace

platform::httpHeader authorizationHeader(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

error responseError(int status, std::string message) { return error::refusal(status, std::move(message)); }

result<jsonObject> detail::exchangeJson(const client& c, const context& ctx, std::string_view endpoint,
                                        std::string_view token, const std::optional<jsonObject>& body) {
  context requestCtx = ctx.withTimeout(requestDeadline);
  std::optional<std::string> encoded;
  if (body) {
    auto bytes = encodeJson(*body);
    if (!bytes) return fail(bytes.error());
    encoded = std::move(*bytes);
  }

  auto response = c.http->exchange(requestCtx, makeRequest(c, endpoint, token, std::move(encoded)), answerLimit);
  if (!response) return fail(response.error());

  // A body that failed part way is decoded as far as it came; a cut-off object
  // then fails to decode.
  auto answer = platform::readJsonObject(response->body);
  if (response->status >= 200 && response->status <= 299) {
    if (!answer) return fail(invalidResponse(response->bodyError));
    return std::move(*answer);
  }
  std::string message = answer ? textMember(*answer, "error") : "";
  if (!message.empty()) return fail(responseError(response->status, safeText(message)));
  return fail(responseError(response->status, "request refused (HTTP " + std::to_string(response->status) + ")"));
}

result<jsonObject> requestWithoutLogin(const client& c, const context& ctx, std::string_view endpoint,
                                       const std::optional<jsonObject>& body) {
  return detail::exchangeJson(c, ctx, endpoint, "", body);
}

std::string textMember(const jsonObject& object, std::string_view key) {
  const std::string* text = object.string(key);
  return text ? *text : std::string();
}

bool refused(const error& err, int status) { return err.refusalStatus == status; }

}  // namespace tw::service
