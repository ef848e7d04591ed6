/*
 * Wipes a secret buffer through OpenSSL, leaving an empty span alone.
 */
#include "common/crypto/bytes.hpp"

#include <openssl/crypto.h>

namespace zorvik::crypto {

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace zorvik::crypto
