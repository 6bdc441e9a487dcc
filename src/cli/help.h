// The fixed texts that the program prints by itself: help, version, notices.
#pragma once

#include <optional>
#include <string_view>

namespace tw::cli {

// Ten lines, 512 bytes, no newline after the last line.
extern const std::string_view helpText;
// "tarnwick 3 (linux/amd64)\n" on the Linux x86-64 build.
extern const std::string_view versionLine;
// The copyright and licence notices of the linked libraries, embedded from notices.txt.
extern const std::string_view noticesText;

// What a fixed option prints when it is the sole argument ("-h" and "--help":
// the help text and a newline; "--version"; "--licenses"), compared exactly;
// nothing for any other word.
std::optional<std::string_view> fixedOptionText(std::string_view word);

}  // namespace tw::cli
