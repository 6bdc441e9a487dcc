// Small text rules shared by several layers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

// The text with a lower-case first letter, as messages are quoted inside the
// program's own ("Connection refused" becomes "connection refused"); a word
// in capitals such as "EOF" is kept.
std::string lowerFirst(std::string text);

// The text with every ASCII capital in lower case.
std::string lowerCase(std::string_view text);

// Whether the text holds a control byte: U+0000 to U+001F or U+007F.
bool hasControlByte(std::string_view text);

// printf-style formatting of one number, sized for any double:
// formatNumber("%.1f MiB", 2.25) is "2.2 MiB".
std::string formatNumber(const char* format, double value);

// A port number written in decimal digits only, 1 to 65535, leading zeros allowed.
std::optional<unsigned> portNumber(std::string_view text);

}  // namespace tw::core
