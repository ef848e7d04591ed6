#include "common/crypto/digest.hpp"

#include "common/crypto/base64.hpp"
#include "common/crypto/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zorvik::crypto {
namespace {

Bytes hex(std::string_view text) { return hex_decode(text).value(); }

TEST(Digest, MatchesKnownVectors) {
  EXPECT_EQ(hex_encode(md5(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_encode(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, HkdfMatchesRfc5869) {
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  std::vector<std::uint8_t> out(42);
  // Test case 1 (SHA-256) and test case 4 (SHA-1).
  ASSERT_TRUE(hkdf_sha256(Bytes(22, 0x0b), salt, info, out));
  EXPECT_EQ(hex_encode(out),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  ASSERT_TRUE(hkdf_sha1(Bytes(11, 0x0b), salt, info, out));
  EXPECT_EQ(hex_encode(out),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
  // Test case 7 (SHA-1, no salt): the default salt applies.
  std::vector<std::uint8_t> out7(42);
  ASSERT_TRUE(hkdf_sha1(Bytes(22, 0x0c), {}, {}, out7));
  EXPECT_EQ(hex_encode(out7),
            "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48");
  // Test case 5 (SHA-1, 80-byte inputs): a salt longer than a block is hashed to make the key,
  // and the output runs over several expansion blocks.
  Bytes ikm5(80), salt5(80), info5(80);
  for (std::size_t i = 0; i < 80; ++i) {
    ikm5[i] = static_cast<std::uint8_t>(i);
    salt5[i] = static_cast<std::uint8_t>(0x60 + i);
    info5[i] = static_cast<std::uint8_t>(0xb0 + i);
  }
  std::vector<std::uint8_t> out5(82);
  ASSERT_TRUE(hkdf_sha1(ikm5, salt5, info5, out5));
  EXPECT_EQ(hex_encode(out5),
            "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334"
            "b3b202b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4");
  // The longest output allowed is 255 hash lengths; its last block must still be produced.
  std::vector<std::uint8_t> longest(255 * 20);
  ASSERT_TRUE(hkdf_sha1(Bytes(16, 1), {}, {}, longest));
  std::vector<std::uint8_t> prefix(40);
  ASSERT_TRUE(hkdf_sha1(Bytes(16, 1), {}, {}, prefix));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), longest.begin()));
  EXPECT_NE(std::vector<std::uint8_t>(longest.end() - 20, longest.end()),
            std::vector<std::uint8_t>(20, 0));
  std::vector<std::uint8_t> too_long(255 * 20 + 1);
  EXPECT_FALSE(hkdf_sha1(Bytes(16, 1), {}, {}, too_long));
}

TEST(Random, FillsBuffersWithFreshBytes) {
  std::vector<std::uint8_t> a(64), b(64);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
  random_bytes({});  // nothing to fill is fine
}

}  // namespace
}  // namespace zorvik::crypto
