// Outside text made safe for a terminal: nothing in it can move the cursor,
// change colours or hide what follows.
#include "core/safe_text.h"

#include <cstdio>

#include "core/unicode.h"

namespace tw::core {

namespace {

enum class lineBreaks { kept, escaped };

bool kept(char32_t c, lineBreaks breaks) {
  if (c == U'\n' || c == U'\t') return breaks == lineBreaks::kept;
  return c == U' ' || isPrintableCategory(c);
}

void writeCodePoint(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  out += buffer;
}

std::string printable(std::string_view text, lineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    decodedChar d = decodeUtf8(text);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD, a symbol, and so kept
    } else if (kept(d.code, breaks)) {
      out.append(text.substr(0, d.length));
    } else {
      writeCodePoint(out, d.code);
    }
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace

std::string safeText(std::string_view text) { return printable(text, lineBreaks::kept); }

std::string safeLine(std::string_view text) { return printable(text, lineBreaks::escaped); }

}  // namespace tw::core
