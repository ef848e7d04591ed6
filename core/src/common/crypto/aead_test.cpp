/*
 * Compares the ciphers with known answers, then checks how one object behaves over its life:
 * alternating directions, refusing altered input, taking a new key and rejecting wrong sizes.
 * Since seal and open overwrite their buffer, the tests copy whatever they need to compare or use
 * again before calling them.
 */
#include "common/crypto/aead.hpp"

#include "common/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace zorvik::crypto {
namespace {

// For literals in this test only: value() presumes that the text decodes.
Bytes hex(std::string_view text) { return hex_decode(text).value(); }

TEST(Aead, MatchesPublishedVectors) {
  struct Case {
    AeadKind kind;
    Bytes key;
    Bytes nonce;
    Bytes aad;
    Bytes plain;
    std::string sealed;  // cipher text followed by the tag
  };
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes chacha_key;
  // Bytes 0x80 to 0x9f, 32 in all, which is the key length this cipher needs.
  for (int i = 0x80; i < 0xa0; ++i) chacha_key.push_back(static_cast<std::uint8_t>(i));
  const Case cases[] = {
      // GCM test cases 1, 2 and 14 of the original GCM submission.
      {AeadKind::aes_128_gcm, Bytes(16), Bytes(12), {}, {}, "58e2fccefa7e3061367f1d57a4e7455a"},
      {AeadKind::aes_128_gcm, Bytes(16), Bytes(12), {}, Bytes(16),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {AeadKind::aes_256_gcm, Bytes(32), Bytes(12), {}, Bytes(16),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      // RFC 8439 section 2.8.2.
      {AeadKind::chacha20_poly1305, chacha_key, hex("070000004041424344454647"),
       hex("50515253c0c1c2c3c4c5c6c7"), Bytes(sunscreen.begin(), sunscreen.end()),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
       "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
       "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600"
       "691"},
  };
  for (const Case& c : cases) {
    auto aead = Aead::create(c.kind, c.key);
    ASSERT_TRUE(aead);
    std::array<std::uint8_t, 12> nonce;
    // The nonce parameter is a span of exactly 12 bytes, which a vector of run-time length does
    // not convert to implicitly, hence the array.
    std::copy(c.nonce.begin(), c.nonce.end(), nonce.begin());
    Bytes buf = c.plain;
    // Sealing needs room for the tag behind the text. With an empty plain text the buffer is
    // nothing but the 16 tag bytes.
    buf.resize(c.plain.size() + Aead::tag_len);
    ASSERT_TRUE(aead->seal(buf, c.plain.size(), nonce, c.aad));
    EXPECT_EQ(hex_encode(buf), c.sealed);
    // Opening with the object that has just sealed also shows that it switches direction without a
    // new key.
    ASSERT_TRUE(aead->open(buf, nonce, c.aad));
    EXPECT_EQ(Bytes(buf.begin(), buf.end() - Aead::tag_len), c.plain);
  }
}

TEST(Aead, OneObjectAlternatesSealAndOpenAndRejectsTampering) {
  for (AeadKind kind :
       {AeadKind::aes_128_gcm, AeadKind::aes_256_gcm, AeadKind::chacha20_poly1305}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Bytes key(Aead::key_len(kind), 0x5a);
    auto sender = Aead::create(kind, key).value();
    auto receiver = Aead::create(kind, key).value();
    std::array<std::uint8_t, 12> nonce{};
    for (std::uint8_t round = 0; round < 3; ++round) {
      nonce[0] = round;  // a little-endian counter, as stream protocols use it
      Bytes buf = {'c', 'h', 'u', 'n', 'k', round};
      // Kept apart because sealing replaces the text in buf.
      const Bytes plain = buf;
      buf.resize(buf.size() + Aead::tag_len);
      ASSERT_TRUE(sender.seal(buf, plain.size(), nonce));
      // The same object opens what it sealed, and an independent one agrees.
      Bytes copy = buf;
      ASSERT_TRUE(sender.open(copy, nonce));
      ASSERT_TRUE(receiver.open(buf, nonce));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), plain);
    }
    Bytes buf(10 + Aead::tag_len, 0x33);
    ASSERT_TRUE(sender.seal(buf, 10, nonce, as_bytes("header")));
    // The buffer is 26 bytes long: bit 0 is in the first cipher text byte, bit 80 starts the tag
    // at byte 10, and bit 207 is the top bit of the last tag byte.
    for (std::size_t bit : {0ul, 8ul * 10, 8ul * buf.size() - 1}) {
      Bytes bad = buf;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(receiver.open(bad, nonce, as_bytes("header"))) << "bit " << bit;
      // Nothing of the forged plain text is left behind.
      EXPECT_EQ(Bytes(bad.begin(), bad.begin() + 10), Bytes(10, 0)) << "bit " << bit;
    }
    // Each failing attempt gets its own copy, since a failed open zeroes the text and buf must
    // still open at the end. Here the associated data differs only in the case of one letter.
    Bytes wrong_aad = buf;
    EXPECT_FALSE(receiver.open(wrong_aad, nonce, as_bytes("Header")));
    std::array<std::uint8_t, 12> other_nonce = nonce;
    // A single changed nonce bit must be enough for the tag to fail.
    other_nonce[11] ^= 1;
    Bytes wrong_nonce = buf;
    EXPECT_FALSE(receiver.open(wrong_nonce, other_nonce, as_bytes("header")));
    // The failures leave the object usable.
    EXPECT_TRUE(receiver.open(buf, nonce, as_bytes("header")));
  }
}

TEST(Aead, RekeyedObjectMatchesAFreshOne) {
  for (AeadKind kind :
       {AeadKind::aes_128_gcm, AeadKind::aes_256_gcm, AeadKind::chacha20_poly1305}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Bytes first(Aead::key_len(kind), 0x11);
    const Bytes second(Aead::key_len(kind), 0x22);
    auto reused = Aead::create(kind, first).value();
    std::array<std::uint8_t, 12> nonce{};
    nonce[3] = 7;
    // Used under the first key in both directions, so no state of it may leak into the next.
    Bytes warm(40 + Aead::tag_len, 0x44);
    ASSERT_TRUE(reused.seal(warm, 40, nonce, as_bytes("aad")));
    ASSERT_TRUE(reused.open(warm, nonce, as_bytes("aad")));
    // The open just before leaves the context set to decrypt, and rekey does not change the
    // direction. The next seal therefore also proves that sealing sets its own.
    ASSERT_TRUE(reused.rekey(second));
    auto fresh = Aead::create(kind, second).value();
    // Both buffers start out identical, so comparing all 116 bytes afterwards covers the cipher
    // text and the tag together.
    Bytes a(100 + Aead::tag_len, 0x55), b = a;
    ASSERT_TRUE(reused.seal(a, 100, nonce));
    ASSERT_TRUE(fresh.seal(b, 100, nonce));
    EXPECT_EQ(a, b);
    // What the old key sealed no longer opens, and the new key's text does.
    auto old_key = Aead::create(kind, first).value();
    Bytes under_first(8 + Aead::tag_len, 0x66);
    ASSERT_TRUE(old_key.seal(under_first, 8, nonce));
    EXPECT_FALSE(reused.open(under_first, nonce));
    // Follows a failed open on the same object, so it also shows that a rejected tag does not
    // spoil the new key.
    EXPECT_TRUE(reused.open(b, nonce));
    // Comes last because the object must not be used after a failed rekey. One byte too many, such
    // as 17 for AES-128, is already refused.
    EXPECT_FALSE(reused.rekey(Bytes(Aead::key_len(kind) + 1, 0x22)));
  }
}

TEST(Aead, RefusesBadKeysAndShortBuffers) {
  // The first two keys have a length that another kind accepts, so the check must depend on the
  // kind; the third is one byte short.
  EXPECT_FALSE(Aead::create(AeadKind::aes_128_gcm, Bytes(32)));
  EXPECT_FALSE(Aead::create(AeadKind::aes_256_gcm, Bytes(16)));
  EXPECT_FALSE(Aead::create(AeadKind::chacha20_poly1305, Bytes(31)));
  auto aead = Aead::create(AeadKind::aes_256_gcm, Bytes(32)).value();
  std::array<std::uint8_t, 12> nonce{};
  // In 20 bytes at most 4 of plain text fit beside the tag, so 5 is the smallest length to be
  // refused. A length of 21 covers the case where subtracting it from the buffer size would wrap.
  Bytes buf(20);
  EXPECT_FALSE(aead.seal(buf, 5, nonce));   // no room for the whole tag
  EXPECT_FALSE(aead.seal(buf, 21, nonce));  // more plain text than buffer
  // One byte less than a tag, so there is not even an empty message to open.
  Bytes short_buf(15);
  EXPECT_FALSE(aead.open(short_buf, nonce));
}

}  // namespace
}  // namespace zorvik::crypto
