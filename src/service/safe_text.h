// Making service text printable on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Keeps letters, marks, numbers, punctuation, symbols, U+0020, newline and tab;
// writes every other character as \u and at least four lower-case hex digits.
// An invalid UTF-8 byte counts as U+FFFD, which is kept.
std::string safeText(std::string_view text);

}  // namespace tw
