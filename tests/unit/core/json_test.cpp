/*
 * Fixes the exact bytes the JSON writer puts out, and how values are looked up and compared.
 * Values go into a jsonObject through set and come out through writeJson, which returns text even
 * for numbers JSON lacks, or through encodeJson, which returns an error for those. The expected
 * texts cover escapes, broken UTF-8, number forms and key order, so a change in any of them shows
 * up here.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw::core {
namespace {

using namespace std::string_literals;

// input holds raw bytes and written the expected output, with its quotes except in the invalid
// UTF-8 test, which adds them itself.
struct textCase {
  std::string input;
  std::string written;
};

TEST(jsonWriter, StringsUseTheProgramsEscapes) {
  const textCase cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"é日😀\uFFFD", "\"é日😀\uFFFD\""},
      {"\u2027\u202a", "\"\u2027\u202a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(writeJson(jsonValue(c.input)), c.written);
  }
}

TEST(jsonWriter, EachInvalidUtf8ByteBecomesOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The count follows the bytes, not the broken sequence: a surrogate's three bytes give three
  // replacement characters. In the cut sequence before "<", the "<" is not swallowed and still
  // gets its escape.
  const textCase cases[] = {
      {"\xff", fffd},
      {"a\x80z", "a" + fffd + "z"},
      {"\xC0\xAF", fffd + fffd},                         // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},              // surrogate U+D800
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", fffd + fffd},                         // cut at the end
      {"\xE2\x82<", fffd + fffd + "\\u003c"},            // cut before an escaped character
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // the whole sequence is valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(writeJson(jsonValue(c.input)), "\"" + c.written + "\"");
  }
}

struct numberCase {
  double value;
  const char* written;
};

TEST(jsonWriter, NumbersAreShortestAndPlainOnlyFromOneMillionthToOneE21) {
  // The pairs around each limit fix where the form changes: 1e-6 is plain and 9.99999e-7 is not,
  // 999999999999999900000 is plain and 1e21 is not. The last literal, 2^53 + 1, has no double of
  // its own and becomes 9007199254740992 before the writer sees it.
  const numberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-3, "-3"},
      {2.9, "2.9"},
      {0.1, "0.1"},
      {100, "100"},
      {-2.5e-3, "-0.0025"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e22, "1.5e+22"},
      {1.2345e300, "1.2345e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(writeJson(jsonValue(c.value)), c.written);
  }
}

TEST(jsonWriter, KeysAreInByteOrderAtEveryDepth) {
  jsonObject inner;
  inner.set("z", 1);
  inner.set("a", jsonArray{jsonValue(true), jsonValue(nullptr), jsonValue("x"), jsonValue(jsonObject())});
  jsonObject outer;
  outer.set("é", false);
  outer.set("a", "1");
  outer.set("_", jsonArray{});
  outer.set("B", inner);
  outer.set("a<", 2);
  // The bytes decide: B is 42, _ is 5f, a is 61 and é starts with c3. The key "a<" is sorted
  // before its escape is written.
  EXPECT_EQ(writeJson(outer), R"({"B":{"a":[true,null,"x",{}],"z":1},"_":[],"a":"1","a\u003c":2,"é":false})");
  EXPECT_EQ(writeJson(jsonValue(outer)), writeJson(outer));
  EXPECT_EQ(writeJson(jsonObject()), "{}");
}

// Keys that differ only in invalid bytes are written once, with the value of
// the last in byte order (a reader keeps the last of duplicate keys), and the
// keys as written stay in byte order.
TEST(jsonWriter, KeysThatBecomeOneAreWrittenOnceAndInOrder) {
  // As held, the order is a EF BF BD, a FE, a FF, EF BF BE, FF. The first three are all written as
  // "a" plus U+FFFD, and the last of them leaves its value, 2. The lone FF turns into EF BF BD and
  // so moves ahead of EF BF BE.
  jsonObject object;
  object.set("a\xfe", 1);
  object.set("a\xff", 2);
  object.set("a\xef\xbf\xbd", 3);  // U+FFFD itself, below both in byte order
  object.set("\xef\xbf\xbe", 4);   // U+FFFE: above U+FFFD as written, below 0xFF as held
  object.set("\xff", 5);
  EXPECT_EQ(writeJson(object), "{\"a\xef\xbf\xbd\":2,\"\xef\xbf\xbd\":5,\"\xef\xbf\xbe\":4}");
  jsonObject nested;
  nested.set("n", object);
  EXPECT_EQ(writeJson(nested), "{\"n\":" + writeJson(object) + "}");
}

TEST(jsonWriter, SettingAKeyAgainReplacesItsValue) {
  jsonObject object;
  object.set("k", 1);
  object.set("k", "two");
  EXPECT_EQ(writeJson(object), R"({"k":"two"})");
}

TEST(jsonWriter, BytesAreOneStringOfStandardBase64) {
  const textCase cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"\xfb\xff", R"("+/8=")"},
      {"\0\0\0"s, R"("AAAA")"},
  };
  // jsonBytes marks the content as bytes; the same string passed as text would be escaped instead
  // of encoded.
  for (const auto& c : cases) EXPECT_EQ(writeJson(jsonValue(jsonBytes{c.input})), c.written);
}

TEST(jsonWriter, EncodeRefusesNumbersThatJsonCannotHold) {
  struct refusal {
    double value;
    const char* message;
  };
  const refusal cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The number sits in an object inside an array, so the refusal has to come up through both
    // levels. writeJson has no way to report it and puts null there.
    jsonObject inner;
    inner.set("n", c.value);
    jsonObject body;
    body.set("list", jsonArray{jsonValue(1), jsonValue(inner)});
    auto encoded = encodeJson(body);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message, c.message);
    EXPECT_EQ(writeJson(body), R"({"list":[1,{"n":null}]})");
  }

  // When nothing is refused, both functions must give the same text.
  jsonObject finite;
  finite.set("n", 2.5);
  finite.set("s", "<");
  ASSERT_TRUE(encodeJson(finite).has_value());
  EXPECT_EQ(*encodeJson(finite), writeJson(finite));
}

TEST(jsonObject, TypedLookUpsTreatMissingNullAndOtherKindsAsAbsent) {
  jsonObject nested;
  nested.set("k", "v");
  jsonObject object;
  object.set("null", nullptr);
  object.set("text", "hello");
  object.set("number", 7);
  object.set("flag", false);
  object.set("object", nested);
  object.set("array", jsonArray{jsonValue(1)});

  const char* keys[] = {"missing", "null", "text", "number", "flag", "object", "array"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // As a string_view the key is compared by its text; comparing the char pointers would compare
    // addresses.
    std::string_view k = key;
    EXPECT_EQ(object.string(key) != nullptr, k == "text");
    EXPECT_EQ(object.number(key).has_value(), k == "number");
    EXPECT_EQ(object.boolean(key).has_value(), k == "flag");
    EXPECT_EQ(object.object(key) != nullptr, k == "object");
    EXPECT_EQ(object.array(key) != nullptr, k == "array");
    // find is the one look-up that tells a null member from a missing one.
    EXPECT_EQ(object.find(key) != nullptr, k != "missing");
  }
  EXPECT_EQ(*object.string("text"), "hello");
  EXPECT_EQ(*object.number("number"), 7);
  EXPECT_EQ(*object.boolean("flag"), false);
  EXPECT_EQ(*object.object("object")->string("k"), "v");
  EXPECT_EQ(object.array("array")->size(), 1u);
  EXPECT_TRUE(object.find("null")->isNull());
}

TEST(jsonObject, EqualityComparesMembersDeeply) {
  jsonObject a;
  a.set("x", jsonArray{jsonValue(1), jsonValue("y")});
  // b starts as a copy, and changing it must leave a as it was.
  jsonObject b = a;
  EXPECT_EQ(a, b);
  b.set("x", jsonArray{jsonValue(1), jsonValue("z")});
  EXPECT_NE(a, b);
  // Both would be written as "Zg==", but text and bytes are different kinds and so not equal.
  EXPECT_NE(jsonValue("Zg=="), jsonValue(jsonBytes{"f"}));
}

}  // namespace
}  // namespace tw::core
