/*
 * Fills a byte span from OpenSSL's RAND_bytes, aborting the process if that call fails.
 */
#include "common/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zorvik::crypto {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a longer span is filled in pieces of at most INT_MAX
    // bytes.
    const std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("zorvik: secure random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace zorvik::crypto
