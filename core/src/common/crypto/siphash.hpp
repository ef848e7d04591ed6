// SipHash (Aumasson and Bernstein): a keyed 64-bit hash of short inputs.
// SipHash-1-3 (one compression round per block, three finalisation rounds)
// names an outbound's settings text by a stable 64-bit identity; it is not
// used where an attacker must not find collisions. SipHash-2-4 is kept beside
// it because it shares the code and has the published reference vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zorvik::crypto {

// An incremental SipHash-c-d state under the key (k0, k1), the two
// little-endian halves of the 16-byte key.
template <int C, int D>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept {
    update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  // The hash of everything given so far; the state is not changed.
  std::uint64_t finish() const noexcept;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes of an unfinished block, little-endian
  std::size_t tail_len_ = 0;   // 0..7
  std::uint64_t length_ = 0;   // total bytes (mod 2^64; only the low byte is used)
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                        std::span<const std::uint8_t> data) noexcept;
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1,
                        std::span<const std::uint8_t> data) noexcept;

}  // namespace zorvik::crypto
