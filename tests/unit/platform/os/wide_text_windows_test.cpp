/*
 * Checks the conversion between UTF-8 and UTF-16 in both directions, including an embedded NUL and
 * malformed input.
 */
#include "platform/os/wide_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

TEST(wideText, roundTripsEveryPlane) {
  for (const std::string& text : std::vector<std::string>{
           "", "C:/Users/plain", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x9a\x80 rocket", std::string("nul\0in", 6)}) {
    EXPECT_EQ(narrowText(wideText(text)), text) << text;
  }
  // U+1F680 lies above U+FFFF, so its four UTF-8 bytes become two wide units, the surrogate pair
  // D83D DE80.
  EXPECT_EQ(wideText("\xf0\x9f\x9a\x80"), std::wstring(L"\xd83d\xde80"));
  EXPECT_EQ(wideText("\xc3\xa9t\xc3\xa9"), std::wstring(L"\x00e9t\x00e9"));
}

TEST(wideText, whatIsNotValidBecomesTheReplacementCharacter) {
  EXPECT_EQ(wideText("a\xff" "b"), std::wstring(L"a\xfffd" L"b"));
  EXPECT_EQ(narrowText(std::wstring(L"a\xd800" L"b")), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace tw::platform
