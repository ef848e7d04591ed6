/*
 * Seals proofs and opens them again along a separate path: the helper joins psk and salt into one
 * buffer, derives the key in a single call and decrypts. A slip in the piecewise derivation or in
 * the byte layout therefore shows as a failed open or a wrong plain text. The tests pass chosen
 * times to seal_at so that results repeat, except the last, which calls seal and brackets its
 * clock reading.
 */
#include "common/auth/seal.hpp"

#include "common/crypto/aead.hpp"
#include "common/crypto/blake3.hpp"
#include "zorvik/build_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zorvik::auth {
namespace {

using std::chrono::system_clock;

// Repeatable salts: byte i is seed + 3 * i modulo 256, so seed 7 gives 7, 10, 13 and so on up to
// 100. Two different seeds differ in every byte.
std::array<std::uint8_t, salt_len> salt_of(std::uint8_t seed) {
  std::array<std::uint8_t, salt_len> salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(seed + i * 3);
  return salt;
}

// What a server does: derive the key independently and open the proof.
std::optional<std::vector<std::uint8_t>> open(std::string_view psk,
                                              const std::array<std::uint8_t, salt_len>& salt,
                                              Proof proof) {
  std::vector<std::uint8_t> material(psk.begin(), psk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  const auto key = crypto::blake3_derive_key(settings::proof_context, material);
  auto aead = crypto::Aead::create(crypto::AeadKind::aes_256_gcm, key).value();
  const std::array<std::uint8_t, 12> nonce{};
  // Decryption overwrites the proof parameter, which is a copy, so the caller's proof stays sealed
  // and can be compared or opened again.
  if (!aead.open(proof, nonce)) return std::nullopt;
  // Of the 27 bytes the last 16 are the tag, which leaves 11 of plain text.
  return std::vector<std::uint8_t>(proof.begin(), proof.begin() + 11);
}

// The 999 milliseconds would turn into an extra second if sealing rounded instead of flooring.
// They also leave room to go back 500 milliseconds without leaving the second.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1700000000)) +
                                      std::chrono::milliseconds(999);

TEST(Seal, OpensToVersionSecondsAndValue) {
  struct Case {
    std::string_view psk;
    std::uint16_t value;
  };
  // The values cover both ends of the 16-bit range, and 0x1234 tells the byte order apart: it must
  // appear as 0x12, 0x34.
  for (const Case& c : {Case{"", 0}, Case{"k", 1},
                        Case{"a much longer pre-shared key text", 0x1234}, Case{"pad", 65535}}) {
    const auto salt = salt_of(7);
    const Proof proof = seal_at(crypto::as_bytes(c.psk), salt, c.value, kNow);
    const auto plain = open(c.psk, salt, proof);
    ASSERT_TRUE(plain) << c.psk;
    // 1700000000 = 0x6553F100; the milliseconds are dropped.
    const std::vector<std::uint8_t> expected = {
        2, 0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00, static_cast<std::uint8_t>(c.value >> 8),
        static_cast<std::uint8_t>(c.value)};
    EXPECT_EQ(*plain, expected) << c.psk;
  }
}

TEST(Seal, SameInputsSameProofOtherwiseUnrelated) {
  const auto salt = salt_of(1);
  const Proof base = seal_at(crypto::as_bytes("psk"), salt, 9, kNow);
  EXPECT_EQ(seal_at(crypto::as_bytes("psk"), salt, 9, kNow), base);
  // Another moment within the same second: still the same proof.
  EXPECT_EQ(seal_at(crypto::as_bytes("psk"), salt, 9, kNow - std::chrono::milliseconds(500)), base);

  const Proof other_salt = seal_at(crypto::as_bytes("psk"), salt_of(2), 9, kNow);
  const Proof other_psk = seal_at(crypto::as_bytes("psK"), salt, 9, kNow);
  for (const Proof& p : {other_salt, other_psk}) {
    int same = 0;
    for (std::size_t i = 0; i < p.size(); ++i) same += p[i] == base[i];
    // Two unrelated 27-byte strings agree in about 27/256, or 0.1, positions on average, so a
    // limit of 8 leaves a wide margin. The inputs are fixed, so the outcome does not vary between
    // runs.
    EXPECT_LT(same, 8);  // an unrelated key changes (almost) every byte
  }
  // The salt is not interchangeable with the psk's trailing bytes.
  EXPECT_FALSE(open("ps", salt, base));
}

TEST(Seal, FlippedBitsFailTheTag) {
  const auto salt = salt_of(3);
  const Proof proof = seal_at(crypto::as_bytes("psk"), salt, 42, kNow);
  // One bit in each region: byte 0 is the version, bit 75 lies in byte 9 (high byte of the value),
  // bit 88 starts the tag at byte 11, and bit 215 is the top bit of the last byte, 26.
  for (std::size_t bit : {0ul, 8ul * 9 + 3, 8ul * 11, 8ul * 26 + 7}) {
    Proof bad = proof;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(open("psk", salt, bad)) << "bit " << bit;
  }
}

TEST(Seal, ClockBeforeTheEpochCountsAsZero) {
  const auto salt = salt_of(4);
  // One millisecond before the epoch floors to second -1, which must be clamped just like a whole
  // day before; the epoch itself is a genuine 0.
  for (auto when : {system_clock::time_point(std::chrono::seconds(-86400)),
                    system_clock::time_point(std::chrono::milliseconds(-1)),
                    system_clock::time_point{}}) {
    const auto plain = open("psk", salt, seal_at(crypto::as_bytes("psk"), salt, 5, when));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
  }
}

TEST(Seal, UsesTheWallClock) {
  const auto salt = salt_of(5);
  // Both bounds are floored to seconds as the proof's time is. An unfloored lower bound could be
  // later than the sealed second and fail the comparison.
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const auto plain = open("text psk", salt, seal("text psk", salt, 77));
  const auto after = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  ASSERT_TRUE(plain);
  std::uint64_t secs = 0;
  // Bytes 1 to 8 hold the seconds, most significant first, so each step shifts the earlier bytes
  // up by eight bits.
  for (int i = 1; i <= 8; ++i) secs = secs << 8 | (*plain)[i];
  EXPECT_GE(secs, static_cast<std::uint64_t>(before.time_since_epoch().count()));
  EXPECT_LE(secs, static_cast<std::uint64_t>(after.time_since_epoch().count()));
}

}  // namespace
}  // namespace zorvik::auth
