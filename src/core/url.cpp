#include "core/url.h"

#include "core/text.h"

namespace tw::core {
namespace {

bool lowerEquals(std::string_view a, std::string_view b) { return lowerCase(a) == b; }

// A control byte (hasControlByte) or a space would end or split the request
// line or the Host header.
bool hasSpace(std::string_view text) { return text.find(' ') != std::string_view::npos; }

}  // namespace

result<parsedUrl> parseUrl(std::string_view url) {
  if (hasControlByte(url)) return fail("invalid control character in URL");
  auto separator = url.find("://");
  if (separator == std::string_view::npos) return fail("unsupported protocol scheme \"\"");
  auto scheme = url.substr(0, separator);
  parsedUrl parsed;
  std::string defaultPort;
  if (lowerEquals(scheme, "http") || lowerEquals(scheme, "ws")) {
    defaultPort = "80";
  } else if (lowerEquals(scheme, "https") || lowerEquals(scheme, "wss")) {
    parsed.tls = true;
    defaultPort = "443";
  } else {
    return fail("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }

  auto rest = url.substr(separator + 3);
  auto authorityEnd = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authorityEnd);
  auto target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  target = target.substr(0, target.find('#'));
  if (hasSpace(target)) return fail("invalid character \" \" in request target");
  parsed.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  parsed.hostHeader = std::string(authority);

  if (authority.find('@') != std::string_view::npos) return fail("user information in URLs is not supported");
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    parsed.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("invalid port \"" + std::string(after) + "\" after host");
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return fail("no host in request URL");
  if (hasSpace(parsed.host)) return fail("invalid character \" \" in host name");
  if (!port.empty() && !portNumber(port)) return fail("invalid port \":" + std::string(port) + "\" after host");
  parsed.portWritten = !port.empty();
  parsed.port = parsed.portWritten ? std::string(port) : defaultPort;
  return parsed;
}

}  // namespace tw::core
