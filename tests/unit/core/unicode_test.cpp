#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tw::core {
namespace {

using namespace std::string_literals;

struct decodeCase {
  std::string bytes;
  char32_t code;
  std::size_t length;
};

// Each length's first and last code point, and one with a byte after it.
const decodeCase validForms[] = {
    {"\0"s, 0, 1},
    {"Az", U'A', 1},
    {"\x7f", 0x7F, 1},
    {"\xC2\x80", 0x80, 2},
    {"\xDF\xBF", 0x7FF, 2},
    {"\xE0\xA0\x80", 0x800, 3},
    {"\xED\x9F\xBF", 0xD7FF, 3},
    {"\xEE\x80\x80", 0xE000, 3},
    {"\xEF\xBF\xBF", 0xFFFF, 3},
    {"\xF0\x90\x80\x80", 0x10000, 4},
    {"\xF0\x9F\x98\x80!", 0x1F600, 4},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
};

TEST(decodeUtf8, ReadsEveryLengthUpToItsLimits) {
  for (const auto& c : validForms) {
    SCOPED_TRACE(c.bytes);
    decodedChar d = decodeUtf8(c.bytes);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.length, c.length);
  }
}

TEST(decodeUtf8, RejectsOverlongSurrogateTooLargeAndCutSequencesByOneByte) {
  const std::string cases[] = {
      "\x80",             "\xBF",              // continuation bytes alone
      "\xC0\x80",         "\xC1\xBF",          // overlong two-byte forms
      "\xE0\x9F\xBF",     "\xF0\x8F\xBF\xBF",  // overlong three- and four-byte forms
      "\xED\xA0\x80",     "\xED\xBF\xBF",      // surrogates
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80", "\xFF",
      "\xC3",             "\xC3" "A",          // cut two-byte sequence
      "\xE2\x82",         "\xE2\x82" "A",      // cut three-byte sequence
      "\xF0\x9F\x98",     "\xE2\xE2\x82\xAC",  // cut four-byte; a lead byte as continuation
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    decodedChar d = decodeUtf8(bytes);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.code, 0xFFFDu);
    EXPECT_EQ(d.length, 1u);
  }
}

TEST(appendUtf8, WritesTheFormThatDecodesBack) {
  for (const auto& c : validForms) {
    SCOPED_TRACE(c.bytes);
    std::string out = "<";
    appendUtf8(out, c.code);
    EXPECT_EQ(out, "<" + c.bytes.substr(0, c.length));
  }
}

TEST(appendUtf8, GivesTheReplacementCharacterForWhatHasNoForm) {
  for (char32_t code : {char32_t{0xD800}, char32_t{0xDBFF}, char32_t{0xDC00}, char32_t{0xDFFF}, char32_t{0x110000},
                        char32_t{0xFFFFFFFF}}) {
    std::string out;
    appendUtf8(out, code);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << std::hex << static_cast<std::uint32_t>(code);
  }
}

TEST(wholeCharactersLength, leavesOutOnlyACharacterCutAtTheEnd) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"plain", 5},
      {"a\xC3", 1},
      {"a\xC3\xA9", 3},
      {"\xE2\x82", 0},
      {"\xE2\x82\xAC", 3},
      {"x\xF0\x9F\x98", 1},
      {"x\xF0\x9F\x98\x80", 5},
      {"a\x80", 2},          // a stray continuation byte is no character to wait for
      {"a\xFF", 2},          // nor is a byte that starts none
      {"\xC3\xA9\xA9", 3},   // a sequence with one continuation too many
  };
  for (const auto& [bytes, length] : cases) EXPECT_EQ(wholeCharactersLength(bytes), length) << bytes;
}

struct propertyCase {
  char32_t code;
  bool expected;
};

TEST(unicodeTable, PrintableCategoriesAreLettersMarksNumbersPunctuationAndSymbols) {
  const propertyCase cases[] = {
      {U'A', true},     {U'0', true},      {U'!', true},      {U'~', true},
      {0xE9, true},     {0x301, true},     {0x20AC, true},    {0xFFFD, true},
      {0x1F600, true},  {0x3400, true},    {0x4DBF, true},    {0x6F22, true},  // block of First/Last lines
      {0xAC00, true},   {0xD7A3, true},    {0x20000, true},   {0x2A6DF, true},
      {U' ', false},    {U'\n', false},    {0x1B, false},     {0x7F, false},
      {0x85, false},    {0xA0, false},     {0xAD, false},     {0x200B, false},
      {0x2028, false},  {0x3000, false},   {0xFEFF, false},   {0xE0001, false},
      {0xD800, false},  {0xDFFF, false},   {0xE000, false},   {0xF8FF, false},
      {0xF0000, false}, {0x10FFFD, false}, {0x0378, false},   {0x110000, false},
      {0x4DC0, true},   // a hexagram symbol right after a block
      {0xD7A4, false},  // just past the Hangul syllables block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    EXPECT_EQ(isPrintableCategory(c.code), c.expected);
  }
}

TEST(unicodeTable, WhiteSpaceIsTheUnicodeProperty) {
  const propertyCase cases[] = {
      {U'\t', true},   {U'\n', true},   {0x0B, true},    {0x0C, true},   {U'\r', true},
      {U' ', true},    {0x85, true},    {0xA0, true},    {0x1680, true}, {0x2000, true},
      {0x200A, true},  {0x2028, true},  {0x2029, true},  {0x202F, true}, {0x205F, true},
      {0x3000, true},  {0, false},      {0x08, false},   {0x0E, false},  {0x1C, false},
      {U'a', false},   {0x200B, false}, {0x180E, false}, {0xFEFF, false}, {0xFFFD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    EXPECT_EQ(isWhiteSpace(c.code), c.expected);
  }
}

TEST(unicodeTable, ColumnWidthIsTwoForWideZeroForCombiningMarks) {
  struct widthCase {
    char32_t code;
    int columns;
  };
  const widthCase cases[] = {
      {U'a', 1},    {0xE9, 1},    {0x20AC, 1},  {0x3B1, 1},   {0xFFFD, 1},  {0xFF61, 1},  // halfwidth katakana
      {0x4E00, 2},  {0x3042, 2},  {0xAC00, 2},  {0xFF21, 2},  {0x3001, 2},  {0x1F600, 2}, {0x20000, 2},
      {0x301, 0},   {0x20DD, 0},  {0x5B0, 0},   {0xFE0F, 0},  {0x903, 1},   // a spacing mark is not zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    EXPECT_EQ(columnWidth(c.code), c.columns);
  }
}

TEST(trimSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct trimCase {
    std::string text;
    std::string trimmed;
  };
  const trimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000\u00a0\u2029", ""},
      {"token", "token"},
      {" \t\n\v\f\rtok.agent.x\r\n", "tok.agent.x"},
      {"\u3000tok\u00a0", "tok"},
      {"\u0085\u1680tok\u202f\u205f", "tok"},
      {" a b\u3000c ", "a b\u3000c"},
      {"\u200btok\u200b", "\u200btok\u200b"},  // zero width space is a format character
      {"\xff tok", "\xff tok"},                // an invalid byte is not white space
      {" tok\xE3\x80", "tok\xE3\x80"},         // U+3000 cut short is not white space
      {"\xE3\xE3\x80\x80", "\xE3"},            // U+3000 after a stray lead byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimSpace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace tw::core
