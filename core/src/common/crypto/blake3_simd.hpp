// Instruction-set specific BLAKE3 chunk kernels (x86-64 only), chosen at run
// time by blake3.cpp. Each compresses a fixed number of whole 1 KiB chunks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvik::crypto::detail {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZORVIK_BLAKE3_X86 1
// 8 chunks with AVX2.
void blake3_hash8_avx2(const std::uint8_t* const* inputs, const std::uint32_t* key,
                       std::uint64_t counter, std::uint8_t flags, std::uint8_t* out);
// 16 chunks with AVX-512F.
void blake3_hash16_avx512(const std::uint8_t* const* inputs, const std::uint32_t* key,
                          std::uint64_t counter, std::uint8_t flags, std::uint8_t* out);
#endif

}  // namespace zorvik::crypto::detail

namespace zorvik::crypto::detail {
// Caps the width of the multi-chunk kernel used from now on (16, 8, 4; 1 uses
// the plain one-chunk path). For tests and benchmarks.
void blake3_limit_lanes(std::size_t max_lanes) noexcept;
}  // namespace zorvik::crypto::detail
