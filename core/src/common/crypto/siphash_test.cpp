/*
 * Checks both SipHash variants against fixed tables of expected values, then checks that splitting
 * a message does not change its hash. The table tests share counting() as their message source and
 * use the array index as the message length, so the order of the entries matters. The last test
 * needs no table: it compares the incremental class with the one-shot function.
 */
#include "common/crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace zorvik::crypto {
namespace {

// The message of the reference vectors: the bytes 0, 1, 2, ... n-1.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  // The cast wraps at 256, which the lengths used here never reach.
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Reference SipHash-2-4 vectors: key 00 01 .. 0f, messages of 0..63 bytes.
constexpr std::array<std::uint64_t, 64> kSip24 = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

TEST(SipHash, ReferenceVectors24) {
  // The 16 key bytes are read as two little-endian halves: byte 00 is the lowest of k0 and byte 08
  // the lowest of k1.
  const std::uint64_t k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908;
  // Each length is a fresh message, so lengths 0 to 7 test the padding block alone, and length 8
  // is the first to compress a full block before it.
  for (std::size_t n = 0; n < kSip24.size(); ++n) {
    EXPECT_EQ(siphash24(k0, k1, counting(n)), kSip24[n]) << "length " << n;
  }
}

// SipHash-1-3 of the reference implementation, key all zero, messages of
// 0..26 bytes (both sides of every block boundary).
TEST(SipHash, ReferenceVectors13ZeroKey) {
  constexpr std::array<std::uint64_t, 26> kSip13 = {
      0xd1fba762150c532c, 0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad,
      0x7cc43f98813e4dbd, 0x5abe2169dff36275, 0xe3c25f87624f1cdb, 0x2f098ab0c751325a,
      0xead411e67ebe2eea, 0x75927f9d95124362, 0xaf9f77a65ab51a1d, 0xfe64ce8b6617fcff,
      0xa6baf4fb0f9fe1c2, 0xa0cf3211850f8e0d, 0x7f86049379fbfe67, 0xf30eb725bb91c9ea,
      0x8972188433a5c5b7, 0x4883c49a2c009c1d, 0xadc2c0b63044067d, 0x091f4a3329f87d19,
      0x639e355ae68c0100, 0xb17bef2cb5213239, 0xf8aeb1066236ccfe, 0x37332b1389daa4ff,
      0x31185a47af932f3a, 0xebf352e82ae23e2f,
  };
  // With a zero key the initial state is just the constructor's constants, so a mismatch here but
  // not above points to the round counts.
  for (std::size_t n = 0; n < kSip13.size(); ++n) {
    EXPECT_EQ(siphash13(0, 0, counting(n)), kSip13[n]) << "length " << n;
  }
}

TEST(SipHash, PiecewiseUpdatesEqualOneShot) {
  const auto m = counting(61);
  // The two cuts make three pieces, some of them empty, such as the first when cut1 is 0 or the
  // middle one when both are equal. With cuts 5 and 12, the second piece finishes the first block
  // with 3 bytes and leaves 4 in the tail for the third piece to complete.
  for (std::size_t cut1 = 0; cut1 <= m.size(); cut1 += 5) {
    for (std::size_t cut2 = cut1; cut2 <= m.size(); cut2 += 7) {
      SipHasher13 h(3, 4);
      h.update(std::span(m).first(cut1));
      h.update(std::span(m).subspan(cut1, cut2 - cut1));
      h.update(std::span(m).subspan(cut2));
      EXPECT_EQ(h.finish(), siphash13(3, 4, m)) << cut1 << " " << cut2;
    }
  }
}

}  // namespace
}  // namespace zorvik::crypto
