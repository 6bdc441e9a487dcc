// The http, https, ws and wss addresses that the program connects to, split
// into what a connection and a request line need.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::core {

struct parsedUrl {
  bool tls = false;          // https or wss
  std::string host;          // as written, without brackets
  std::string port;          // as written, else 80/443 by scheme
  bool portWritten = false;  // a port followed the host ("host:" alone counts as none)
  std::string target;        // path and query, "/" when empty
  std::string hostHeader;    // host[:port] as written in the URL
};

// Understands http, https, ws and wss URLs.
result<parsedUrl> parseUrl(std::string_view url);

}  // namespace tw::core
