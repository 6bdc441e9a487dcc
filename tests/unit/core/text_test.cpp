/*
 * Checks three small text functions against tables of inputs: lowering a first letter, reading a
 * port number and finding control bytes.
 */
#include "core/text.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// A capital followed by another capital marks an abbreviation, so "EOF" stays while a lone "A" is
// lowered.
TEST(lowerFirst, lowersAWordButNotCapitals) {
  EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(lowerFirst("EOF"), "EOF");
  EXPECT_EQ(lowerFirst("A"), "a");
  EXPECT_EQ(lowerFirst("already"), "already");
  EXPECT_EQ(lowerFirst("1 thing"), "1 thing");
  EXPECT_EQ(lowerFirst(""), "");
}

// Leading zeros are allowed, signs and blanks are not. 99999999999 does not fit in 32 bits and
// must be refused, not wrapped into the range.
TEST(portNumber, takesDecimalDigitsFromOneTo65535) {
  struct row {
    std::string text;
    std::optional<unsigned> port;
  };
  for (const auto& [text, port] : std::vector<row>{
           {"1", 1}, {"8080", 8080}, {"65535", 65535}, {"0008080", 8080}, {"0", std::nullopt},
           {"65536", std::nullopt}, {"99999999999", std::nullopt}, {"", std::nullopt}, {"80a", std::nullopt},
           {"+80", std::nullopt}, {" 80", std::nullopt}, {"-1", std::nullopt}}) {
    EXPECT_EQ(portNumber(text), port) << text;
  }
}

TEST(hasControlByte, findsTheBytesBelowABlankAndDelete) {
  // The length 3 is given because a view made from the bare literal would end at the null byte.
  for (std::string_view text : std::initializer_list<std::string_view>{"a\nb", "\t", std::string_view("a\0b", 3), "\x1f", "end\x7f"})
    EXPECT_TRUE(hasControlByte(text)) << text;
  // Bytes from 0x80 up are no control bytes, also where char is signed and they compare below a
  // blank.
  for (std::string_view text : std::initializer_list<std::string_view>{"", "plain text", "~!${}%\"'\\", "caf\xc3\xa9", "\x80\xff"})
    EXPECT_FALSE(hasControlByte(text)) << text;
}

}  // namespace
}  // namespace tw::core
