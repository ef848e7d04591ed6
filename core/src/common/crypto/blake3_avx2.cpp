// BLAKE3 chunk kernel compiled for avx2; only called after a CPU check.
#include "common/crypto/blake3_simd.hpp"

#ifdef ZORVIK_BLAKE3_X86

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// Everything below, and only that, is built for avx2; the standard headers
// above stay generic.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zorvik::crypto::detail {
namespace {
#include "common/crypto/blake3_kernel.hpp"
}  // namespace

void blake3_hash8_avx2(const std::uint8_t* const* inputs, const std::uint32_t* key,
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t* out) {
  hash_chunks<8>(inputs, key, counter, flags, out);
}

}  // namespace zorvik::crypto::detail

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // ZORVIK_BLAKE3_X86
