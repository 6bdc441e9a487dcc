// The program's JSON values and the exact bytes it writes for them.
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <cmath>
#include <system_error>

#include "core/codec.h"
#include "core/unicode.h"

namespace tw::core {

jsonValue jsonObject::valueOrNull(std::string_view key) const {
  if (const jsonValue* value = find(key)) return *value;
  return nullptr;
}

const jsonValue* jsonObject::find(std::string_view key) const {
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

template <class T>
const T* findAs(const jsonObject& object, std::string_view key) {
  const jsonValue* value = object.find(key);
  return value ? value->get<T>() : nullptr;
}

}  // namespace

const std::string* jsonObject::string(std::string_view key) const { return findAs<std::string>(*this, key); }

std::optional<double> jsonObject::number(std::string_view key) const {
  const double* n = findAs<double>(*this, key);
  return n ? std::optional<double>(*n) : std::nullopt;
}

std::optional<bool> jsonObject::boolean(std::string_view key) const {
  const bool* b = findAs<bool>(*this, key);
  return b ? std::optional<bool>(*b) : std::nullopt;
}

const jsonObject* jsonObject::object(std::string_view key) const { return findAs<jsonObject>(*this, key); }

const jsonArray* jsonObject::array(std::string_view key) const { return findAs<jsonArray>(*this, key); }

void jsonObject::set(std::string key, jsonValue value) { members.insert_or_assign(std::move(key), std::move(value)); }

bool jsonObject::operator==(const jsonObject& other) const { return members == other.members; }

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void writeEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += hexDigits[c >> 4];
  out += hexDigits[c & 0xf];
}

// ASCII characters that are written as an escape, or 0 for those written as they are.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    // Escaped so that JSON placed inside HTML cannot open or close a tag.
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: return nullptr;
  }
}

// The text with U+FFFD for every byte that does not start a valid sequence.
std::string withReplacementCharacters(std::string_view text) {
  std::string fixed;
  while (!text.empty()) {
    decodedChar d = decodeUtf8(text);
    if (d.valid)
      fixed.append(text.substr(0, d.length));
    else
      fixed += "\xEF\xBF\xBD";
    text.remove_prefix(d.length);
  }
  return fixed;
}

void writeString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (const char* escape = asciiEscape(c)) {
        out += escape;
      } else if (c < 0x20) {
        writeEscapedByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    decodedChar d = decodeUtf8(text);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else if (d.code == 0x2028) {
      // Line and paragraph separators end a line in JavaScript source.
      out += "\\u2028";
    } else if (d.code == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(0, d.length));
    }
    text.remove_prefix(d.length);
  }
  out += '"';
}

// The shortest digits that read back as the same double, plain from 1e-6 up to
// 1e21 and in exponent form outside, the exponent with a sign and without
// leading zeros ("1e-7", "1e+21"). to_chars gives the shortest digits only in
// its scientific form (its fixed form spells out every digit of a large
// integer), so the plain form is laid out here from those digits.
void writeNumber(std::string& out, double n) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";  // cannot happen: the buffer holds any double
    return;
  }
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point after the first digit
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  double magnitude = std::fabs(n);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
      out += digits;
      out.append(integerDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, integerDigits);
      out += '.';
      out.append(digits, integerDigits);
    }
  }
}

// Writes values; remembers the first number that JSON cannot hold.
struct writer {
  std::string out;
  std::optional<double> unsupported;

  void value(const jsonValue& v) {
    std::visit([this](const auto& x) { write(x); }, v.value);
  }

  void write(std::nullptr_t) { out += "null"; }
  void write(bool b) { out += b ? "true" : "false"; }
  void write(const std::string& s) { writeString(out, s); }
  void write(const jsonBytes& b) { writeString(out, encodeBase64(b.data)); }

  void write(double n) {
    if (std::isfinite(n)) {
      writeNumber(out, n);
      return;
    }
    if (!unsupported) unsupported = n;
    out += "null";
  }

  void write(const jsonArray& array) {
    out += '[';
    bool first = true;
    for (const jsonValue& element : array) {
      if (!first) out += ',';
      first = false;
      value(element);
    }
    out += ']';
  }

  // std::map keeps the members in ascending byte order of their keys. Keys
  // that hold invalid UTF-8 are written with U+FFFD in its place, which can
  // make two keys one and change their order: those objects are written from
  // the keys as written, each once.
  void write(const jsonObject& object) {
    bool allValid = std::all_of(object.members.begin(), object.members.end(),
                                [](const auto& member) { return withReplacementCharacters(member.first) == member.first; });
    if (allValid) return writeMembers(object.members);
    writeMembers(withWrittenKeys(object));
  }

  template <class Members>
  void writeMembers(const Members& members) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out += ',';
      first = false;
      writeString(out, key);
      out += ':';
      value(deref(member));
    }
    out += '}';
  }

  static const jsonValue& deref(const jsonValue& v) { return v; }
  static const jsonValue& deref(const jsonValue* v) { return *v; }

  // The members under their keys as written. Of keys that become one, the
  // value of the last in byte order wins, as a reader that keeps the last of
  // duplicate keys would have it from the members written in that order.
  static std::map<std::string, const jsonValue*> withWrittenKeys(const jsonObject& object) {
    std::map<std::string, const jsonValue*> written;
    for (const auto& [key, member] : object.members) written[withReplacementCharacters(key)] = &member;
    return written;
  }
};

std::string unsupportedText(double n) {
  if (std::isnan(n)) return "NaN";
  return n > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string writeJson(const jsonValue& value) {
  writer w;
  w.value(value);
  return std::move(w.out);
}

std::string writeJson(const jsonObject& object) {
  writer w;
  w.write(object);
  return std::move(w.out);
}

result<std::string> encodeJson(const jsonObject& object) {
  writer w;
  w.write(object);
  if (w.unsupported) return fail("json: unsupported value: " + unsupportedText(*w.unsupported));
  return std::move(w.out);
}

}  // namespace tw::core
