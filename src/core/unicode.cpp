// UTF-8 decoding and encoding, and Unicode property look-ups in tables generated at build time.
#include "core/unicode.h"

#include <algorithm>
#include <iterator>

namespace tw::core {

namespace {

struct codeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_table.inc"

bool inRanges(const codeRange* begin, const codeRange* end, char32_t c) {
  // The first range that ends at or after c is the only one that can hold it.
  const codeRange* r = std::lower_bound(begin, end, c, [](const codeRange& range, char32_t code) { return range.last < code; });
  return r != end && r->first <= c;
}

constexpr decodedChar invalidByte{0xFFFD, 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

decodedChar decodeUtf8(std::string_view text) {
  if (text.empty()) return {0xFFFD, 0, false};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t code;
  // The allowed range of the second byte excludes overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalidByte;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return invalidByte;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return invalidByte;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return {code, length, true};
}

void appendUtf8(std::string& out, char32_t code) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
  auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

std::size_t wholeCharactersLength(std::string_view text) {
  std::size_t size = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    auto b = static_cast<unsigned char>(text[size - back]);
    if (isContinuation(b)) continue;
    std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

bool isPrintableCategory(char32_t c) { return inRanges(std::begin(printableRanges), std::end(printableRanges), c); }

bool isWhiteSpace(char32_t c) { return inRanges(std::begin(whiteSpaceRanges), std::end(whiteSpaceRanges), c); }

int columnWidth(char32_t c) {
  if (inRanges(std::begin(zeroWidthRanges), std::end(zeroWidthRanges), c)) return 0;
  if (inRanges(std::begin(wideRanges), std::end(wideRanges), c)) return 2;
  return 1;
}

std::string_view trimSpace(std::string_view text) {
  // One walk forward: a backward walk could not tell where a character starts
  // among invalid bytes.
  std::size_t start = 0;
  std::size_t end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < text.size();) {
    decodedChar d = decodeUtf8(text.substr(i));
    bool space = d.valid && isWhiteSpace(d.code);
    if (leading && space) {
      start = i + d.length;
    } else if (!space) {
      leading = false;
      end = i + d.length;
    }
    i += d.length;
  }
  return end <= start ? std::string_view() : text.substr(start, end - start);
}

}  // namespace tw::core
