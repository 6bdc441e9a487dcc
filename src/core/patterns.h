// The two fixed name patterns of the service, compiled once at start and
// matched against whole strings: machine IDs and script names.
#pragma once

#include <string_view>

namespace tw::core {

// "^tw_[0-9a-f]{16}$"
bool isMachineId(std::string_view text);
// "^[A-Za-z0-9_][A-Za-z0-9._-]{0,95}$"
bool isScriptName(std::string_view text);

}  // namespace tw::core
