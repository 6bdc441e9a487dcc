/*
 * Checks that a session, which pairs a client with a token, signs its JSON requests and its SSH
 * tunnel alike. The header test reads the requests from a canned service behind the HTTP
 * transport, while the tunnel test connects to a fake WebSocket server on the loopback address.
 * Both kinds of traffic start from the client's base address, from which tunnelAddress makes the
 * WebSocket one.
 */
#include "service/authorized_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/websocket_server.h"
#include "support/fake_service.h"

namespace tw::service {

using core::context, core::status;

namespace {

std::vector<std::string> headerLines(const std::vector<platform::httpHeader>& headers) {
  std::vector<std::string> lines;
  for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
  return lines;
}

// The "s" of https must carry over, so that a service reached over TLS also gets its tunnel over
// TLS.
TEST(tunnelAddress, replacesHttpWithWs) {
  EXPECT_EQ(tunnelAddress("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/v1/ssh");
  EXPECT_EQ(tunnelAddress("https://service.example"), "wss://service.example/v1/ssh");
}

// Requests and the tunnel carry the same token in the same form.
TEST(authorizedSession, requestsAndTheTunnelCarryTheToken) {
  auto service = std::make_shared<testing::fakeService>();
  service->answer("me", "{}");
  client c;
  c.base = "http://service.test";
  c.http = service;
  authorizedSession session{c, "abc.agent.def"};
  ASSERT_TRUE(session.request(context::background(), "me").has_value());
  ASSERT_EQ(service->requests.size(), 1u);
  EXPECT_EQ(headerLines(service->requests[0].headers),
            (std::vector<std::string>{"User-Agent: Tarnwick/3", "Accept: application/json",
                                      "Authorization: Bearer abc.agent.def"}));
  EXPECT_EQ(headerLines(session.tunnelHeaders("L1")),
            (std::vector<std::string>{"Authorization: Bearer abc.agent.def", "X-Tarnwick-Lease: L1",
                                      "User-Agent: Tarnwick/3"}));
}

// Undoes tunnelAddress: the scheme goes back to http and the path is cut off, so openTunnel
// arrives at the server's own address again.
client clientOf(const platform::fake::fakeServer& server) {
  std::string url = server.url();  // ws://127.0.0.1:port/v1/ssh
  client c;
  c.base = "http" + url.substr(2, url.size() - 2 - std::string("/v1/ssh").size());
  c.http = platform::newHttpTransport();
  return c;
}

TEST(authorizedSession, theTunnelOpensWithTheLeaseAndItsRefusalNamesTheStatus) {
  // 1000 is the WebSocket code for a normal close, so the tunnel opens and then ends without an
  // error.
  platform::fake::fakeServer open({{platform::fake::step::close, "", 1000}});
  client c = clientOf(open);
  auto tunnel = authorizedSession{c, "tok"}.openTunnel(context::background(), "L1");
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  EXPECT_EQ(open.request["X-Tarnwick-Lease"], "L1");
  EXPECT_EQ(open.request.target(), "/v1/ssh");

  for (unsigned status : {403u, 302u}) {
    platform::fake::fakeServer refusing({}, status);
    client r = clientOf(refusing);
    auto refused = authorizedSession{r, "tok"}.openTunnel(context::background(), "L1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "could not open SSH (HTTP " + std::to_string(status) + "). Check the rental and terminal limit");
    // One request means that the redirect was not followed and the refusal was not tried again.
    EXPECT_EQ(refusing.requests, 1);
  }
}

}  // namespace
}  // namespace tw::service
