/*
 * Checks how the link key is stored and replaced, and which link texts are deciphered or refused.
 * Valid links come from the openssl tool, so an error shared by the project's own encryption and
 * decryption would still show. The store is process-wide, so the fixture empties it before and
 * after each test.
 */
#include "ffi/common/link_transfer.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "ffi/common/cipher_test_support.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zorvik {
namespace {

constexpr std::string_view kSettings =
    R"({"stream":{"type":"tcp","addr":"203.0.113.7:443"},"tag":"l\u00e9","name":"ligne \xc3\xa9"})";

class LinkTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_link_transfer_for_test(); }
  void TearDown() override { reset_link_transfer_for_test(); }
};

TEST_F(LinkTransferTest, NothingDecipheredBeforeTheFirstSetUp) {
  const std::string link = test::openssl_cbc_base64("0123456789abcdef", kSettings);
  // Even the empty text gives -3 and not -2, because the missing key is noticed before the text is
  // looked at.
  for (const std::string& text : {link, "enc://" + link, std::string()}) {
    auto result = transfer_link(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), -3);
  }
}

TEST_F(LinkTransferTest, KeyLengthPicksTheAesVariant) {
  const std::string tokens[] = {
      "0123456789abcdef",                  // AES-128
      "tok-24-bytes-of-session!",          // AES-192
      "a 32-byte session secret text!!!",  // AES-256
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    ASSERT_EQ(setup_link_transfer(token), 0);
    const std::string link = test::openssl_cbc_base64(token, kSettings);
    // The helper returns an empty text when openssl fails; stopping here keeps that apart from a
    // decoding error.
    ASSERT_FALSE(link.empty());
    const std::string unpadded = test::without_padding(link);
    for (const std::string& text : {link, "enc://" + link, unpadded, "enc://" + unpadded}) {
      auto plain = transfer_link(text);
      ASSERT_TRUE(plain) << text;
      EXPECT_EQ(*plain, kSettings);
    }
  }
}

TEST_F(LinkTransferTest, UndecodableTexts) {
  const std::string token = "0123456789abcdef";
  ASSERT_EQ(setup_link_transfer(token), 0);
  const std::string link = test::openssl_cbc_base64(token, kSettings);
  std::array<std::uint8_t, 16> zero_iv{};
  // This text decodes, deciphers and unpads correctly, so the UTF-8 check alone refuses it: the
  // byte 0xff occurs in no UTF-8 sequence.
  const std::string not_utf8 = crypto::base64_encode(
      crypto::aes_cbc_encrypt(crypto::as_bytes(token), zero_iv, crypto::Bytes{'{', 0xff, '}'})
          .value());
  // In the truncated case, the 90 bytes of settings are padded to 96, which is 128 base64
  // characters; cutting four leaves 93 bytes, not a whole number of 16-byte blocks.
  const std::string cases[] = {
      "enc://",           // the prefix and no cipher text
      "",                 // no cipher text at all
      "enc:/",            // five characters: no prefix, and not base64
      "enc:/" + link,     // an incomplete prefix is not removed
      "ENC://" + link,    // the prefix is case-sensitive
      "enc://enc://" + link,
      std::string(kSettings),  // plain settings are refused, not passed through
      link.substr(0, link.size() - 4),                       // truncated
      crypto::base64_encode(crypto::Bytes(20, 1)),           // not whole blocks
      not_utf8,
  };
  for (const std::string& text : cases) {
    auto result = transfer_link(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), -2) << text;
  }
}

TEST_F(LinkTransferTest, KeyOfAnUnusableLengthDeciphersNothing) {
  const std::string token20 = "twenty-byte-token!!!";
  // Guards the literal: at 16, 24 or 32 bytes the key would be usable and the test would prove
  // nothing.
  ASSERT_EQ(token20.size(), 20u);
  // Set-up only stores the key, so it succeeds; the length first matters when a link is
  // deciphered.
  ASSERT_EQ(setup_link_transfer(token20), 0);
  // Made under the 16- and 32-byte prefixes of the token: still refused.
  for (std::size_t len : {16, 32}) {
    const std::string key = (token20 + token20).substr(0, len);
    auto result = transfer_link("enc://" + test::openssl_cbc_base64(key, kSettings));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), -2);
  }
}

TEST_F(LinkTransferTest, ASecondSetUpReplacesTheKey) {
  const std::string first = "first-token-16by";
  const std::string second = "second-token-16b";
  const std::string first_link = test::openssl_cbc_base64(first, kSettings);
  const std::string second_link = test::openssl_cbc_base64(second, kSettings);
  ASSERT_EQ(setup_link_transfer(first), 0);
  ASSERT_TRUE(transfer_link(first_link));
  ASSERT_EQ(setup_link_transfer(second), 0);
  auto old = transfer_link(first_link);
  // A wrong key usually breaks the padding, but the last block can end in valid padding by chance,
  // so both outcomes are accepted as long as the settings do not come back.
  if (old) {
    EXPECT_NE(*old, kSettings);  // at best text that then fails as settings
  } else {
    EXPECT_EQ(old.error(), -2);
  }
  auto fresh = transfer_link(second_link);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, kSettings);
}

TEST_F(LinkTransferTest, StoresTheKeyByteForByte) {
  // A key is not trimmed or re-encoded: a trailing space is part of it.
  ASSERT_EQ(setup_link_transfer("0123456789abcde "), 0);
  {
    // The store is read directly here, hence the lock. The inner scope releases it before
    // transfer_link locks again, since a thread must not lock a shared_mutex it already holds.
    std::shared_lock guard(G_LINK_TRANSFER().lock);
    ASSERT_TRUE(G_LINK_TRANSFER().transfer);
    EXPECT_EQ(G_LINK_TRANSFER().transfer->key(), "0123456789abcde ");
  }
  // This key differs from the stored one in its last byte only, an f in place of the space.
  auto trimmed = transfer_link(test::openssl_cbc_base64("0123456789abcdef", kSettings));
  EXPECT_TRUE(!trimmed || *trimmed != kSettings);
  EXPECT_TRUE(transfer_link(test::openssl_cbc_base64("0123456789abcde ", kSettings)));
}

}  // namespace
}  // namespace zorvik
