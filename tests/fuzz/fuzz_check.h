// What every fuzz target shares: the one function each defines, checks that
// end the process on a broken invariant (so that the fuzzer keeps the input),
// and a UTF-8 reader of its own to hold the program's decoder against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::fuzz {

// Runs one input through the parser under test; defined by each target.
void fuzzOne(std::string_view input);

// Prints what broke and aborts.
[[noreturn]] void violated(std::string_view what, std::string_view detail = {});

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) violated(what, detail);
}

// One character of UTF-8 as RFC 3629 defines it; length 0 when no valid
// sequence starts at the front of the text.
struct utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
utf8Char readUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// Each byte that starts no valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace tw::fuzz
