/*
 * Converts raw bytes to base64 and hex text, and base64 and percent-escaped text back to bytes.
 * The encoders accept any bytes; the decoders return nothing at the first malformed piece, never a
 * partial result. Each decoder relies on a helper that maps a character to its digit value, or to
 * -1 when it is no digit.
 */
#include "core/codec.h"

#include <cstdint>

namespace tw::core {
namespace {

// '=' gives -1 too, which is how decodeBase64 refuses padding anywhere but at the end.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[b0 >> 2];
    out += alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
    out += alphabet[b2 & 0x3f];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  auto b0 = static_cast<unsigned char>(bytes[i]);
  auto b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
  out += alphabet[b0 >> 2];
  out += alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
  out += rest == 2 ? alphabet[(b1 & 0x0f) << 2] : '=';
  out += '=';
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Only the last group may be padded. "TQ==" has padding 2: T is 19 and Q is 16, so the group
    // is 0x4D0000 and only its top byte, 'M', is written.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = j >= 4 - padding ? 0 : base64Value(text[i + j]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up cannot become a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::optional<std::string> decodePercent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" is refused, "%41" gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Steps over the two digits. A decoded byte is not scanned again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace tw::core
