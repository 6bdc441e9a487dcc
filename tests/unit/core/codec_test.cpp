#include "core/codec.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::core {
namespace {

using namespace std::string_literals;

// Every byte string has one standard spelling, which reads back as itself.
TEST(base64, encodesWithPaddingAndDecodesBack) {
  struct row {
    std::string bytes, text;
  };
  for (const auto& [bytes, text] : std::vector<row>{
           {"", ""},
           {"f", "Zg=="},
           {"fo", "Zm8="},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="},
           {"fooba", "Zm9vYmE="},
           {"foobar", "Zm9vYmFy"},
           {"\xfb\xff", "+/8="},
           {"\xff\xfe\xfd", "//79"},
           {"\0\0\0"s, "AAAA"},
       }) {
    EXPECT_EQ(encodeBase64(bytes), text);
    EXPECT_EQ(decodeBase64(text), bytes) << text;
  }
}

// Only the standard alphabet with its padding at the end is read: no URL-safe
// letters, no blanks or line ends, no missing or inner padding.
TEST(base64, decodingRefusesAnythingElse) {
  for (const char* text : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm=v", "-_8=", "Zm9v\n", " Zm9v",
                           "Zm 9v", "Zm9v*A==", "\xc3\xa9" "AA"}) {
    EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
  }
}

TEST(encodeHex, writesTwoLowerCaseDigitsAByteHighHalfFirst) {
  EXPECT_EQ(encodeHex(""), "");
  EXPECT_EQ(encodeHex("\x01\xab\xff\x10"s), "01abff10");
  EXPECT_EQ(encodeHex("\0z"s), "007a");
}

TEST(decodePercent, replacesEachEscapeAndRefusesABrokenOne) {
  struct row {
    std::string text;
    std::optional<std::string> decoded;
  };
  for (const auto& [text, decoded] : std::vector<row>{
           {"", ""},
           {"plain", "plain"},
           {"us%40er", "us@er"},
           {"%3a%3A", "::"},
           {"%41%42", "AB"},
           {"%2541", "%41"},
           {"%00", "\0"s},
           {"%", std::nullopt},
           {"a%4", std::nullopt},
           {"%zz", std::nullopt},
           {"%4g", std::nullopt},
           {"%%41", std::nullopt},
       }) {
    EXPECT_EQ(decodePercent(text), decoded) << text;
  }
}

}  // namespace
}  // namespace tw::core
