/*
 * Pins down the JSON reader's observable behaviour: which texts it accepts, the exact message and
 * position of failures, how numbers and strings are stored, and how values are printed. Most tests
 * run a table of cases through parse() and compare the outcome, so a new case is usually one more
 * row. Expected columns count bytes, not characters, and changing when the parser takes a byte
 * will shift them.
 */
#include "common/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace zorvik::json {
namespace {

// One row of the syntax table: a text and the complete error string expected for it, position
// included.
struct SyntaxCase {
  std::string_view text;
  std::string_view error;  // empty: the text is valid
};

// Every malformed text fails with the message and the position where the
// reader gave up; the valid ones parse.
TEST(JsonParse, SyntaxTable) {
  using namespace std::string_view_literals;
  // Columns follow from the cursor when reading stops. In the row with x on its second line, the
  // newline is byte 7 and the x is byte 10, so 11 bytes are taken, 8 of them before that line,
  // giving column 3. The last row needs the sv suffix, because a plain literal would be cut at its
  // zero byte.
  const SyntaxCase cases[] = {
      {"{}", ""},
      {"[]", ""},
      {" \t\r\n{\"a\":[1,{\"b\":null}],\"c\":\"\"} \n", ""},
      {"null", ""},
      {"-0.5e-3", ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1}\n  x", "trailing characters at line 2 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{\"k\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\",\n\"\xc3\x28\"]", "invalid unicode code point at line 2 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // Names the text in failure output, since the rows share the same assertions.
    SCOPED_TRACE(std::string(c.text));
    const auto doc = parse(c.text);
    if (c.error.empty()) {
      // The error is streamed only when the expectation fails, so it is not read from a successful
      // result.
      EXPECT_TRUE(doc.has_value()) << doc.error();
    } else {
      // ASSERT leaves the test here if the text was accepted, so the next line reads an error only
      // from a failed result.
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().to_string(), c.error);
    }
  }
}

// Checks both sides of the nesting limit, 127 and 128, with arrays and objects, as each container
// kind does its own depth check.
TEST(JsonParse, DepthLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // Builds 127 nested objects around the number 1. The scalar innermost value costs no depth, so
  // this sits exactly at the limit.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 127; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(parse(deep_objects).has_value());

  const auto too_deep = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(too_deep.has_value());
  // Column 128 is the refused bracket itself: 127 were taken before it, and the failing byte is
  // counted too.
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // A very deep text fails at the limit without exhausting the stack.
  const auto huge = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  // The text is never closed, so getting this message and not an end-of-text one shows that
  // reading stopped at the limit.
  EXPECT_EQ(huge.error().message(), "recursion limit exceeded");
}

// Covers the values around which a number changes from unsigned to signed storage, or from an
// exact integer to a double.
TEST(JsonParse, NumbersAtTheLimits) {
  struct NumberCase {
    std::string_view text;
    Kind kind;
    bool negative;
    // Of u, i and d only the one matching the kind and sign is compared; the others are filled
    // with 0.
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  // The pairs differ by one in the last digit: 18446744073709551615 is UINT64_MAX and stays exact,
  // the next integer becomes floating. The same is done around INT64_MIN. 1e-400 is too small for
  // a double and reads as zero without an error.
  const NumberCase cases[] = {
      {"0", Kind::integer, false, 0, 0, 0},
      {"18446744073709551615", Kind::integer, false, UINT64_MAX, 0, 0},
      {"18446744073709551616", Kind::floating, false, 0, 0, 18446744073709551616.0},
      {"-1", Kind::integer, true, 0, -1, 0},
      {"-9223372036854775808", Kind::integer, true, 0, INT64_MIN, 0},
      {"-9223372036854775809", Kind::floating, false, 0, 0, -9223372036854775809.0},
      {"1.0", Kind::floating, false, 0, 0, 1.0},
      {"1e2", Kind::floating, false, 0, 0, 100.0},
      {"25E-1", Kind::floating, false, 0, 0, 2.5},
      {"1e-400", Kind::floating, false, 0, 0, 0.0},
      {"1.7976931348623157e308", Kind::floating, false, 0, 0, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const Value& v = doc->root();
    ASSERT_EQ(v.kind(), c.kind);
    if (c.kind == Kind::integer) {
      // The sign is asserted before a value is read, because it determines which accessor is
      // valid.
      ASSERT_EQ(v.is_negative(), c.negative);
      if (c.negative) {
        EXPECT_EQ(v.as_i64(), c.i);
      } else {
        EXPECT_EQ(v.as_u64(), c.u);
      }
    } else {
      // Exact comparison is intended: the literal and the parsed text should round to the same
      // double.
      EXPECT_EQ(v.as_double(), c.d);
    }
  }
  // "-0" has no integer form that keeps its sign.
  const auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero.has_value());
  EXPECT_TRUE(minus_zero->root().is_floating());
  // signbit is needed because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(minus_zero->root().as_double()));
}

TEST(JsonParse, StringsAreUnescapedAndUtf8Checked) {
  // In a raw literal the backslashes reach the parser, so the first, second and last strings test
  // its escape decoding and the third tests bytes passed through.
  const auto doc = parse(R"(["\ud83d\ude00", "\u0000x", "é€😀", "\u00e9"])");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const auto items = doc->root().items();
  ASSERT_EQ(items.size(), 4u);
  // The surrogate pair must come out as the four UTF-8 bytes of U+1F600, not as two three-byte
  // sequences.
  EXPECT_EQ(items[0].as_string(), "\xF0\x9F\x98\x80");
  // The explicit length of 2 keeps the zero byte; building from the literal alone would stop at it
  // and give an empty string.
  EXPECT_EQ(items[1].as_string(), std::string("\0x", 2));
  EXPECT_EQ(items[2].as_string(), "é€😀");
  EXPECT_EQ(items[3].as_string(), "é");
  // Overlong forms and truncated sequences are not UTF-8.
  for (const std::string_view bad : {"\"\xc0\xaf\"", "\"\xe2\x82\"", "\"\xf4\x90\x80\x80\""}) {
    // C0 AF is an overlong form of the slash, E2 82 lacks its third byte, and F4 90 80 80 lies
    // above U+10FFFF.
    const auto r = parse(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid unicode code point");
  }
}

// Uses one text for several guarantees: a repeated key is kept, an escaped key is decoded, and
// offsets refer to the original bytes.
TEST(JsonParse, ObjectsKeepOrderDuplicatesAndExtents) {
  const auto doc = parse("{\"b\": [1, 2], \"\\u0061\":true, \"b\":null}");
  ASSERT_TRUE(doc.has_value());
  const Value& root = doc->root();
  const auto members = root.members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  ASSERT_NE(root.find("b"), nullptr);
  EXPECT_TRUE(root.find("b")->is_array());  // the first occurrence
  EXPECT_EQ(root.find("c"), nullptr);
  const Value& list = members[0].value;
  // Slicing the stored text by begin and end gives back the list as written, inner space included.
  EXPECT_EQ(doc->text().substr(list.begin(), list.end() - list.begin()), "[1, 2]");
  // The brace and the three bytes of the quoted key occupy offsets 0 to 3, so one past the closing
  // quote is 4.
  EXPECT_EQ(members[0].key_end, 4u);
  EXPECT_EQ(root.begin(), 0u);
  // Holds because this text has no whitespace after the closing brace; end() excludes any that
  // would follow.
  EXPECT_EQ(root.end(), doc->text().size());
}

TEST(JsonFormat, DescribeAndDoubles) {
  struct DoubleCase {
    double d;
    std::string_view text;
  };
  // Several rows straddle a change of notation: 1e15 is written out while 1e16 is not, and 1e-5 is
  // written out while 1e-6 is not. 2^64 shows the shortest digits that read back, not its full
  // decimal expansion.
  const DoubleCase doubles[] = {
      {1.5, "1.5"},          {1.0, "1.0"},
      {-0.0, "-0.0"},        {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {123.456, "123.456"},  {0.001, "0.001"},
      {1e-5, "0.00001"},     {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},    {1e300, "1e300"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : doubles) EXPECT_EQ(format_double(c.d), c.text);

  struct DescribeCase {
    std::string_view json;
    std::string_view text;
  };
  const DescribeCase values[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"200", "integer `200`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1e0", "floating point `1.0`"},
      {R"("123")", R"(string "123")"},
      {R"("a\"b\\c\n\t\u0001")", R"(string "a\"b\\c\n\t\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : values) {
    const auto doc = parse(c.json);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(describe(doc->root()), c.text);
  }
}

TEST(JsonPosition, CountsBytesOfTheLine) {
  // Nine bytes on three lines starting at offsets 0, 3 and 6; the accented letter on the last line
  // takes two of them.
  const std::string_view text = "ab\ncd\n\xc3\xa9x";
  EXPECT_EQ(position_of(text, 0).line, 1u);
  EXPECT_EQ(position_of(text, 2).column, 2u);
  EXPECT_EQ(position_of(text, 3).line, 2u);
  EXPECT_EQ(position_of(text, 3).column, 0u);
  EXPECT_EQ(position_of(text, 9).line, 3u);
  // Three bytes although the line shows two characters.
  EXPECT_EQ(position_of(text, 9).column, 3u);
  EXPECT_EQ(position_of(text, 100).column, 3u);  // clamped to the text
  EXPECT_EQ(Error("m", 0, 0).to_string(), "m");
}

}  // namespace
}  // namespace zorvik::json
