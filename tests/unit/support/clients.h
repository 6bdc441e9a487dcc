// Clients of the unit tests, each for a stand-in service behind the HTTP interface.
#pragma once

#include <memory>
#include <string>

#include "platform/net/http.h"
#include "service/client.h"

namespace tw::testing {

// A client for "http://service.test".
inline service::client testClient(std::shared_ptr<platform::httpTransport> http = nullptr, std::string testPort = "") {
  service::client c;
  c.base = "http://service.test";
  c.http = std::move(http);
  c.testPort = std::move(testPort);
  return c;
}

// A client of a normal build, or of a test-port build when `testPort` is set.
inline service::client clientFor(std::shared_ptr<platform::httpTransport> service, std::string testPort = "") {
  service::client c;
  c.base = testPort.empty() ? "https://service.tarnwick.invalid" : "http://127.0.0.1:" + testPort;
  c.http = std::move(service);
  c.testPort = std::move(testPort);
  return c;
}

}  // namespace tw::testing
