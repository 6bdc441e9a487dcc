#include "core/safe_text.h"

#include <gtest/gtest.h>

#include <random>

#include "core/unicode.h"

namespace tw::core {
namespace {

using namespace std::string_literals;

struct safeCase {
  std::string text;
  std::string shown;
};

// A typed backslash is not escaped. This is what lets safeText run over its own output without
// changing it.
TEST(safeText, KeepsPrintableTextNewlinesAndTabs) {
  const std::string kept[] = {
      "",
      "no such lease",
      "line one\nline two\tcolumn",
      "Grüße, 日本語, Ελληνικά, 😀 ½ € ©",
      "e\u0301 (a combining mark)",
      "\\u001b stays as typed",
      "\uFFFD",
  };
  for (const auto& text : kept) {
    SCOPED_TRACE(text);
    EXPECT_EQ(safeText(text), text);
  }
}

TEST(safeText, WritesEveryOtherCharacterAsItsCodePoint) {
  const safeCase cases[] = {
      {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
      {"over\rwrite", "over\\u000dwrite"},
      {"\0"s, "\\u0000"},
      {"\x7f", "\\u007f"},
      {"\u0085", "\\u0085"},
      {"a\u00a0b", "a\\u00a0b"},
      {"\u3000", "\\u3000"},
      {"\u200b", "\\u200b"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"\u202e", "\\u202e"},
      {"\uE000", "\\ue000"},
      {"\u0378", "\\u0378"},
      {"\U000E0001", "\\ue0001"},
      {"\U0010FFFD", "\\u10fffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(safeText(c.text), c.shown);
  }
}

TEST(safeText, EachInvalidByteBecomesAKeptReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const safeCase cases[] = {
      {"\xff", fffd},
      {"ok\x80!", "ok" + fffd + "!"},
      {"\xE2\x82", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xC0\x9B[2J", fffd + fffd + "[2J"},  // an overlong escape character stays harmless
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(safeText(c.text), c.shown);
  }
}

// A line stays one line: its breaks are shown, the rest as safeText has it.
TEST(safeLine, WritesLineBreaksAndTabsAsCodePointsToo) {
  EXPECT_EQ(safeLine("one\ntwo\tthree"), "one\\u000atwo\\u0009three");
  for (std::string text : {"\x1b]0;title\x07", "Gr\u00fc\u00dfe \u65e5\u672c", "\xff", "\u202e"})
    EXPECT_EQ(safeLine(text), safeText(text)) << text;
}

// Whatever comes in, what goes out is valid UTF-8 of kept characters only, so
// making it safe again changes nothing.
TEST(safeText, OutputOfArbitraryBytesHoldsOnlyKeptCharacters) {
  // The fixed seed makes every run use the same texts, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 40, '\0');
    // About a third of the bytes are forced into 0x80 to 0xBF, the continuation bytes, so that
    // multi-byte sequences, whole and broken, turn up often.
    for (char& c : text) c = static_cast<char>(rng() % 3 == 0 ? 0x80 | rng() % 0x40 : rng());
    std::string shown = safeText(text);
    for (std::string_view rest = shown; !rest.empty();) {
      decodedChar d = decodeUtf8(rest);
      ASSERT_TRUE(d.valid) << text;
      ASSERT_TRUE(d.code == '\n' || d.code == '\t' || d.code == ' ' || isPrintableCategory(d.code)) << text;
      rest.remove_prefix(d.length);
    }
    ASSERT_EQ(safeText(shown), shown);
  }
}

}  // namespace
}  // namespace tw::core
