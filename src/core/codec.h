// The byte codecs: standard base64 both ways, lower-case hex, and the
// percent escapes of URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

// Standard base64 ("+" and "/") with "=" padding.
std::string encodeBase64(std::string_view bytes);
// The bytes of standard base64 with its "=" padding; nothing for any other
// text (a wrong length, a character outside the alphabet, misplaced padding).
std::optional<std::string> decodeBase64(std::string_view text);

// Lower-case hexadecimal, two digits a byte, high half first.
std::string encodeHex(std::string_view bytes);

// The text with each "%" and two hex digits (of either case) replaced by that
// byte; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> decodePercent(std::string_view text);

}  // namespace tw::core
