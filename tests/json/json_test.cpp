/*
 * Tests the JSON layer. parse_payload is checked for number classes, negative zero, deep nesting,
 * duplicate keys and key order, escapes, and rejection of bad text. float_text, string_text,
 * valid_utf8 and is_unprintable are checked with tables of inputs and their exact expected output.
 */
#include "json/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using tessera::json::Value;
namespace json = tessera::json;

namespace {

// Records a non-fatal failure and returns a default Value on error, so the test goes on and fails
// at its later checks.
Value parse(const std::string& text) {
  auto v = json::parse_payload(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

}  // namespace

TEST(ParsePayload, NumberClassesFollowHowTheNumberIsWritten) {
  enum Class { U, I, F };
  struct Case {
    const char* text;
    Class cls;
  };
  // Integers from 0 up to 2^64 - 1 are unsigned, and negative integers down to -2^63 are signed;
  // one step past either limit, any fraction or exponent, and "-0" all give a float.
  const Case cases[] = {
      {"0", U},
      {"5", U},
      {"18446744073709551615", U},
      {"-1", I},
      {"-9223372036854775808", I},
      {"5.0", F},
      {"2e3", F},
      {"1E2", F},
      {"18446744073709551616", F},
      {"-9223372036854775809", F},
      {"-0", F},
      {"-0.0", F},
      {"1e39", F},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    EXPECT_EQ(v.is_number_unsigned(), c.cls == U) << c.text;
    EXPECT_EQ(v.is_number_integer() && !v.is_number_unsigned(), c.cls == I) << c.text;
    EXPECT_EQ(v.is_number_float(), c.cls == F) << c.text;
  }
}

TEST(ParsePayload, MinusZeroIntegerBecomesNegativeZeroFloatAtAnyDepth) {
  const Value v = parse(R"({"a":[-0,0,{"b":-0}],"c":-0})");
  for (const Value* z : {&v["a"][0], &v["a"][2]["b"], &v["c"]}) {
    ASSERT_TRUE(z->is_number_float());
    // -0.0 compares equal to 0.0, so the sign is checked separately with signbit.
    EXPECT_EQ(z->get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(z->get<double>()));
  }
  // Plain 0 stays unsigned; only the minus sign makes it a float.
  EXPECT_TRUE(v["a"][1].is_number_unsigned());
}

TEST(ParsePayload, DeepNestingNeitherRecursesNorFails) {
  const int depth = 100000;
  // 100000 nested arrays around "-0" must parse, and the innermost value must still become a
  // negative-zero float.
  const std::string text = std::string(depth, '[') + "-0" + std::string(depth, ']');
  auto v = json::parse_payload(text);
  ASSERT_TRUE(v.has_value());
  const Value* inner = &*v;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_TRUE(inner->is_number_float());
  EXPECT_TRUE(std::signbit(inner->get<double>()));
}

TEST(ParsePayload, LaterDuplicateWinsAndKeysIterateInByteOrder) {
  // "x1" appears twice, and its later value 6 must win, leaving one key. Keys iterate by byte
  // value: 'B' (0x42) comes before 'a' (0x61), and the key whose first byte is 0xC3 comes last,
  // above all ASCII.
  const Value v = parse("{\"z\":1,\"\xC3\xA9\":2,\"a\":3,\"B\":4,\"x1\":5,\"x1\":6}");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "x1", "z", "\xC3\xA9"}));
  EXPECT_EQ(v["x1"].get<int>(), 6);
}

TEST(ParsePayload, DecodesEscapesAndRefusesBadText) {
  EXPECT_EQ(parse(R"("a\"\\\u0000\u00e9")").get<std::string>(), std::string("a\"\\\0\xC3\xA9", 6));
  // Empty text, an unclosed object, a missing value, a trailing comma, a number beyond double
  // range, a non-UTF-8 byte in a string, and text after the value must each fail with a non-empty
  // error.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "1e400", "\"\xFF\"", "{} x"}) {
    auto r = json::parse_payload(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(FloatText, ShortestRoundTripPlainOrExponentForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Integral values keep ".0". Plain form covers 1e15 down to 0.000015, and exponent form starts
  // at 1e16 and at 1e-6, with "+" only on positive exponents. The digits are the shortest that
  // round-trip: 0.1 + 0.2 needs 17, and 1234567890123456.7 is held as the double printed ...456.8.
  const Case cases[] = {
      {5.0, "5.0"},
      {120.0, "120.0"},
      {10.0, "10.0"},
      {1000.0, "1000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {10.5, "10.5"},
      {123.456, "123.456"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::float_text(c.value), c.text) << c.text;
  // Infinities give "inf" and "-inf".
  EXPECT_EQ(json::float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(json::float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(StringText, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\pics\\a.png", R"("C:\\pics\\a.png")"},
      {"/a/b", R"("/a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // bytes that are not UTF-8 become U+FFFD, so the text stays valid JSON
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a UTF-8 encoded surrogate
  };
  for (const auto& c : cases) {
    const std::string text = json::string_text(c.in);
    EXPECT_EQ(text, c.out);
    // Reads back as the same text wherever the input was UTF-8.
    auto back = json::parse_payload(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Compares with valid_utf8 of the input, so an invalid input is checked against its repaired
    // form.
    EXPECT_EQ(back->get<std::string>(), json::valid_utf8(c.in));
  }
}

TEST(ValidUtf8, KeepsValidTextAndReplacesEachBadByte) {
  EXPECT_EQ(json::valid_utf8("plain \xC3\xA9"), "plain \xC3\xA9");
  // Each byte of a bad sequence is replaced on its own: the 2-byte overlong form gives two
  // replacements, and the 4-byte form beyond U+10FFFF gives four.
  EXPECT_EQ(json::valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(json::valid_utf8("\xF4\x90\x80\x80"),                       // beyond U+10FFFF
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unprintable, ControlsFormatSeparatorsAndMarksOnly) {
  // C0 and C1 controls, DEL, U+00A0, U+00AD, a combining mark, U+200B, U+2028, private use,
  // noncharacters and an unassigned code point must all count as unprintable.
  for (char32_t cp : {0x00u, 0x07u, 0x1Fu, 0x7Fu, 0x85u, 0xA0u, 0xADu, 0x300u, 0x200Bu, 0x2028u,
                      0xE000u, 0xFFFFu, 0x10FFFFu, 0x0378u})
    EXPECT_TRUE(json::is_unprintable(cp)) << std::hex << static_cast<uint32_t>(cp);
  // Space, ASCII, accented Latin, a currency sign, a CJK ideograph, an emoji and U+FFFD must count
  // as printable.
  for (char32_t cp : {0x20u, 0x41u, 0x7Eu, 0xE9u, 0x20ACu, 0x4E2Du, 0x1F600u, 0xFFFDu})
    EXPECT_FALSE(json::is_unprintable(cp)) << std::hex << static_cast<uint32_t>(cp);
}
