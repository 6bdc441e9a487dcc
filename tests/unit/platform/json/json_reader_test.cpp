/*
 * Checks the JSON reader with hand-written documents, exact number conversions, malformed input
 * and random data. The table tests compare what is read with objects built by hand or expect an
 * error with a message. The random tests pair the reader with writeJson: trees from treeMaker must
 * survive a round trip unchanged, and whatever is accepted from damaged input must be readable
 * again once written. Fixed seeds make a failing case come back on the next run.
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace tw::platform {

using core::jsonArray, core::jsonObject, core::jsonValue, core::writeJson;

namespace {

using namespace std::string_literals;

jsonObject objectWith(std::string key, jsonValue value) {
  jsonObject object;
  object.set(std::move(key), std::move(value));
  return object;
}

struct readCase {
  std::string body;
  jsonObject expected;
};

TEST(readJsonObject, ReadsTheFirstObjectAndIgnoresWhatFollows) {
  jsonObject nested = objectWith("o", objectWith("a", jsonArray{jsonValue(1), jsonValue("x"), jsonValue(true),
                                                                 jsonValue(false), jsonValue(nullptr),
                                                                 jsonValue(objectWith("k", "v"))}));
  // Reading stops at the brace that closes the first object, so even a broken second object or
  // stray bytes after it do no harm. Of two equal keys the last wins. The s suffix on some
  // literals keeps an embedded zero byte, which would otherwise end the string.
  const readCase cases[] = {
      {"{}", {}},
      {" \t\r\n{\"a\":1}", objectWith("a", 1)},
      {"{\"a\":1} trailing text {", objectWith("a", 1)},
      {"{\"a\":1}{\"b\":2}", objectWith("a", 1)},
      {"{}\xff\xfe\0"s, {}},
      {"{\"a\":1}\n{\"a\":", objectWith("a", 1)},
      {R"({"o":{"a":[1,"x",true,false,null,{"k":"v"}]}})", nested},
      {R"({"k":1,"k":"last"})", objectWith("k", "last")},
      {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})", objectWith("s", "\"\\/\b\f\n\r\té😀\0"s)},
      {"{\"s\":\"\xff\xc0\xaf\xed\xa0\x80\"}", objectWith("s", "\xff\xc0\xaf\xed\xa0\x80")},  // invalid UTF-8 kept
      {"{\"\xfe\":0}", objectWith("\xfe", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = readJsonObject(c.body);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, c.expected);
  }
}

struct numberCase {
  const char* text;
  double value;
};

TEST(readJsonObject, NumbersBecomeTheNearestDouble) {
  // 9007199254740993 is 2^53 + 1 and has no double of its own; it lies halfway between two and
  // goes to the even one, ...992. A value too small for a double, such as 1e-400, becomes 0,
  // whereas one too large is refused in the next test.
  const numberCase cases[] = {
      {"3", 3},
      {"-7", -7},
      {"2.9", 2.9},
      {"1e-7", 1e-7},
      {"1E+21", 1e21},
      {"0.1", 0.1},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"9007199254740993", 9007199254740992.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      // Long mantissas where a quick conversion lands one step off.
      {"8683844110200328628848e165", 8683844110200328628848e165},
      {"4607589428530663833610e-131", 4607589428530663833610e-131},
      {"1275019617348169777930e-100", 1275019617348169777930e-100},
      {"1e-400", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readJsonObject(std::string("{\"n\":") + c.text + "}");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->number("n").has_value());
    double n = *read->number("n");
    // Comparing bytes tells 0 from -0, which == treats as equal.
    EXPECT_EQ(std::memcmp(&n, &c.value, sizeof n), 0) << n;
  }
  // The sign of a zero survives, as it does in the writer.
  for (const char* negativeZero : {"-0", "-0.0", "-1e-400"}) {
    SCOPED_TRACE(negativeZero);
    auto read = readJsonObject(std::string("{\"n\":") + negativeZero + "}");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(std::signbit(*read->number("n")));
  }
}

TEST(readJsonObject, RefusesAnythingButOneWholeObject) {
  // The brackets balance and the document is valid JSON, so nesting depth is the one reason to
  // refuse it.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Leading text isn't skipped in search of an object, as "7 {}" shows, and a byte order mark
  // counts as such text. Unlike trailing data, an error inside the object is fatal even when the
  // braces match.
  const std::string cases[] = {
      "",
      "   \n",
      "null",
      "[]",
      "[{}]",
      "\"x\"",
      "7",
      "7 {}",
      "true",
      "{",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":\"cut",
      "{\"a\" 1}",
      "{'a':1}",
      "{\"a\":1,}",
      "{\"a\":01}",
      "{\"a\":.5}",
      "{\"a\":NaN}",
      "{\"a\":1e400}",
      "{\"a\":-1e400}",
      "{/* note */}",
      "{\"a\":\"\x01\"}",
      "\xef\xbb\xbf{}",
      "{\"a\":" + deep + "}",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    auto read = readJsonObject(body);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().message.empty());
  }
}

