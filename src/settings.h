// Build-time settings: the service origin and the test port.
#pragma once

#include <string_view>

namespace tw::settings {

// The rental service's https origin, without a trailing "/".
extern const std::string_view origin;
// Empty in normal builds; otherwise the port of a reference service on 127.0.0.1.
extern const std::string_view testPort;

}  // namespace tw::settings
