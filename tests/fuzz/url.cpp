// parseUrl on the URLs of requests and of the tunnel. An accepted URL names a
// host, a port and a request target that can go into a request line and a
// Host header as they are.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/url.h"
#include "fuzz_check.h"

namespace tw::fuzz {

using core::parseUrl, core::parsedUrl;

namespace {

// Decimal digits only, leading zeros allowed, of a value from 1 to 65535.
bool isPortNumber(std::string_view port) {
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  }
  return value >= 1 && value <= 65535;
}

// Nothing that ends, splits or hides a part of the request line or a header.
bool fitsRequestLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameUrl(const parsedUrl& a, const parsedUrl& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port && a.target == b.target && a.hostHeader == b.hostHeader &&
         a.portWritten == b.portWritten;
}

void checkParts(std::string_view input, const parsedUrl& url) {
  check(!url.host.empty(), "an accepted URL has a host");
  check(isPortNumber(url.port), "the port is a number from 1 to 65535", url.port);
  check(url.target.starts_with('/'), "the request target starts with /", url.target);
  check(fitsRequestLine(url.host), "the host holds no control character or space", url.host);
  check(fitsRequestLine(url.target), "the request target holds no control character or space", url.target);
  check(fitsRequestLine(url.hostHeader), "the Host header holds no control character or space", url.hostHeader);
  check(url.hostHeader.find(url.host) != std::string::npos, "the Host header names the host");

  std::string scheme = lower(input.substr(0, input.find("://")));
  check(url.tls == (scheme == "https" || scheme == "wss"), "TLS exactly for https and wss", scheme);
  check(url.portWritten == url.hostHeader.ends_with(":" + url.port),
        "a port counts as written exactly when the Host header ends with it", url.hostHeader);
  check(url.portWritten || url.port == (url.tls ? "443" : "80"), "without a port the scheme's port is taken", url.port);
}

}  // namespace

void fuzzOne(std::string_view input) {
  auto url = parseUrl(input);
  if (!url) {
    check(!url.error().message.empty(), "a refused URL says why");
    return;
  }
  checkParts(input, *url);

  // A fragment is never sent.
  auto withFragment = parseUrl(std::string(input) + "#part");
  check(withFragment && sameUrl(*withFragment, *url), "a fragment changes nothing");
  // Scheme names are case-insensitive.
  std::string shouted(input);
  std::transform(shouted.begin(), shouted.begin() + static_cast<std::ptrdiff_t>(input.find("://")), shouted.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  auto upper = parseUrl(shouted);
  check(upper && sameUrl(*upper, *url), "the scheme's case changes nothing");
}

}  // namespace tw::fuzz
