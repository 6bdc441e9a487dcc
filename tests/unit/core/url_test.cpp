/*
 * Checks how parseUrl takes a URL apart into the pieces a request needs, and which URLs it
 * refuses. One table compares every field of the accepted URLs, a list holds malformed ones, and a
 * last table pins the exact message for characters that do not belong in a request.
 */
#include "core/url.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

TEST(parseUrl, splitsOriginsAndRecordsAWrittenPort) {
  struct urlCase {
    std::string url;
    bool tls;
    std::string host, port;
    bool portWritten;
    std::string target, hostHeader;
  };
  std::vector<urlCase> cases = {
      {"http://127.0.0.1:8080/v1/me", false, "127.0.0.1", "8080", true, "/v1/me", "127.0.0.1:8080"},
      {"https://service.example/v1/me", true, "service.example", "443", false, "/v1/me", "service.example"},
      {"ws://h", false, "h", "80", false, "/", "h"},
      {"WSS://h:9/v1/ssh?x=1#y", true, "h", "9", true, "/v1/ssh?x=1", "h:9"},
      {"http://[::1]:8080/a", false, "::1", "8080", true, "/a", "[::1]:8080"},
      {"https://h?q", true, "h", "443", false, "/?q", "h"},
      {"https://h:443/", true, "h", "443", true, "/", "h:443"},
      {"http://h:/", false, "h", "80", false, "/", "h:"},
      {"http://[::1]:", false, "::1", "80", false, "/", "[::1]:"},
      {"http://::1:8", false, "::1", "8", true, "/", "::1:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseUrl(c.url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->portWritten, c.portWritten);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->hostHeader, c.hostHeader);
  }
  // In turn: no scheme, a foreign scheme, no host, ports just outside 1 to 65535, a letter in the
  // port, an open bracket and a user name.
  for (const char* bad : {"127.0.0.1:8080", "ftp://h/", "http:///x", "http://h:0/", "http://h:65536/", "http://h:8o/",
                          "http://[::1/", "http://u@h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUrl(bad).has_value());
  }
}

TEST(parseUrl, refusesWhatWouldSplitTheRequestLineOrTheHostHeader) {
  const std::string control = "invalid control character in URL";
  const std::string spaceInHost = "invalid character \" \" in host name";
  const std::string spaceInTarget = "invalid character \" \" in request target";
  // Control characters are refused anywhere, even in the fragment, while a blank is refused only
  // in the host or the target. The length 12 keeps the null byte and the "b" after it in the text.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a\r\nX-Injected: 1", control},
      {std::string("http://h/a\0b", 12), control},
      {"http://h\t/", control},
      {"http://h/\x7f", control},
      {"http://h/#\n", control},
      {"http://a b/", spaceInHost},
      {"http://[a b]:80/", spaceInHost},
      {"http://h/a b", spaceInTarget},
      {"http://h?q=a b", spaceInTarget},
  };
  for (const auto& [url, message] : cases) {
    auto parsed = parseUrl(url);
    ASSERT_FALSE(parsed.has_value()) << url;
    EXPECT_EQ(parsed.error().message, message) << url;
  }
  // The fragment is never sent.
  EXPECT_TRUE(parseUrl("http://h/a#b c").has_value());
}

}  // namespace
}  // namespace tw::core
