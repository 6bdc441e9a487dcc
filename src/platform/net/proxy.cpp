#include "platform/net/proxy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"

namespace tw::platform {

using core::decodePercent, core::encodeBase64, core::fail, core::lowerCase, core::parseUrl, core::result,
      core::trimSpace;

namespace {

std::optional<proxyVariable> firstSet(const environmentLookup& environment, const char* lower, const char* upper) {
  if (auto value = environment(lower); value && !value->empty()) return proxyVariable{lower, *value};
  if (auto value = environment(upper); value && !value->empty()) return proxyVariable{upper, *value};
  return std::nullopt;
}

// One entry of the no-proxy list against the origin: "*", a host name that
// matches itself and the names below it (a leading dot changes nothing), or
// an address; each with an optional port.
bool matches(std::string_view entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  std::string_view name = entry;
  std::string_view entryPort;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < name.size() && name[close + 1] == ':') entryPort = name.substr(close + 2);
    name = name.substr(1, close - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos && name.find(':') == colon) {
    entryPort = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return false;
  std::string wanted = lowerCase(name);
  std::string origin = lowerCase(host);
  if (origin == wanted) return true;
  return origin.size() > wanted.size() && origin.ends_with(wanted) && origin[origin.size() - wanted.size() - 1] == '.';
}

bool bypassed(const std::optional<proxyVariable>& none, const std::string& host, const std::string& port) {
  if (!none) return false;
  std::string_view rest = none->value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = trimSpace(rest.substr(0, comma));
    if (!entry.empty() && matches(entry, host, port)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme before "://": a letter, then letters, digits, "+", "-" or ".".
// Anything else before a "://" (a colon, say) belongs to a user name or a
// password, which may hold "://" itself.
std::optional<std::string_view> schemeOf(std::string_view text) {
  auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  auto scheme = text.substr(0, separator);
  bool letterFirst = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  if (!letterFirst || !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return std::nullopt;
  return scheme;
}

// "http://user:password@host:port/", with the scheme, the credentials and
// the port optional (curl's default proxy port, 1080, also for an empty
// port). A password may hold any of "/?#@:", so the credentials end at the
// last "@", and the host and port run from there to the first "/", "?" or
// "#". Errors show neither the user name nor the password.
result<proxyRoute> parseProxy(std::string_view variable, std::string_view value) {
  auto refuse = [&](std::string why) { return fail("proxy variable " + std::string(variable) + ": " + why); };
  std::string_view rest = trimSpace(value);
  if (auto written = schemeOf(rest)) {
    std::string scheme = lowerCase(*written);
    if (scheme == "https") return refuse("https:// proxies are not supported; give an http:// proxy URL");
    if (scheme != "http") return refuse("unsupported proxy scheme \"" + scheme + "\"");
    rest.remove_prefix(written->size() + 3);
  }
  proxyRoute route;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto credentials = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = credentials.find(':');
    auto user = decodePercent(credentials.substr(0, colon));
    auto password = decodePercent(colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1));
    if (!user || !password) return refuse("malformed escape in the user name or password");
    route.authorization = "Basic " + encodeBase64(*user + ":" + *password);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The host and port by the rules of any URL's.
  auto address = parseUrl("http://" + std::string(rest));
  if (!address) return refuse(address.error().message);
  route.host = address->host;
  route.port = address->portWritten ? address->port : "1080";
  bool bracketed = route.host.find(':') != std::string::npos;
  route.address = (bracketed ? "[" + route.host + "]" : route.host) + ":" + route.port;
  return route;
}

}  // namespace

proxySettings proxiesFrom(const environmentLookup& environment) {
  return {firstSet(environment, "https_proxy", "HTTPS_PROXY"), firstSet(environment, "http_proxy", "HTTP_PROXY"),
          firstSet(environment, "no_proxy", "NO_PROXY")};
}

result<std::optional<proxyRoute>> proxyFor(const proxySettings& settings, bool tls, const std::string& host,
                                           const std::string& port) {
  const auto& chosen = tls ? settings.https : settings.http;
  if (!chosen || bypassed(settings.none, host, port)) return std::optional<proxyRoute>();
  auto route = parseProxy(chosen->name, chosen->value);
  if (!route) return fail(route.error());
  return std::optional<proxyRoute>(std::move(*route));
}

}  // namespace tw::platform
