// Service answers: readJsonObject, the typed look-ups of jsonObject and the
// writer. An accepted object is written and read back unchanged, and the
// written text keeps the writer's rules.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_check.h"
#include "platform/json/json_reader.h"

namespace tw::fuzz {

using core::encodeJson, core::jsonArray, core::jsonObject, core::jsonValue, core::writeJson;

namespace {

template <class T>
const T* memberAs(const jsonValue* value) {
  return value ? value->get<T>() : nullptr;
}

template <class T>
std::optional<T> copyOf(const T* value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}

// The typed look-ups agree with find(): each gives the member when it is of
// that kind, and exactly one of them gives a member that is not null.
void checkTyped(const jsonObject& object, std::string_view key) {
  const jsonValue* value = object.find(key);
  check(object.string(key) == memberAs<std::string>(value), "string() agrees with find()");
  check(object.object(key) == memberAs<jsonObject>(value), "object() agrees with find()");
  check(object.array(key) == memberAs<jsonArray>(value), "array() agrees with find()");
  check(object.number(key) == copyOf(memberAs<double>(value)), "number() agrees with find()");
  check(object.boolean(key) == copyOf(memberAs<bool>(value)), "boolean() agrees with find()");

  int kinds = (object.string(key) != nullptr) + (object.object(key) != nullptr) + (object.array(key) != nullptr) +
              object.number(key).has_value() + object.boolean(key).has_value();
  check(kinds == (value && !value->isNull() ? 1 : 0), "one typed look-up gives a member that is not null");
}

// find() agrees with a plain walk over the members, for present and absent keys.
void checkFind(const jsonObject& object, std::string_view key) {
  auto walk = std::find_if(object.members.begin(), object.members.end(), [&](const auto& m) { return m.first == key; });
  const jsonValue* expected = walk == object.members.end() ? nullptr : &walk->second;
  check(object.find(key) == expected, "find() gives the member of that key, or nothing");
  checkTyped(object, key);
}

void checkLookups(const jsonValue& value);

void checkLookups(const jsonObject& object) {
  checkFind(object, "");
  for (const auto& [key, member] : object.members) {
    checkFind(object, key);
    checkFind(object, key + '\0');
    checkFind(object, std::string_view(key).substr(0, key.size() / 2));
    checkLookups(member);
  }
}

void checkLookups(const jsonValue& value) {
  if (const auto* object = value.get<jsonObject>()) checkLookups(*object);
  if (const auto* array = value.get<jsonArray>())
    for (const auto& element : *array) checkLookups(element);
}

// Compact JSON in the writer's form: valid UTF-8, no raw control character,
// none of < > & (it may be placed in HTML), no raw U+2028 or U+2029.
void checkWritten(std::string_view text) {
  check(isValidUtf8(text), "written JSON is valid UTF-8");
  bool raw = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&';
  });
  check(!raw, "written JSON holds no control character and none of < > &");
  check(text.find("\xE2\x80\xA8") == std::string_view::npos && text.find("\xE2\x80\xA9") == std::string_view::npos,
        "written JSON holds no raw line or paragraph separator");
}

// The value as it reads back after writing: the writer puts U+FFFD for each
// byte of a string or key that is not valid UTF-8, and of keys that become
// one that way, the value of the last in byte order is the one read back.
jsonValue normalised(const jsonValue& value);

jsonObject normalised(const jsonObject& object) {
  jsonObject out;
  for (const auto& [key, member] : object.members) out.set(replaceInvalidUtf8(key), normalised(member));
  return out;
}

jsonValue normalised(const jsonValue& value) {
  if (const auto* text = value.get<std::string>()) return replaceInvalidUtf8(*text);
  if (const auto* object = value.get<jsonObject>()) return normalised(*object);
  if (const auto* array = value.get<jsonArray>()) {
    jsonArray out;
    for (const auto& element : *array) out.push_back(normalised(element));
    return out;
  }
  return value;
}

void checkRoundTrip(const jsonObject& object) {
  std::string written = writeJson(object);
  checkWritten(written);
  check(writeJson(jsonValue(object)) == written, "an object is written alike as a value");
  auto encoded = encodeJson(object);
  check(encoded && *encoded == written, "encodeJson of a read object succeeds and agrees with writeJson");

  auto again = platform::readJsonObject(written);
  check(again.has_value(), "written JSON reads back", again ? "" : again.error().message);
  check(*again == normalised(object), "written JSON reads back as the same object", written);
  check(writeJson(*again) == written, "writing the read-back object gives the same bytes", written);
}

}  // namespace

void fuzzOne(std::string_view input) {
  auto object = platform::readJsonObject(input);
  if (!object) {
    check(!object.error().message.empty(), "a refused answer says why");
    return;
  }
  checkLookups(*object);
  checkRoundTrip(*object);

  // Whatever follows the first value is not examined.
  auto followed = platform::readJsonObject(std::string(input) + "}]\"x");
  check(followed && *followed == *object, "text after the object changes nothing");
}

}  // namespace tw::fuzz
