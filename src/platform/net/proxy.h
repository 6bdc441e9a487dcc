// Proxies: the environment's proxy variables, and the choice of proxy for
// one origin by the rules that curl and most tools follow.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/os/process.h"

namespace tw::platform {

struct proxyVariable {
  std::string name;  // as set: "https_proxy" or "HTTPS_PROXY"
  std::string value;
};

// The proxy variables of an invocation, as set (lower case wins over upper).
struct proxySettings {
  std::optional<proxyVariable> https;  // https_proxy, else HTTPS_PROXY: for https and wss origins
  std::optional<proxyVariable> http;   // http_proxy, else HTTP_PROXY: for http and ws origins
  std::optional<proxyVariable> none;   // no_proxy, else NO_PROXY: the origins reached directly
};

proxySettings proxiesFrom(const environmentLookup& environment);

// The proxy one connection goes through.
struct proxyRoute {
  std::string host;
  std::string port;
  std::optional<std::string> authorization;  // "Basic ..." from user:password@, never shown
  std::string address;                       // "host:port", the host in brackets when it holds a colon

  std::string shown() const { return "proxy " + address; }  // for errors
};

// The route to the origin `host`:`port` (tls: an https or wss origin), or
// nothing for a direct connection. A malformed proxy variable is an error
// that names the variable and shows no credentials.
core::result<std::optional<proxyRoute>> proxyFor(const proxySettings& settings, bool tls, const std::string& host,
                                           const std::string& port);

}  // namespace tw::platform
