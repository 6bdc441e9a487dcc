// A service stand-in behind the HTTP interface that answers requests in the
// order scripted, whatever they ask for, and records when each came.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/http.h"

namespace tw::testing {

// One request as the service saw it.
struct seenRequest {
  platform::httpRequest request;
  std::chrono::steady_clock::time_point at;

  std::string header(std::string_view name) const {
    for (const auto& h : request.headers)
      if (h.name == name) return h.value;
    return "";
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& h : request.headers)
      if (h.name == name) return true;
    return false;
  }
};

// Answers each request with the next scripted reply and records it. A request
// beyond the script fails the test.
class scriptedService : public platform::httpTransport {
 public:
  struct reply {
    int status;
    std::string body;
  };

  void answer(int status, std::string body) { replies_.push_back({status, std::move(body)}); }
  void failWith(std::string message) { replies_.push_back({0, std::move(message)}); }

  core::result<platform::httpResponse> exchange(const core::context&, const platform::httpRequest& request,
                                          std::size_t) override {
    seen.push_back({request, std::chrono::steady_clock::now()});
    if (onRequest) onRequest();
    if (replies_.empty()) {
      ADD_FAILURE() << "unexpected request " << request.method << " " << request.url;
      return core::fail("no reply scripted");
    }
    auto next = replies_.front();
    replies_.pop_front();
    if (next.status == 0) return core::fail(next.body);
    platform::httpResponse response;
    response.status = next.status;
    response.body = next.body;
    return response;
  }

  // The paths of the requests so far, as "GET /v1/me".
  std::vector<std::string> paths(const std::string& base) const {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.request.method + " " + s.request.url.substr(base.size()));
    return out;
  }

  std::vector<seenRequest> seen;
  std::function<void()> onRequest;

 private:
  std::deque<reply> replies_;
};

}  // namespace tw::testing
