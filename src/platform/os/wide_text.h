// Text handed to Windows and taken from it: the program's text is UTF-8, and
// every path, argument and variable goes to the system's wide (UTF-16) calls
// through these two conversions, and comes back through them.
#pragma once

#include <string>
#include <string_view>

namespace tw::platform {

// UTF-8 as UTF-16. A byte that is not part of valid UTF-8 becomes U+FFFD.
std::wstring wideText(std::string_view text);

// UTF-16 as UTF-8. A lone surrogate, which Windows allows in names, becomes U+FFFD.
std::string narrowText(std::wstring_view text);

}  // namespace tw::platform
