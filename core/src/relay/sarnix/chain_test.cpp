/*
 * Checks the handshake by undoing it with the crypto primitives: the proof is opened and the hop
 * blocks decrypted with keys derived again from the salt at the front of the message. Since salt
 * and padding are random, the tests compare ranges, recovered values and differences between two
 * runs, not fixed bytes.
 */
#include "relay/sarnix/chain.hpp"

#include "common/crypto/aead.hpp"
#include "common/crypto/aes.hpp"
#include "common/crypto/blake3.hpp"
#include "zorvik/build_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvik::sarnix::chain {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Opens the 27-byte proof the way a server does and gives the value sealed in it.
std::optional<std::uint16_t> open_proof(std::string_view psk, std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> proof) {
  // The key depends on psk and salt together, so a wrong value of either makes the open below
  // fail.
  std::vector<std::uint8_t> material(psk.begin(), psk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  const auto key = crypto::blake3_derive_key(settings::proof_context, material);
  auto aead = crypto::Aead::create(crypto::AeadKind::aes_256_gcm, key);
  if (!aead) return std::nullopt;
  std::vector<std::uint8_t> data(proof.begin(), proof.end());
  const std::array<std::uint8_t, 12> nonce{};
  if (!aead->open(data, nonce)) return std::nullopt;
  if (data[0] != 2) return std::nullopt;
  // The 27 bytes are 11 of plaintext and a 16-byte tag, so these are the last two of the
  // plaintext, high byte first: 0x02 0x58 reads as 600.
  return static_cast<std::uint16_t>((data[9] << 8) | data[10]);
}

TEST(SarnixHandshake, LayoutAndSealedPaddingLength) {
  struct Case {
    std::vector<std::string> route;
    std::uint32_t min, max;
    std::uint32_t lo, hi;  // expected padding range
  };
  // An inverted range (600, 100) falls back to its minimum, and one wholly above the cap gives
  // 65535.
  const std::vector<Case> cases = {
      {{}, 64, 512, 64, 512},
      {{"hop-a"}, 64, 512, 64, 512},
      {{"a", "b"}, 100, 100, 100, 100},
      {{}, 600, 100, 600, 600},
      {{}, 70000, 80000, 65535, 65535},
      {{}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto msg = build_handshake(c.route, "secret-psk", c.min, c.max);
    // Length of all that precedes the padding; for route {a, b} it is 32 + 32 + 27 = 91, so the
    // proof starts at 64.
    const std::size_t head = 32 + 16 * c.route.size() + 27;
    ASSERT_GE(msg.size(), head);
    const std::size_t padding = msg.size() - head;
    EXPECT_GE(padding, c.lo);
    EXPECT_LE(padding, c.hi);
    const auto sealed = open_proof("secret-psk", std::span(msg).first(32),
                                   std::span(msg).subspan(head - 27, 27));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, padding);
  }
}

TEST(SarnixHandshake, HopBlocksCarryTheNextIdentity) {
  const std::vector<std::string> route = {"first-hop", "second-hop"};
  const auto msg = build_handshake(route, "own-psk", 64, 64);
  const auto salt = std::span(msg).first(32);
  for (std::size_t j = 0; j < route.size(); ++j) {
    std::vector<std::uint8_t> material(route[j].begin(), route[j].end());
    material.insert(material.end(), salt.begin(), salt.end());
    auto aes = crypto::AesEcb::create(crypto::blake3_derive_key(settings::sarnix_identity_context, material));
    ASSERT_TRUE(aes);
    std::array<std::uint8_t, 16> plain{};
    aes->decrypt_block(std::span<const std::uint8_t, 16>(msg.data() + 32 + 16 * j, 16), plain);
    // The conditional makes a temporary string, which lives until the hash in this same expression
    // is done.
    const auto expected = crypto::blake3(bytes_of(j + 1 < route.size() ? route[j + 1] : "own-psk"));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), expected.begin())) << "block " << j;
  }
}

TEST(SarnixHandshake, EveryHandshakeIsFresh) {
  const auto a = build_handshake({"hop"}, "psk", 100, 100);
  const auto b = build_handshake({"hop"}, "psk", 100, 100);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 32, b.begin()));             // salt
  // The block's plaintext is the same in both runs; the ciphertext differs because the salt enters
  // its key.
  EXPECT_FALSE(std::equal(a.begin() + 32, a.begin() + 48, b.begin() + 32));   // hop block
  EXPECT_FALSE(std::equal(a.end() - 100, a.end(), b.end() - 100));            // padding
}

}  // namespace
}  // namespace zorvik::sarnix::chain