// Random trees of every kind of value: what the writer writes, the reader reads back.
class treeMaker {
 public:
  // The seed fixes the whole sequence of trees.
  explicit treeMaker(unsigned seed) : rng_(seed) {}

  jsonObject object(int depth) {
    jsonObject o;
    // Makes 0 to 4 entries; pick runs once, as the loop starts.
    for (int n = pick(5); n > 0; --n) o.set(text(), value(depth));
    return o;
  }

 private:
  // Gives 0 to n - 1, so n must be above zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  jsonValue value(int depth) {
    // Beyond depth 3 only the first five cases remain, none of which nests, so values at depth 4
    // are leaves and the recursion ends. Text has two cases and so comes up twice as often as
    // null.
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return number();
      case 3:
      case 4: return text();
      case 5: return object(depth + 1);
      default: {
        jsonArray a;
        for (int n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
    }
  }

  double number() {
    double d;
    do {
      std::uint64_t bits = rng_();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    // The ldexp branch scales a whole number below 2^20 by a power from -40 to 39, which mixes
    // integers and short fractions: 3 with power -1 is 1.5.
    return pick(2) ? d : std::ldexp(static_cast<double>(pick(1 << 20)), pick(80) - 40);
  }

  // Valid UTF-8 that favours the characters the writer escapes.
  std::string text() {
    // An array of code points, not a string, so the 0 in the middle is an entry like the others.
    static const char32_t special[] = {'"', '\\', '/', '<', '>', '&', '\b', '\t', '\n', '\f', '\r', 0, 0x1F, 0x7F,
                                       0x2028, 0x2029, 0xE9, 0xFFFD, 0x1F600, 0x10FFFF};
    std::string s;
    for (int n = pick(8); n > 0; --n) {
      // About half the characters come from the list, the rest from printable ASCII, 0x20 to 0x7E.
      char32_t c = pick(2) ? special[pick(std::size(special))] : static_cast<char32_t>(0x20 + pick(0x5F));
      append(s, c);
    }
    return s;
  }

  // Writes one code point as UTF-8 in one to four bytes. 0xE9, for example, becomes C3 A9: 0xC0 |
  // 3 and 0x80 | 0x29. The caller must pass neither surrogates nor values above 0x10FFFF, as there
  // is no check.
  static void append(std::string& s, char32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  std::mt19937 rng_;
};

TEST(readJsonObject, ReadsBackWhatTheWriterWrites) {
  treeMaker maker(20240601);
  for (int i = 0; i < 2000; ++i) {
    jsonObject tree = maker.object(0);
    std::string text = writeJson(tree);
    auto read = readJsonObject(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    ASSERT_EQ(*read, tree) << text;
    // Comparing the text as well gives a check that doesn't rest on how objects define equality.
    ASSERT_EQ(writeJson(*read), text);
  }
}

// Random bytes and damaged documents: never a crash, and whatever is read can
// be written and read again.
TEST(readJsonObject, SurvivesArbitraryInput) {
  std::mt19937 rng(77);
  const std::string seed = R"({"a":[1,2.5e-3,"x\u00e9\ud83d\ude00",{"b":null,"c":true}],"d":"\u2028"})";
  for (int i = 0; i < 20000; ++i) {
    std::string body = seed;
    if (i % 2 == 0) {
      body.resize(rng() % 64);
      for (char& c : body) c = static_cast<char>(rng());
      // Without a leading brace nearly all random input would be refused at its first byte and
      // exercise little else.
      if (!body.empty()) body[0] = '{';
    } else {
      // Overwrites one to four bytes, possibly the same one twice, then cuts the text anywhere
      // from empty to full length.
      for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) body[rng() % body.size()] = static_cast<char>(rng());
      body.resize(rng() % (body.size() + 1));
    }
    auto read = readJsonObject(body);
    // A refusal is a valid result here; the test is about what gets accepted.
    if (!read) continue;
    auto again = readJsonObject(writeJson(*read));
    ASSERT_TRUE(again.has_value()) << body;
  }
}

}  // namespace
}  // namespace tw::platform
