// Hashes, HMAC and HKDF through OpenSSL.
#pragma once

#include "common/crypto/bytes.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace zorvik::crypto {

std::array<std::uint8_t, 16> md5(ByteView data) noexcept;
std::array<std::uint8_t, 20> sha1(ByteView data) noexcept;
std::array<std::uint8_t, 32> sha256(ByteView data) noexcept;
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) noexcept;

// HKDF (RFC 5869) extract-and-expand into all of out. An empty salt means the
// RFC's default salt. False when out is longer than 255 hash lengths or the
// library fails.
[[nodiscard]] bool hkdf_sha1(ByteView key, ByteView salt, ByteView info,
                             std::span<std::uint8_t> out) noexcept;
[[nodiscard]] bool hkdf_sha256(ByteView key, ByteView salt, ByteView info,
                               std::span<std::uint8_t> out) noexcept;

}  // namespace zorvik::crypto
