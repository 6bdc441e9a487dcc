// A service stand-in behind the HTTP transport: canned answers by endpoint,
// and a record of every request the program sent.
#pragma once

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

class fakeService : public platform::httpTransport {
 public:
  // Queues an answer for the endpoint ("me", "lease", ...). The last answer of
  // a queue is repeated for every further request.
  void answer(const std::string& endpoint, std::string body, int status = 200) {
    answers_[endpoint].push_back(platform::httpResponse{status, std::move(body), std::nullopt});
  }

  core::result<platform::httpResponse> exchange(const core::context&, const platform::httpRequest& request,
                                          std::size_t) override {
    requests.push_back(request);
    auto& queue = answers_[endpointOf(request.url)];
    if (queue.empty()) return std::unexpected(core::error("Get \"" + request.url + "\": no answer configured"));
    platform::httpResponse response = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return response;
  }

  // The requests sent to one endpoint, in order.
  std::vector<platform::httpRequest> sentTo(const std::string& endpoint) const {
    std::vector<platform::httpRequest> sent;
    for (const auto& request : requests)
      if (endpointOf(request.url) == endpoint) sent.push_back(request);
    return sent;
  }

  std::vector<platform::httpRequest> requests;

 private:
  static std::string endpointOf(const std::string& url) {
    auto at = url.rfind("/v1/");
    return at == std::string::npos ? url : url.substr(at + 4);
  }

  std::map<std::string, std::deque<platform::httpResponse>> answers_;
};

// A JSON object from text that the test itself writes.
inline core::jsonObject parsed(std::string_view text) {
  auto object = platform::readJsonObject(text);
  EXPECT_TRUE(object.has_value()) << text;
  return object.value_or(core::jsonObject{});
}

}  // namespace tw::testing
