/*
 * Turns key records into terminal bytes, follows the output for the cursor key mode, and converts
 * console-edited lines to UTF-8. For a key, translate settles releases and surrogate halves first,
 * then tries the fixed sequences, the editing keys and the Ctrl characters, and falls back to the
 * record's own character. The mode that cursorKeyMode gathers reaches translate only as its
 * applicationCursor argument. Each class keeps its unfinished state between calls, so one object
 * must see its stream in order.
 */
#include "platform/os/console_keys.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/unicode.h"

namespace tw::platform {

namespace {

using namespace consoleKey;

constexpr char escapeByte = '\x1b';
constexpr char32_t replacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
char32_t joined(char16_t high, char16_t low) {
  // Both halves must have been checked by the caller. Each carries ten bits: D83D and DE00 give
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
}

struct heldModifiers {
  bool shift;
  bool alt;
  bool ctrl;
};

heldModifiers heldIn(std::uint32_t state) {
  return {(state & shift) != 0, (state & (leftAlt | rightAlt)) != 0, (state & (leftCtrl | rightCtrl)) != 0};
}

// xterm's modifier parameter: 1, plus 1 for Shift, 2 for Alt and 4 for Ctrl.
int modifierParameter(heldModifiers held) { return 1 + (held.shift ? 1 : 0) + (held.alt ? 2 : 0) + (held.ctrl ? 4 : 0); }

// The keys whose sequence ends in a letter. Unmodified, the cursor keys
// follow the cursor key mode, and F1 to F4 are always ESC O.
struct letterKey {
  std::uint16_t virtualKey;
  char final;
  bool cursor;
};

constexpr letterKey letterKeys[] = {
    {up, 'A', true},      {down, 'B', true},        {right, 'C', true},       {left, 'D', true},
    {home, 'H', true},    {end, 'F', true},         {clear, 'E', true},       {f1, 'P', false},
    {f1 + 1, 'Q', false}, {f1 + 2, 'R', false},     {f1 + 3, 'S', false},
};

// The keys whose sequence is a number and ~.
struct numberedKey {
  std::uint16_t virtualKey;
  int number;
};

// The numbers skip 16 and 22, so they are listed rather than computed from the key code.
constexpr numberedKey numberedKeys[] = {
    {insert, 2},  {del, 3},      {pageUp, 5},   {pageDown, 6}, {f1 + 4, 15},  {f1 + 5, 17},
    {f1 + 6, 18}, {f1 + 7, 19},  {f1 + 8, 20},  {f1 + 9, 21},  {f1 + 10, 23}, {f12, 24},
};

// A held modifier overrides the cursor key mode: the letter keys then take the ESC [1; form in
// either mode. Shift+F5 has number 15 and parameter 2, which makes ESC [15;2~. A key in neither
// table gives nullopt, and the caller tries its next rule.
std::optional<std::string> sequenceKey(std::uint16_t key, heldModifiers held, bool applicationCursor) {
  int parameter = modifierParameter(held);
  std::string modified = ";" + std::to_string(parameter);
  for (const auto& k : letterKeys) {
    if (k.virtualKey != key) continue;
    if (parameter > 1) return "\x1b[1" + modified + k.final;
    return std::string(k.cursor && !applicationCursor ? "\x1b[" : "\x1bO") + k.final;
  }
  for (const auto& k : numberedKeys) {
    if (k.virtualKey != key) continue;
    return "\x1b[" + std::to_string(k.number) + (parameter > 1 ? modified : "") + "~";
  }
  return std::nullopt;
}

std::string withAlt(bool alt, std::string bytes) { return alt ? escapeByte + bytes : bytes; }

// Keys whose bytes are not the character that the console gives them.
std::optional<std::string> editingKey(std::uint16_t key, heldModifiers held) {
  switch (key) {
    case enter:
      return withAlt(held.alt, "\r");
    case backspace:
      return withAlt(held.alt, held.ctrl ? "\x08" : "\x7f");
    case tab:
      // Shift+Tab has its own sequence, which goes out without the Alt prefix even when Alt is
      // held.
      return held.shift ? "\x1b[Z" : withAlt(held.alt, "\t");
    case escape:
      return withAlt(held.alt, "\x1b");
    default:
      return std::nullopt;
  }
}

// Ctrl with a letter, Space or a digit, as xterm sends it, whatever the
// keyboard layout makes of the key.
std::optional<char> controlCharacter(std::uint16_t key) {
  // Ctrl+C: 'C' - 'A' + 1 = 3.
  if (key >= 'A' && key <= 'Z') return static_cast<char>(key - 'A' + 1);
  switch (key) {
    case space:
    case '2':
      return '\0';
    case '3':
      return '\x1b';
    case '4':
      return '\x1c';
    case '5':
      return '\x1d';
    case '6':
      return '\x1e';
    case '7':
      return '\x1f';
    case '8':
      return '\x7f';
    default:
      return std::nullopt;
  }
}

void appendRepeated(std::string& out, std::string_view bytes, std::uint16_t repeat) {
  // A repeat count of 0 still sends the key once.
  for (int i = 0; i < std::max<int>(1, repeat); ++i) out += bytes;
}

}  // namespace

void keyTranslator::text(char32_t code, bool alt, std::uint16_t repeat, std::string& out) {
  std::string bytes = alt ? std::string(1, escapeByte) : std::string();
  core::appendUtf8(bytes, code);
  appendRepeated(out, bytes, repeat);
}

void keyTranslator::translate(const keyRecord& key, bool applicationCursor, std::string& out) {
  // Alt+keypad digits compose a character that comes with Alt's release.
  bool composed = !key.down && key.virtualKey == menu && key.unit != 0;
  // Releases leave before the pending half is touched, so a key-up between the two halves of a
  // pair does not break it.
  if (!key.down && !composed) return;
  heldModifiers held = heldIn(key.modifiers);
  // Otherwise a composed high half would store the Alt state and put an ESC before the finished
  // character.
  if (composed) held = {};

  // The waiting half can no longer be completed. Its replacement goes out before the current key,
  // which is then handled as usual, so the order of typing holds.
  if (pendingHigh_ && !isLowSurrogate(key.unit)) {
    text(replacement, pendingAlt_, 1, out);
    pendingHigh_ = 0;
  }
  if (isHighSurrogate(key.unit)) {
    pendingHigh_ = key.unit;
    // The Alt state is kept from the first half, because the second half's record is not asked for
    // it. Ctrl with Alt counts as AltGr and adds no ESC.
    pendingAlt_ = held.alt && !held.ctrl;
    return;
  }
  if (isLowSurrogate(key.unit)) {
    if (pendingHigh_) {
      text(joined(std::exchange(pendingHigh_, 0), key.unit), pendingAlt_, key.repeat, out);
    } else {
      text(replacement, false, key.repeat, out);
    }
    return;
  }

  bool printable = key.unit >= 0x20 && key.unit != 0x7f;
  // AltGr is Ctrl and Alt to the console; the character it makes is text.
  if (composed || (held.ctrl && held.alt && printable)) return text(key.unit, false, key.repeat, out);
  // The key code is tried before the character, so that Enter, Backspace and the cursor keys get
  // their terminal bytes whatever unit the record carries.
  if (auto bytes = sequenceKey(key.virtualKey, held, applicationCursor)) return appendRepeated(out, *bytes, key.repeat);
  if (auto bytes = editingKey(key.virtualKey, held)) return appendRepeated(out, *bytes, key.repeat);
  if (held.ctrl) {
    // The string is built with a length because Ctrl+Space gives a zero byte, which must be sent
    // too.
    if (auto c = controlCharacter(key.virtualKey)) return appendRepeated(out, withAlt(held.alt, std::string(1, *c)), key.repeat);
  }
  // A key without a character, such as Shift alone, sends nothing.
  if (key.unit != 0) text(key.unit, held.alt, key.repeat, out);
}

// The state outlives the call, so a sequence cut between two writes is still recognised.
void cursorKeyMode::see(std::string_view output) {
  for (char c : output) {
    switch (state_) {
      case state::text:
        if (c == escapeByte) state_ = state::escape;
        break;
      case state::escape:
        if (c == '[') {
          state_ = state::control;
          private_ = bang_ = namesCursorKeys_ = false;
          firstByte_ = true;
          parameter_ = 0;
        } else if (c != escapeByte) {
          if (c == 'c') application_ = false;  // the terminal's full reset
          state_ = state::text;
        }
        break;
      case state::control:
        controlByte(c);
        break;
    }
  }
}

// One byte of a control sequence (CSI): parameters, intermediates, then the
// final byte that says what it does.
void cursorKeyMode::controlByte(char c) {
  // Runs at each ; and at the final byte, as the last parameter has no ; after it. In CSI ? 25;1 h
  // the 1 is noticed only at the h.
  auto endParameter = [this] {
    if (parameter_ == 1) namesCursorKeys_ = true;
    parameter_ = 0;
  };
  bool first = std::exchange(firstByte_, false);
  // An ESC abandons the unfinished sequence and starts another.
  if (c == escapeByte) {
    state_ = state::escape;
  } else if (first && c == '?') {
    private_ = true;
  } else if (c >= '0' && c <= '9') {
    // The cap keeps a long run of digits from overflowing and wrapping round to 1, which would
    // pass for the cursor key parameter.
    parameter_ = std::min(parameter_ * 10 + static_cast<unsigned>(c - '0'), 100000u);
  } else if (c == ';') {
    endParameter();
  } else if (c >= 0x20 && c <= 0x2f) {
    if (c == '!') bang_ = true;
  } else if (c >= 0x40 && c <= 0x7e) {
    endParameter();
    if (private_ && namesCursorKeys_ && (c == 'h' || c == 'l')) application_ = c == 'h';
    if (!private_ && bang_ && c == 'p') application_ = false;  // the terminal's soft reset
    state_ = state::text;
  }
}

bool cookedInput::take(std::u16string_view part, std::string& out) {
  for (char16_t unit : part) {
    if (ended_) break;
    // A CR is held until the next unit shows whether it belongs to a CR LF. "a\r" followed by
    // "\nb" gives "a\nb", while a CR before anything else is sent as it is.
    if (std::exchange(pendingReturn_, false) && unit != u'\n') out += '\r';
    if (pendingHigh_) {
      char16_t high = std::exchange(pendingHigh_, 0);
      if (isLowSurrogate(unit)) {
        core::appendUtf8(out, joined(high, unit));
        continue;
      }
      // Only the lone high half is replaced; the current unit still goes through the cases below.
      core::appendUtf8(out, replacement);
    }
    if (isHighSurrogate(unit)) {
      pendingHigh_ = unit;
    } else if (unit == u'\x1a') {
      ended_ = true;
    } else if (unit == u'\r') {
      pendingReturn_ = true;
    } else {
      core::appendUtf8(out, isLowSurrogate(unit) ? replacement : unit);
    }
  }
  return ended_;
}

}  // namespace tw::platform
