/*
 * Builds the client record, pointing it at a loopback port in place of the built origin when a
 * test port is set.
 */
#include "service/client.h"

#include "core/text.h"

namespace tw::service {

using core::fail, core::portNumber, core::result;

result<client> newClient(std::string_view origin, std::string_view testPort,
                         std::shared_ptr<platform::httpTransport> http) {
  client made;
  made.base = std::string(origin);
  if (!testPort.empty()) {
    auto port = portNumber(testPort);
    // A bad port fails the whole call; it does not fall back to the origin.
    if (!port) return fail("invalid test target");
    made.base = "http://127.0.0.1:" + std::to_string(*port);
    // Being non-empty, this makes reference() true.
    made.testPort = std::string(testPort);
  }
  made.http = std::move(http);
  return made;
}

result<client> newClient(const buildSettings& built, const platform::environmentLookup& environment) {
  return newClient(built.origin, built.testPort, platform::newHttpTransport(platform::proxiesFrom(environment)));
}

}  // namespace tw::service
