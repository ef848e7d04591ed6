/*
 * Computes SipHash with C compression and D finalisation rounds. The constructor mixes the key
 * into four state words, update() gathers bytes into 8-byte blocks and compresses each full one,
 * and finish() pads and finalises on a copy, so more input may follow it.
 */
#include "common/crypto/siphash.hpp"

#include <bit>

namespace zorvik::crypto {

namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                  std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::update(std::span<const std::uint8_t> data) noexcept {
  length_ += data.size();
  for (const std::uint8_t b : data) {
    // Bytes are placed by shifting, lowest first, so the result does not depend on the machine's
    // byte order.
    tail_ |= std::uint64_t{b} << (8 * tail_len_);
    if (++tail_len_ < 8) continue;
    v3_ ^= tail_;
    for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    tail_len_ = 0;
  }
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail holds at most 7 bytes, leaving the top byte free for the length modulo 256. After 10
  // bytes, two sit in bits 0 to 15 and the top byte is 10.
  const std::uint64_t b = tail_ | (length_ << 56);
  v3 ^= b;
  for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The template bodies live here, so only these two variants are available to other sources.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                        std::span<const std::uint8_t> data) noexcept {
  SipHasher13 h(k0, k1);
  h.update(data);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1,
                        std::span<const std::uint8_t> data) noexcept {
  SipHasher24 h(k0, k1);
  h.update(data);
  return h.finish();
}

}  // namespace zorvik::crypto
