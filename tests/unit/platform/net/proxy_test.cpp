#include "platform/net/proxy.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

environmentLookup tableOf(std::map<std::string, std::string> variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(proxiesFrom, lowerCaseWinsAndEmptyCountsAsUnset) {
  auto settings = proxiesFrom(tableOf({{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"},
                                       {"http_proxy", ""}, {"HTTP_PROXY", "upper:3"}, {"NO_PROXY", "a.test"}}));
  ASSERT_TRUE(settings.https && settings.http && settings.none);
  EXPECT_EQ(settings.https->value, "lower:1");
  EXPECT_EQ(settings.https->name, "https_proxy");
  EXPECT_EQ(settings.http->value, "upper:3");
  EXPECT_EQ(settings.http->name, "HTTP_PROXY");
  EXPECT_EQ(settings.none->value, "a.test");
  EXPECT_FALSE(proxiesFrom(tableOf({})).https);
}

struct routeCase {
  std::string name;
  std::string proxy;   // https_proxy
  std::string none;    // no_proxy
  std::string host, port;
  std::string shown;   // "" for a direct connection
  std::string authorization;
};

void PrintTo(const routeCase& c, std::ostream* os) { *os << c.name; }

class routeTable : public ::testing::TestWithParam<routeCase> {};

TEST_P(routeTable, choosesTheProxyByCurlsRules) {
  const routeCase& c = GetParam();
  std::map<std::string, std::string> variables{{"https_proxy", c.proxy}};
  if (!c.none.empty()) variables["no_proxy"] = c.none;
  auto route = proxyFor(proxiesFrom(tableOf(variables)), true, c.host, c.port);
  ASSERT_TRUE(route) << route.error().message;
  if (c.shown.empty()) {
    EXPECT_FALSE(route->has_value());
    return;
  }
  ASSERT_TRUE(route->has_value());
  EXPECT_EQ((*route)->shown(), c.shown);
  EXPECT_EQ((*route)->authorization.value_or(""), c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    proxies, routeTable,
    ::testing::Values(
        routeCase{"plain", "http://127.0.0.1:3128", "", "rental.example", "443", "proxy 127.0.0.1:3128", ""},
        routeCase{"noScheme", "proxy.corp:8080", "", "rental.example", "443", "proxy proxy.corp:8080", ""},
        routeCase{"defaultPort", "http://proxy.corp", "", "rental.example", "443", "proxy proxy.corp:1080", ""},
        routeCase{"emptyPortIsTheDefault", "http://proxy.corp:", "", "rental.example", "443", "proxy proxy.corp:1080", ""},
        routeCase{"emptyPortNoScheme", "proxy.corp:/", "", "rental.example", "443", "proxy proxy.corp:1080", ""},
        routeCase{"emptyPortIpv6", "http://[::1]:", "", "rental.example", "443", "proxy [::1]:1080", ""},
        routeCase{"pathIgnored", "http://proxy.corp:3128/", "", "rental.example", "443", "proxy proxy.corp:3128", ""},
        routeCase{"ipv6", "http://[::1]:3128", "", "rental.example", "443", "proxy [::1]:3128", ""},
        routeCase{"shortPortAfterColons", "http://::1:80", "", "rental.example", "443", "proxy [::1]:80", ""},
        routeCase{"credentials", "http://us%40er:p%3Ass@proxy.corp:3128", "", "rental.example", "443",
                  "proxy proxy.corp:3128", "Basic dXNAZXI6cDpzcw=="},
        routeCase{"loopbackIsProxiedToo", "http://proxy.corp:3128", "", "127.0.0.1", "8080", "proxy proxy.corp:3128",
                  ""},
        routeCase{"starBypassesAll", "http://proxy.corp:3128", "*", "rental.example", "443", "", ""},
        routeCase{"exactName", "http://p:1", "rental.example", "rental.example", "443", "", ""},
        routeCase{"nameCoversSubdomains", "http://p:1", "example", "rental.example", "443", "", ""},
        routeCase{"leadingDotToo", "http://p:1", ".example", "rental.example", "443", "", ""},
        routeCase{"notASuffixOfAWord", "http://p:1", "ample", "rental.example", "443", "proxy p:1", ""},
        routeCase{"caseAndSpaces", "http://p:1", " other.test , RENTAL.Example ", "rental.example", "443", "", ""},
        routeCase{"address", "http://p:1", "10.0.0.1,127.0.0.1", "127.0.0.1", "443", "", ""},
        routeCase{"ipv6Address", "http://p:1", "[::1]", "::1", "443", "", ""},
        routeCase{"portMatches", "http://p:1", "rental.example:443", "rental.example", "443", "", ""},
        routeCase{"portDiffers", "http://p:1", "rental.example:8443", "rental.example", "443", "proxy p:1", ""}),
    [](const ::testing::TestParamInfo<routeCase>& info) { return info.param.name; });

// A password may hold "/", "?", "#", "@" and even "://": the credentials end
// at the last "@", and only what follows is the proxy's host, looked up.
TEST(proxyFor, theCredentialsEndAtTheLastAt) {
  struct row {
    std::string value, authorization;
  };
  for (const auto& [value, authorization] : std::vector<row>{
           {"http://user:S3cr/3tPw@proxy.corp:3128", "Basic dXNlcjpTM2NyLzN0UHc="},
           {"http://user:S3cr?3tPw@proxy.corp:3128/", "Basic dXNlcjpTM2NyPzN0UHc="},
           {"http://user:S3cr#3tPw@proxy.corp:3128", "Basic dXNlcjpTM2NyIzN0UHc="},
           {"http://user:12345/S3cr3tPw@proxy.corp:3128", "Basic dXNlcjoxMjM0NS9TM2NyM3RQdw=="},
           {"user:S3cr://3tPw@proxy.corp:3128", "Basic dXNlcjpTM2NyOi8vM3RQdw=="},
           {"http://user:S3@cr@proxy.corp:3128", "Basic dXNlcjpTM0Bjcg=="},
       }) {
    auto route = proxyFor(proxiesFrom(tableOf({{"https_proxy", value}})), true, "rental.example", "443");
    ASSERT_TRUE(route && route->has_value()) << value;
    EXPECT_EQ((*route)->shown(), "proxy proxy.corp:3128") << value;
    EXPECT_EQ((*route)->host, "proxy.corp") << value;
    EXPECT_EQ((*route)->authorization.value_or(""), authorization) << value;
  }
}

TEST(proxyFor, eachOriginKindHasItsOwnVariable) {
  auto settings = proxiesFrom(tableOf({{"http_proxy", "http://plain:1"}}));
  EXPECT_FALSE(proxyFor(settings, true, "h", "443")->has_value());
  EXPECT_EQ(proxyFor(settings, false, "h", "80").value()->shown(), "proxy plain:1");
}

TEST(proxyFor, aMalformedVariableIsAnErrorThatShowsNoCredentials) {
  struct row {
    std::string value, message;
  };
  for (const auto& [value, message] : std::vector<row>{
           {"https://user:secret@p:1", "proxy variable https_proxy: https:// proxies are not supported; give an http:// proxy URL"},
           {"socks5://p:1", "proxy variable https_proxy: unsupported proxy scheme \"socks5\""},
           {"socks5://user:se/cret@p:1", "proxy variable https_proxy: unsupported proxy scheme \"socks5\""},
           {"http://user:secret@:1", "proxy variable https_proxy: no host in request URL"},
           {"http://user:sec/ret@", "proxy variable https_proxy: no host in request URL"},
           {"http://user:sec/ret@p:port", "proxy variable https_proxy: invalid port \":port\" after host"},
           {"user:sec://ret@p:99999/", "proxy variable https_proxy: invalid port \":99999\" after host"},
           {"http://user:sec?ret@[::1", "proxy variable https_proxy: missing ']' in host"},
           {"http://user:sec@ret@p q:1", "proxy variable https_proxy: invalid character \" \" in host name"},
           {"http://p:99999", "proxy variable https_proxy: invalid port \":99999\" after host"},
           {"http://p:port", "proxy variable https_proxy: invalid port \":port\" after host"},
           {"http://us%zzer:secret@p:1", "proxy variable https_proxy: malformed escape in the user name or password"},
           {"http://[::1:1", "proxy variable https_proxy: missing ']' in host"},
       }) {
    auto route = proxyFor(proxiesFrom(tableOf({{"https_proxy", value}})), true, "h", "443");
    ASSERT_FALSE(route) << value;
    EXPECT_EQ(route.error().message, message);
    for (auto part : {"secret", "sec", "ret"}) EXPECT_EQ(route.error().message.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace tw::platform
