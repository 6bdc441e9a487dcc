#include "core/text.h"

#include <algorithm>
#include <cstdio>

namespace tw::core {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string lowerFirst(std::string text) {
  if (!text.empty() && isUpper(text[0]) && !(text.size() > 1 && isUpper(text[1])))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasControlByte(std::string_view text) { return std::any_of(text.begin(), text.end(), isControlByte); }

std::optional<unsigned> portNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::string formatNumber(const char* format, double value) {
  int size = std::snprintf(nullptr, 0, format, value);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.resize(static_cast<std::size_t>(size));
  return text;
}

}  // namespace tw::core
