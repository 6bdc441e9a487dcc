#include "core/patterns.h"

#include <regex>
#include <string>

namespace tw::core {
namespace {

// Compiled once, when the program starts.
const std::regex machineIdPattern("^tw_[0-9a-f]{16}$");
const std::regex scriptNamePattern("^[A-Za-z0-9_][A-Za-z0-9._-]{0,95}$");

// ECMAScript "$" matches only at the very end without multiline, so a
// trailing newline fails; regex_match also requires the whole string.
bool matchesWhole(const std::regex& pattern, std::string_view text) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

bool isMachineId(std::string_view text) { return matchesWhole(machineIdPattern, text); }
bool isScriptName(std::string_view text) { return matchesWhole(scriptNamePattern, text); }

}  // namespace tw::core
