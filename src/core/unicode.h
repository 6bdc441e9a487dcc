// UTF-8 decoding and encoding, and the Unicode properties the program needs, generated at
// build time from Unicode's own data files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::core {

struct decodedChar {
  char32_t code;      // U+FFFD for a byte that does not start a valid sequence
  std::size_t length; // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the character at the start of `text`, which must not be empty.
decodedChar decodeUtf8(std::string_view text);
// Appends the UTF-8 form of `code` to `out`; a surrogate or a value above
// U+10FFFF, which has none, gives U+FFFD.
void appendUtf8(std::string& out, char32_t code);
// The length of `text` without the first bytes of a character whose last
// ones are still to come, at its end: what a writer that may be handed a
// character in two parts can pass on whole.
std::size_t wholeCharactersLength(std::string_view text);

// General category L, M, N, P or S.
bool isPrintableCategory(char32_t c);
// The White_Space property.
bool isWhiteSpace(char32_t c);

// The terminal columns that a printable character takes: 0 for a mark that
// combines with the character before it (Mn, Me), 2 for an East Asian wide
// or full-width one (W, F), 1 for any other.
int columnWidth(char32_t c);

// `text` without leading and trailing white space (ASCII and Unicode).
std::string_view trimSpace(std::string_view text);

}  // namespace tw::core
