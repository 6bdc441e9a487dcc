// What a terminal sends for the keys that a Windows console reports. The
// console hands a program its keys as records (the key's virtual code, the
// character the keyboard layout makes of it, the modifiers held), not as the
// bytes a remote program reads; these turn records into the bytes that
// xterm sends for the same keys, and watch the output for the one mode that
// changes them. Nothing here calls the system: the console's own values are
// spelled out, so that the translation is checked on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::platform {

// The fields of a console key record that decide its bytes, with the
// console's values: `virtualKey` a virtual key code, `unit` a UTF-16 code
// unit of the character (0 for none), `modifiers` the control key state.
struct keyRecord {
  std::uint16_t virtualKey = 0;
  char16_t unit = 0;
  bool down = true;
  std::uint32_t modifiers = 0;
  std::uint16_t repeat = 1;
};

// The console's values that the translation reads.
namespace consoleKey {
// Control key state.
constexpr std::uint32_t rightAlt = 0x0001;
constexpr std::uint32_t leftAlt = 0x0002;
constexpr std::uint32_t rightCtrl = 0x0004;
constexpr std::uint32_t leftCtrl = 0x0008;
constexpr std::uint32_t shift = 0x0010;
// Virtual key codes; letters and digits are their upper-case ASCII codes.
constexpr std::uint16_t backspace = 0x08;
constexpr std::uint16_t tab = 0x09;
constexpr std::uint16_t clear = 0x0C;  // the keypad's 5 without Num Lock
constexpr std::uint16_t enter = 0x0D;
constexpr std::uint16_t menu = 0x12;  // Alt
constexpr std::uint16_t escape = 0x1B;
constexpr std::uint16_t space = 0x20;
constexpr std::uint16_t pageUp = 0x21;
constexpr std::uint16_t pageDown = 0x22;
constexpr std::uint16_t end = 0x23;
constexpr std::uint16_t home = 0x24;
constexpr std::uint16_t left = 0x25;
constexpr std::uint16_t up = 0x26;
constexpr std::uint16_t right = 0x27;
constexpr std::uint16_t down = 0x28;
constexpr std::uint16_t insert = 0x2D;
constexpr std::uint16_t del = 0x2E;
constexpr std::uint16_t f1 = 0x70;
constexpr std::uint16_t f12 = 0x7B;
}  // namespace consoleKey

// Turns key records, one after the other, into a terminal's bytes: text as
// UTF-8 (the two halves of a surrogate pair, which come as two records,
// joined), Enter as CR, Backspace as DEL, Ctrl with a letter as its control
// character, Alt as an ESC before the key, and the cursor, editing and
// function keys as xterm's sequences, with xterm's modifier parameter
// (ESC [1;5A for Ctrl+Up). A key-up record gives nothing, except the
// character that an Alt+keypad code makes when Alt goes up.
class keyTranslator {
 public:
  // Appends the bytes of `key` to `out`. With `applicationCursor` (the remote
  // side asked for it, see cursorKeyMode) an unmodified arrow, Home or End
  // is ESC O and its letter instead of ESC [.
  void translate(const keyRecord& key, bool applicationCursor, std::string& out);

 private:
  void text(char32_t code, bool alt, std::uint16_t repeat, std::string& out);
  char16_t pendingHigh_ = 0;  // the first half of a surrogate pair
  bool pendingAlt_ = false;
};

// Whether the remote side has put the terminal's cursor keys in application
// mode (DECCKM, CSI ? 1 h), as it does for full-screen programs: seen in the
// bytes written to the terminal, which may split a sequence anywhere. A reset
// of the terminal (ESC c, CSI ! p) and CSI ? 1 l put them back.
class cursorKeyMode {
 public:
  void see(std::string_view output);
  bool application() const { return application_; }

 private:
  enum class state { text, escape, control };
  void controlByte(char c);
  state state_ = state::text;
  bool private_ = false;      // the sequence began with ?
  bool bang_ = false;         // an intermediate ! came
  bool firstByte_ = false;    // the next byte is the first after CSI
  bool namesCursorKeys_ = false;  // a parameter so far was 1
  unsigned parameter_ = 0;
  bool application_ = false;
};

// A line that the console edited itself (line input), in UTF-16, as bytes
// for the remote side: UTF-8, its CR LF as LF, and a Ctrl-Z (the console's
// end of input) ending the input there. Lines may come in parts: a pair or a
// CR LF split between two parts is joined.
class cookedInput {
 public:
  // Appends the bytes of `part` to `out`; true once a Ctrl-Z has ended the
  // input, after which nothing more is taken.
  bool take(std::u16string_view part, std::string& out);

 private:
  char16_t pendingHigh_ = 0;
  bool pendingReturn_ = false;
  bool ended_ = false;
};

}  // namespace tw::platform
