// The command line of a Windows program: one string, which the program's C
// runtime (or CommandLineToArgvW) splits into its arguments again. Words are
// quoted here so that the split gives each back exactly.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tw::core {

// `word` as one argument of a command line: as it is when it holds no blank
// and no quote, else in double quotes, with a backslash before each quote it
// holds and each run of backslashes doubled where a quote follows it.
std::string windowsArgument(std::string_view word);

// `program` and `arguments` as one command line. The program's name is read
// by other rules than the arguments (no escapes at all), so it is always put
// in plain double quotes; a name with a quote of its own cannot be written,
// and no Windows file name has one.
std::string windowsCommandLine(std::string_view program, std::span<const std::string> arguments);

}  // namespace tw::core
