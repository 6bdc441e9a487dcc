// The program's JSON values and its exact output form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tw::core {

struct jsonValue;
using jsonArray = std::vector<jsonValue>;

// Raw bytes, written as one JSON string of standard base64.
struct jsonBytes {
  std::string data;
  bool operator==(const jsonBytes&) const = default;
};

// A JSON object: members kept in ascending byte order of their keys, which is
// also the order in which they are written. Typed look-ups treat a missing key,
// null and a value of another kind alike, as absent.
class jsonObject {
 public:
  using map = std::map<std::string, jsonValue, std::less<>>;

  const jsonValue* find(std::string_view key) const;
  // The member as received, of any kind; null when absent.
  jsonValue valueOrNull(std::string_view key) const;
  const std::string* string(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  const jsonObject* object(std::string_view key) const;
  const jsonArray* array(std::string_view key) const;

  void set(std::string key, jsonValue value);
  bool empty() const { return members.empty(); }
  bool operator==(const jsonObject&) const;

  map members;
};

struct jsonValue {
  using variant = std::variant<std::nullptr_t, bool, double, std::string, jsonBytes, jsonArray, jsonObject>;

  jsonValue() : value(nullptr) {}
  jsonValue(std::nullptr_t) : value(nullptr) {}
  jsonValue(bool b) : value(b) {}
  jsonValue(double d) : value(d) {}
  jsonValue(int i) : value(static_cast<double>(i)) {}
  jsonValue(std::string s) : value(std::move(s)) {}
  jsonValue(std::string_view s) : value(std::string(s)) {}
  jsonValue(const char* s) : value(std::string(s)) {}
  jsonValue(jsonBytes b) : value(std::move(b)) {}
  jsonValue(jsonArray a) : value(std::move(a)) {}
  jsonValue(jsonObject o) : value(std::move(o)) {}

  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  bool operator==(const jsonValue&) const = default;

  variant value;
};

// Compact JSON in the program's form: sorted keys at every depth, the escapes
// of its string rule, invalid UTF-8 bytes as U+FFFD, shortest round-trip numbers.
// For values whose numbers are known to be finite (JSON holds no NaN or
// infinity; writeJson puts null in their place, encodeJson refuses them).
std::string writeJson(const jsonValue& value);
std::string writeJson(const jsonObject& object);

// writeJson that fails with "json: unsupported value: NaN" (or +Inf, -Inf) when
// a number is not finite, for bodies built from values of unknown origin.
result<std::string> encodeJson(const jsonObject& object);

}  // namespace tw::core
