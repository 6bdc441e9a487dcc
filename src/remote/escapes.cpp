#include "remote/escapes.h"

namespace tw {
namespace {

// Raw mode: every line ends in CR LF.
constexpr std::string_view escapeList =
    "\r\nEscapes, typed at the start of a line:\r\n"
    "  ~.  end the session\r\n"
    "  ~?  show this list\r\n"
    "  ~~  send one ~\r\n";

bool endsLine(char c) { return c == '\r' || c == '\n'; }

}  // namespace

platform::inputFilter::passed sessionEscapes::pass(std::string_view typed) {
  passed out;
  for (char c : typed) {
    switch (at_) {
      case position::afterTilde:
        if (c == '.') {
          out.endSession = true;
          return out;
        }
        if (c == '?') {
          (void)platform::writeWhole(messages_, escapeList);
          at_ = position::lineStart;
          continue;
        }
        if (c != '~') out.forward += '~';
        out.forward += c;
        at_ = endsLine(c) ? position::lineStart : position::midLine;
        continue;
      case position::lineStart:
        if (c == '~') {
          at_ = position::afterTilde;
          continue;
        }
        [[fallthrough]];
      case position::midLine:
        out.forward += c;
        at_ = endsLine(c) ? position::lineStart : position::midLine;
    }
  }
  return out;
}

}  // namespace tw
