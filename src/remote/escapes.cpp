/*
 * Filters typed input one character at a time through three states. The state outlives each block,
 * so a ~ and the character after it may arrive in separate reads.
 */
#include "remote/escapes.h"

#include <utility>

namespace tw::remote {
namespace {

// Raw mode: every line ends in CR LF.
constexpr std::string_view escapeList =
    "\r\nEscapes, typed at the start of a line:\r\n"
    "  ~.  end the session\r\n"
    "  ~?  show this list\r\n"
    "  ~~  send one ~\r\n";

bool endsLine(char c) { return c == '\r' || c == '\n'; }

}  // namespace

bool sessionEscapes::pass(std::string& block) {
  std::string typed = std::exchange(block, std::string());
  for (char c : typed) {
    switch (at_) {
      case position::afterTilde:
        // What was typed before the escape stays in block; what follows it is dropped.
        if (c == '.') return true;
        if (c == '?') {
          (void)platform::writeWhole(messages_, escapeList);
          at_ = position::lineStart;
          continue;
        }
        // The ~ was held back until now: ~x sends both characters, ~~ only one.
        if (c != '~') block += '~';
        block += c;
        at_ = endsLine(c) ? position::lineStart : position::midLine;
        continue;
      case position::lineStart:
        if (c == '~') {
          at_ = position::afterTilde;
          continue;
        }
        [[fallthrough]];
      case position::midLine:
        block += c;
        at_ = endsLine(c) ? position::lineStart : position::midLine;
    }
  }
  return false;
}

}  // namespace tw::remote
