/*
 * Compares the payload cipher with OpenSSL's output in both directions, then pins its output
 * lengths, its failure codes and its behaviour under another key.
 */
#include "ffi/common/api_service.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "ffi/common/cipher_test_support.hpp"
#include "zorvik/build_settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace zorvik {
namespace {

constexpr std::array<std::uint8_t, 16> kZeroIv{};

// Base64 of raw bytes enciphered under a key of our choice, for texts the
// public encryptor cannot produce.
std::string cipher_of(std::string_view key, const crypto::Bytes& plain) {
  // value() makes a failed encryption stop the test instead of passing on an empty text.
  return crypto::base64_encode(
      crypto::aes_cbc_encrypt(crypto::as_bytes(key), kZeroIv, plain).value());
}

TEST(ApiService, AgreesWithOpensslBothWays) {
  // 15, 16 and 17 bytes lie around the block size, where the padding changes. The literal is split
  // after \x9f because the following "e" would otherwise be read as another hex digit.
  const std::string texts[] = {
      "",
      "fifteen bytes!!",
      "sixteen bytes!!!",
      "seventeen bytes!!",
      "gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x9a\x80",
      R"({"uid":1,"flow":2,"pflow":3})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string reference = test::openssl_cbc_base64(settings::payload_key, text);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(ApiService::encrypt_api_data(text), reference);
    for (const std::string& cipher : {reference, test::without_padding(reference)}) {
      auto plain = ApiService::decrypt_api_data(cipher);
      ASSERT_TRUE(plain) << cipher;
      EXPECT_EQ(*plain, text);
    }
  }
}

// Padding always adds 1 to 16 bytes: 0 and 15 fill one block (24 characters), 16 grows to 32 (44),
// and 100 to 112 (152).
TEST(ApiService, OutputLengthFollowsThePadding) {
  const std::string empty = ApiService::encrypt_api_data("");
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(ApiService::encrypt_api_data(std::string(15, 'x')).size(), 24u);
  EXPECT_EQ(ApiService::encrypt_api_data(std::string(16, 'x')).size(), 44u);
  EXPECT_EQ(ApiService::encrypt_api_data(std::string(100, 'x')).size(), 152u);
}

TEST(ApiService, DecryptFailureCodes) {
  const std::string good = ApiService::encrypt_api_data("hello");
  struct Case {
    const char* name;
    std::string text;
    std::int32_t code;
  };
  // 20 and 15 bytes are valid base64 but not whole blocks. The last two use the right key and good
  // padding, so only the UTF-8 check can refuse them.
  const Case cases[] = {
      {"empty", "", -1},
      {"not base64", "@@@@", -1},
      {"white space", good + "\n", -1},
      {"twenty bytes", crypto::base64_encode(crypto::Bytes(20, 7)), -1},
      {"one byte short of a block", crypto::base64_encode(crypto::Bytes(15, 7)), -1},
      {"lone 0xFF", cipher_of(settings::payload_key, {0xff}), -2},
      {"overlong slash", cipher_of(settings::payload_key, {'a', 0xc0, 0xaf}), -2},
  };
  for (const Case& c : cases) {
    auto result = ApiService::decrypt_api_data(c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
  }
}

TEST(ApiService, AnotherKeyNeverYieldsTheText) {
  const std::string other_key = "another-32-byte-key-for-testing!";
  ASSERT_EQ(other_key.size(), 32u);
  for (const char* text : {"", "a", "the environment record", R"({"host":"https://x"})"}) {
    const std::string cipher = cipher_of(other_key, crypto::Bytes(text, text + std::strlen(text)));
    auto result = ApiService::decrypt_api_data(cipher);
    // A wrong key may still leave bytes with acceptable padding, so success is allowed as long as
    // the text differs.
    if (result) {
      EXPECT_NE(*result, text);
    } else {
      EXPECT_TRUE(result.error() == -1 || result.error() == -2) << result.error();
    }
  }
}

}  // namespace
}  // namespace zorvik
