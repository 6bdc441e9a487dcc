// safeText on service text. Its rule: letters, marks, numbers, punctuation,
// symbols, U+0020, newline and tab are kept; every other character becomes
// \u and at least four lower-case hex digits; a byte that starts no valid
// UTF-8 sequence becomes U+FFFD. The output can never move the cursor, change
// colours or reorder text.
#include <string>

#include "core/unicode.h"
#include "fuzz_check.h"
#include "core/safe_text.h"

namespace tw::fuzz {

using core::isPrintableCategory, core::safeText;

namespace {

bool keptByRule(char32_t c) { return c == U' ' || c == U'\n' || c == U'\t' || isPrintableCategory(c); }

std::string escaped(char32_t c) {
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (; c != 0 || hex.size() < 4; c >>= 4) hex.insert(hex.begin(), digits[c & 0xf]);
  return "\\u" + hex;
}

// Controls other than tab and newline, and the invisible characters that
// format or reorder text (bidirectional marks, embeddings, overrides and
// isolates, zero-width characters, the byte order mark), listed here on their
// own rather than taken from the category table.
bool isTerminalHazard(char32_t c) {
  if (c < 0x20) return c != U'\t' && c != U'\n';
  if (c >= 0x7F && c <= 0x9F) return true;
  return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

void checkOutput(std::string_view out) {
  check(isValidUtf8(out), "the output is valid UTF-8");
  for (std::string_view rest = out; !rest.empty();) {
    utf8Char c = readUtf8(rest);
    check(!isTerminalHazard(c.code), "the output holds no control, format or bidirectional character", escaped(c.code));
    check(keptByRule(c.code), "the output holds only characters that the rule keeps", escaped(c.code));
    rest.remove_prefix(c.length);
  }
}

// The output character by character: each valid character of the input is
// kept or escaped by the rule, each other byte is U+FFFD. So valid printable
// text comes out as it is. Text cut between two characters is made safe as
// its two parts are.
void checkEachCharacter(std::string_view input, std::string_view out) {
  std::string expected;
  std::size_t middle = 0;
  for (std::string_view rest = input; !rest.empty();) {
    utf8Char c = readUtf8(rest);
    std::string_view bytes = rest.substr(0, c.length == 0 ? 1 : c.length);
    if (c.length == 0)
      expected += "\xEF\xBF\xBD";
    else
      expected += keptByRule(c.code) ? std::string(bytes) : escaped(c.code);
    rest.remove_prefix(bytes.size());
    if (middle == 0 && rest.size() <= input.size() / 2) middle = input.size() - rest.size();
  }
  check(out == expected, "the output follows the rule character by character");
  check(safeText(input.substr(0, middle)) + safeText(input.substr(middle)) == out,
        "text cut between two characters is made safe as its parts are");
}

}  // namespace

void fuzzOne(std::string_view input) {
  std::string out = safeText(input);
  checkOutput(out);
  checkEachCharacter(input, out);
  check(out.size() >= input.size() && out.size() <= 6 * input.size(), "the output is 1 to 6 bytes an input byte");
  check(safeText(out) == out, "safe text stays as it is");
}

}  // namespace tw::fuzz
