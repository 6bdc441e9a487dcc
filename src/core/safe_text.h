// Text from elsewhere (the service, a proxy, the SSH server, a file name) made
// printable on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tw::core {

// Keeps letters, marks, numbers, punctuation, symbols, U+0020, newline and tab;
// writes every other character as \u and at least four lower-case hex digits.
// An invalid UTF-8 byte counts as U+FFFD, which is kept.
std::string safeText(std::string_view text);

// The same for text that must stay on one line (a progress line, a reason
// inside an error message): newline and tab are written as \u000a and \u0009 too.
std::string safeLine(std::string_view text);

}  // namespace tw::core
