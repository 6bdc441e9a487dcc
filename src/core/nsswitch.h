// The name service switch's hosts line (nsswitch.conf), read as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

// The hosts line of nsswitch.conf text with only the services that the C
// library carries itself (files, dns), in their order and each with the
// actions written after it; "files dns" when the line keeps none of them, and
// nothing when it names no other service (or there is no hosts line).
std::optional<std::string> builtInHostServices(std::string_view conf);

}  // namespace tw::core
