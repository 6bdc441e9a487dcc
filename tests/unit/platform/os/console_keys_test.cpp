/*
 * Runs tables of cases through three converters: console key records to the bytes a terminal
 * sends, remote output to the cursor key mode, and UTF-16 line input to UTF-8. Each case gets a
 * new converter and feeds it all its pieces in order, since a surrogate half, an unfinished escape
 * sequence or a CR may wait for the next piece. The key cases state the cursor mode themselves
 * instead of taking it from the mode tracker, so the converters are tested apart.
 */
#include "platform/os/console_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::platform {
namespace {

using namespace std::string_literals;
using namespace consoleKey;

constexpr std::uint32_t ctrl = leftCtrl;
// Windows reports AltGr as these two together. A character that comes with them is plain text: '@'
// goes out alone, without the ESC of Alt or the control code of Ctrl.
constexpr std::uint32_t altGr = rightAlt | leftCtrl;

// A key going down. `unit` is the UTF-16 unit that the console gives with it, 0 for none, and
// `repeat` counts the presses folded into one record: 'a' with 3 gives "aaa".
keyRecord key(std::uint16_t virtualKey, char16_t unit = 0, std::uint32_t modifiers = 0, std::uint16_t repeat = 1) {
  return {virtualKey, unit, true, modifiers, repeat};
}
// A key going up, which normally gives no bytes. The exception is Alt going up with a character,
// which delivers a code typed on the keypad.
keyRecord release(std::uint16_t virtualKey, char16_t unit = 0, std::uint32_t modifiers = 0) {
  return {virtualKey, unit, false, modifiers, 1};
}

// One translator sees all the records of a case, and `bytes` is what they give together. Expected
// NUL bytes need the `s` literal, because a plain literal would end at the NUL.
struct keyCase {
  std::string name;
  std::vector<keyRecord> records;
  std::string bytes;
  // Changes only unmodified arrows, Home and End, from ESC [ to ESC O. With a modifier the form
  // stays ESC [ 1 ; n, where n is 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl: Ctrl+Up has 5, all
  // three have 8.
  bool applicationCursor = false;
};

// What the console reports for each key (the character is the one a US
// layout gives it), and the bytes that xterm sends for it.
const keyCase keyCases[] = {
    {"a letter", {key('A', u'a'), release('A', u'a')}, "a"},
    {"a shifted letter", {key('A', u'A', shift)}, "A"},
    {"a letter held down", {key('A', u'a', 0, 3)}, "aaa"},
    {"text beyond ASCII as UTF-8", {key(0xDE, u'\u00e9')}, "\xc3\xa9"},
    {"a character the console gives without a key", {key(0, u'\u20ac')}, "\xe2\x82\xac"},
    {"a surrogate pair, joined", {key(0xE7, u'\xd83d'), key(0xE7, u'\xde00')}, "\xf0\x9f\x98\x80"},
    {"a pair with key-ups between its halves",
     {key(0xE7, u'\xd83d'), release(0xE7, u'\xd83d'), key(0xE7, u'\xde00'), release(0xE7, u'\xde00')},
     "\xf0\x9f\x98\x80"},
    {"a lone first half", {key(0xE7, u'\xd83d'), key('A', u'a')}, "\xef\xbf\xbd" "a"},
    {"a lone second half", {key(0xE7, u'\xde00')}, "\xef\xbf\xbd"},
    {"Enter", {key(enter, u'\r')}, "\r"},
    {"Ctrl+Enter", {key(enter, u'\n', ctrl)}, "\r"},
    {"Backspace", {key(backspace, u'\b')}, "\x7f"},
    {"Ctrl+Backspace", {key(backspace, u'\x7f', ctrl)}, "\b"},
    {"Alt+Backspace", {key(backspace, u'\b', leftAlt)}, "\x1b\x7f"},
    {"Tab", {key(tab, u'\t')}, "\t"},
    {"Shift+Tab", {key(tab, u'\t', shift)}, "\x1b[Z"},
    {"Escape", {key(escape, u'\x1b')}, "\x1b"},
    {"Ctrl+C", {key('C', u'\x03', ctrl)}, "\x03"},
    {"Ctrl+A and Ctrl+Z", {key('A', u'\x01', ctrl), key('Z', u'\x1a', rightCtrl)}, "\x01\x1a"},
    {"Ctrl with a letter the layout makes no control character of", {key('D', 0, ctrl)}, "\x04"},
    {"Ctrl+Space", {key(space, u' ', ctrl)}, "\0"s},
    {"Ctrl+@", {key('2', 0, ctrl | shift)}, "\0"s},
    {"Ctrl+6 and Ctrl+8", {key('6', 0, ctrl), key('8', 0, ctrl)}, "\x1e\x7f"},
    {"Ctrl+] as the layout gives it", {key(0xDD, u'\x1d', ctrl)}, "\x1d"},
    {"Alt+letter", {key(menu, 0, leftAlt), key('X', u'x', leftAlt)}, "\x1bx"},
    {"Alt+Ctrl+letter", {key('X', 0, leftAlt | ctrl)}, "\x1b\x18"},
    {"Alt with text beyond ASCII", {key(0xDE, u'\u00e9', leftAlt)}, "\x1b\xc3\xa9"},
    {"AltGr's character, which is Ctrl and Alt to the console", {key('Q', u'@', altGr)}, "@"},
    {"AltGr with a digit", {key('7', u'{', altGr)}, "{"},
    {"an Alt+keypad code, given as Alt goes up",
     {key(menu, 0, leftAlt), key(0x62, 0, leftAlt), release(0x62, 0, leftAlt), release(menu, u'\u00e9')},
     "\xc3\xa9"},
    {"modifier keys alone", {key(0x10, 0, shift), key(0x11, 0, ctrl), key(0x14)}, ""},
    {"the arrows", {key(up), key(down), key(right), key(left)}, "\x1b[A\x1b[B\x1b[C\x1b[D"},
    {"the arrows in application mode", {key(up), key(down), key(right), key(left)}, "\x1bOA\x1bOB\x1bOC\x1bOD", true},
    {"Ctrl+Up", {key(up, 0, ctrl)}, "\x1b[1;5A"},
    {"Ctrl+Left in application mode", {key(left, 0, rightCtrl)}, "\x1b[1;5D", true},
    {"Shift+Right, Alt+Down, Ctrl+Shift+Alt+Up",
     {key(right, 0, shift), key(down, 0, leftAlt), key(up, 0, ctrl | shift | leftAlt)},
     "\x1b[1;2C\x1b[1;3B\x1b[1;8A"},
    {"Home and End", {key(home), key(end)}, "\x1b[H\x1b[F"},
    {"Home and End in application mode", {key(home), key(end)}, "\x1bOH\x1bOF", true},
    {"Shift+End", {key(end, 0, shift)}, "\x1b[1;2F"},
    {"Insert, Delete, Page Up, Page Down", {key(insert), key(del), key(pageUp), key(pageDown)},
     "\x1b[2~\x1b[3~\x1b[5~\x1b[6~"},
    {"Ctrl+Delete and Shift+Page Up", {key(del, 0, ctrl), key(pageUp, 0, shift)}, "\x1b[3;5~\x1b[5;2~"},
    {"F1 to F4", {key(f1), key(f1 + 1), key(f1 + 2), key(f1 + 3)}, "\x1bOP\x1bOQ\x1bOR\x1bOS"},
    {"F1 in application mode", {key(f1)}, "\x1bOP", true},
    {"Shift+F1 and Ctrl+F4", {key(f1, 0, shift), key(f1 + 3, 0, ctrl)}, "\x1b[1;2P\x1b[1;5S"},
    {"F5 to F12",
     {key(f1 + 4), key(f1 + 5), key(f1 + 6), key(f1 + 7), key(f1 + 8), key(f1 + 9), key(f1 + 10), key(f12)},
     "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~"},
    {"Ctrl+F5 and Alt+F12", {key(f1 + 4, 0, ctrl), key(f12, 0, leftAlt)}, "\x1b[15;5~\x1b[24;3~"},
    {"an arrow held down", {key(up, 0, 0, 2)}, "\x1b[A\x1b[A"},
    {"the keypad's 5 without Num Lock", {key(clear)}, "\x1b[E"},
    {"key-ups", {release(up), release('A', u'a'), release(enter, u'\r')}, ""},
};

TEST(keyTranslator, givesTheBytesThatATerminalSendsForEachKey) {
  for (const auto& c : keyCases) {
    SCOPED_TRACE(c.name);
    keyTranslator translator;
    std::string out;
    // The output is appended to, never replaced, so a first surrogate half adds nothing until the
    // next key-down shows whether it has a partner. Without one it becomes U+FFFD, the bytes EF BF
    // BD.
    for (const auto& record : c.records) translator.translate(record, c.applicationCursor, out);
    EXPECT_EQ(out, c.bytes);
  }
}

// `writes` are handed over one by one, as output may be cut anywhere, and `application` is the
// mode after the last of them.
struct modeCase {
  std::string name;
  std::vector<std::string> writes;
  bool application;
};

// Only mode 1 with the '?' counts, alone or in a list such as ?1049;1. An ESC inside a sequence
// drops it and begins another. The literal "\x1b" "c" is in two parts because the c would
// otherwise be read as a further hex digit.
const modeCase modeCases[] = {
    {"nothing asked", {"plain text\r\n"}, false},
    {"asked for", {"\x1b[?1h"}, true},
    {"asked for with the keypad, as full-screen programs start", {"\x1b[?1h\x1b="}, true},
    {"among other private modes", {"\x1b[?1049;1h"}, true},
    {"and put back", {"\x1b[?1h", "text", "\x1b[?1l"}, false},
    {"a sequence split between writes", {"\x1b", "[", "?", "1", "h"}, true},
    {"another private mode", {"\x1b[?1049h\x1b[?12h\x1b[?25l"}, false},
    {"a mode 1 that is not private", {"\x1b[1h"}, false},
    {"another final byte", {"\x1b[?1m"}, false},
    {"a sequence cut short by another", {"\x1b[?\x1b[1h"}, false},
    {"the full reset", {"\x1b[?1h", "\x1b" "c"}, false},
    {"the soft reset", {"\x1b[?1h", "\x1b[!p"}, false},
    {"a second ESC before the bracket", {"\x1b\x1b[?1h"}, true},
};

TEST(cursorKeyMode, followsWhatTheRemoteSideAsksOfTheTerminal) {
  for (const auto& c : modeCases) {
    SCOPED_TRACE(c.name);
    cursorKeyMode mode;
    for (const auto& w : c.writes) mode.see(w);
    EXPECT_EQ(mode.application(), c.application);
  }
}

// `parts` are successive pieces of console input, which need not end at a line or even at a whole
// character. `ended` is the answer to the last of them.
struct cookedCase {
  std::string name;
  std::vector<std::u16string> parts;
  std::string bytes;
  bool ended;
};

// A CR is dropped only before a LF, even when that LF opens the next part: "one\r" and "\ntwo"
// give "one\ntwo". Text before a Ctrl-Z is kept, and the rest of its line is lost.
const cookedCase cookedCases[] = {
    {"a line", {u"ls -l\r\n"}, "ls -l\n", false},
    {"text beyond ASCII", {u"gr\u00fc\u00df \U0001F600\r\n"}, "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\n", false},
    {"a line in parts", {u"one\r", u"\ntwo\r\n"}, "one\ntwo\n", false},
    {"a pair split between parts", {u"\xd83d", u"\xde00\r\n"}, "\xf0\x9f\x98\x80\n", false},
    {"a CR alone", {u"a\rb"}, "a\rb", false},
    {"a lone half", {u"\xde00x\xd83d\r\n"}, "\xef\xbf\xbdx\xef\xbf\xbd\n", false},
    {"Ctrl-Z on a line of its own", {u"last\r\n", u"\x1a\r\n"}, "last\n", true},
    {"Ctrl-Z after text", {u"ab\x1a" u"cd\r\n", u"more\r\n"}, "ab", true},
};

TEST(cookedInput, givesTheLinesAsUtf8WithLineFeedsToTheFirstCtrlZ) {
  for (const auto& c : cookedCases) {
    SCOPED_TRACE(c.name);
    cookedInput input;
    std::string out;
    bool ended = false;
    // Each part overwrites the answer, so the last case also checks that input stays ended: "more"
    // comes after the Ctrl-Z, adds nothing and must still report the end.
    for (const auto& part : c.parts) ended = input.take(part, out);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(ended, c.ended);
  }
}

}  // namespace
}  // namespace tw::platform
