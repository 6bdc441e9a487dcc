// The unit tests' stand-in for the service, behind the HTTP transport: canned
// answers by endpoint, and a record of every request the program sent, with
// when it came.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json_reader.h"
#include "platform/net/http.h"

namespace tw::testing {

// One request as the service saw it.
struct seenRequest : platform::httpRequest {
  std::chrono::steady_clock::time_point at;

  std::string header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return h.value;
    return "";
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return true;
    return false;
  }
};

class fakeService : public platform::httpTransport {
 public:
  // Queues an answer for the endpoint ("me", "lease", ...). The answers of an
  // endpoint go out in order, and its last one is repeated for every further
  // request.
  void answer(const std::string& endpoint, std::string body, int status = 200) {
    answers_[endpoint].push_back({platform::httpResponse{status, std::move(body), std::nullopt}, std::nullopt});
  }
  // Queues a request to the endpoint that gets no answer at all: the
  // transport fails with `message`.
  void failWith(const std::string& endpoint, std::string message) {
    answers_[endpoint].push_back({{}, std::move(message)});
  }
  // Drops every queued answer, for a table whose rows each queue their own.
  void forgetAnswers() { answers_.clear(); }

  core::result<platform::httpResponse> exchange(const core::context&, const platform::httpRequest& request,
                                                std::size_t) override {
    requests.push_back({request, std::chrono::steady_clock::now()});
    auto& queue = answers_[endpointOf(request.url)];
    if (queue.empty()) return std::unexpected(core::error("Get \"" + request.url + "\": no answer configured"));
    queued next = queue.front();
    if (queue.size() > 1) queue.pop_front();
    if (next.failure) return core::fail(*next.failure);
    return next.response;
  }

  // The requests sent to one endpoint, in order.
  std::vector<platform::httpRequest> sentTo(const std::string& endpoint) const {
    std::vector<platform::httpRequest> sent;
    for (const auto& request : requests)
      if (endpointOf(request.url) == endpoint) sent.push_back(request);
    return sent;
  }

  // The requests so far as "GET /v1/me", their URLs after `base`.
  std::vector<std::string> paths(const std::string& base) const {
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.method + " " + request.url.substr(base.size()));
    return out;
  }

  std::vector<seenRequest> requests;

 private:
  struct queued {
    platform::httpResponse response;
    std::optional<std::string> failure;
  };

  static std::string endpointOf(const std::string& url) {
    auto at = url.rfind("/v1/");
    return at == std::string::npos ? url : url.substr(at + 4);
  }

  std::map<std::string, std::deque<queued>> answers_;
};

// A JSON object from text that the test itself writes.
inline core::jsonObject parsed(std::string_view text) {
  auto object = platform::readJsonObject(text);
  EXPECT_TRUE(object.has_value()) << text;
  return object.value_or(core::jsonObject{});
}

}  // namespace tw::testing
