#include "core/windows_command_line.h"

namespace tw::core {

std::string windowsArgument(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(word);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char ch : word) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each stands for half of them.
    quoted.append(ch == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += ch;
  }
  // The closing quote follows the last run of backslashes.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string windowsCommandLine(std::string_view program, std::span<const std::string> arguments) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& argument : arguments) line += " " + windowsArgument(argument);
  return line;
}

}  // namespace tw::core
