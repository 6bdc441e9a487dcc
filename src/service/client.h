// The client record of an invocation: service origin and HTTP client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/net/http.h"
#include "platform/os/process.h"

namespace tw::service {

struct client {
  std::string base;      // service origin, no trailing "/"
  // Requests and the tunnel, through the environment's proxy settings.
  std::shared_ptr<platform::httpTransport> http;
  std::string testPort;  // empty in normal builds

  bool reference() const { return !testPort.empty(); }
};

// What the program was built for: the service origin and the test port (empty
// in normal builds).
struct buildSettings {
  std::string_view origin;
  std::string_view testPort;
};

// Builds the invocation's client from the build-time settings and the
// environment's proxy settings.
core::result<client> newClient(const buildSettings& built, const platform::environmentLookup& environment);

// The same from explicit inputs, for tests: the origin and test port as built.
core::result<client> newClient(std::string_view origin, std::string_view testPort,
                               std::shared_ptr<platform::httpTransport> http);

}  // namespace tw::service
