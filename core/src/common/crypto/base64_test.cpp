#include "common/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvik::crypto {
namespace {

std::optional<std::string> decode_text(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

TEST(Base64, EncodesWithPaddingAndDecodesBothSpellings) {
  // RFC 4648 section 10, plus bytes that need "+" and "/".
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(decode_text(c.encoded), c.plain) << c.encoded;
    std::string unpadded = c.encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(decode_text(unpadded), c.plain) << unpadded;
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForms) {
  const char* bad[] = {
      "Z",          // a lone character carries fewer than 8 bits
      "Zg=",        // incomplete padding
      "Zg===",      // too much padding
      "Zm9v====",   // padding on a full group
      "Z===",       // padding after one character
      "Zg==Zg==",   // padding in the middle
      "=Zg=",       // padding first
      "Zh==",       // unused low bits set (one byte)
      "Zm9=",       // unused low bits set (two bytes)
      "Zm9",        // same, unpadded
      "Zm9v\n",     // line break
      " Zm9v",      // white space
      "Zm 9v",      // white space inside
      "Zm9v-_",     // URL-safe alphabet
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text)) << text;
  EXPECT_FALSE(base64_decode(std::string_view("Zm9v\0", 5)));  // NUL
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    const auto encoded = base64_encode(data);
    EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(encoded), data);
    data.push_back(static_cast<std::uint8_t>(i * 97 + 13));
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const Bytes bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fabff");
  EXPECT_EQ(hex_decode("007fabff"), bytes);
  EXPECT_EQ(hex_decode("007FABFF"), bytes);
  EXPECT_EQ(hex_decode(""), Bytes{});
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 "})
    EXPECT_FALSE(hex_decode(bad)) << bad;
}

}  // namespace
}  // namespace zorvik::crypto
