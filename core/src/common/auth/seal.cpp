#include "common/auth/seal.hpp"

#include "common/crypto/aead.hpp"
#include "common/crypto/blake3.hpp"
#include "common/crypto/bytes.hpp"
#include "zorvik/build_settings.hpp"

#include <algorithm>
#include <cstdlib>

namespace zorvik::auth {
namespace {

constexpr std::size_t kPlainLen = 11;
constexpr std::uint8_t kVersion = 2;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) noexcept {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Key material: psk, then salt, fed to the hasher piecewise so that no
// separate copy of the secret is made; the hasher is wiped afterwards.
std::array<std::uint8_t, 32> derive(std::span<const std::uint8_t> psk,
                                    std::span<const std::uint8_t, salt_len> salt) noexcept {
  auto hasher = crypto::Blake3::derive_key(settings::proof_context);
  hasher.update(psk);
  hasher.update(salt);
  std::array<std::uint8_t, 32> key;
  hasher.finalize(key);
  hasher.wipe();
  return key;
}

}  // namespace

Proof seal_at(std::span<const std::uint8_t> psk, std::span<const std::uint8_t, salt_len> salt,
              std::uint16_t value, std::chrono::system_clock::time_point now) noexcept {
  Proof proof{};
  const std::uint64_t secs = unix_seconds(now);
  proof[0] = kVersion;
  for (int i = 0; i < 8; ++i) proof[1 + i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  proof[9] = static_cast<std::uint8_t>(value >> 8);
  proof[10] = static_cast<std::uint8_t>(value);

  auto key = derive(psk, salt);
  auto aead = crypto::Aead::create(crypto::AeadKind::aes_256_gcm, key);
  crypto::secure_zero(key);
  static constexpr std::array<std::uint8_t, crypto::Aead::nonce_len> kZeroNonce{};
  // A 32-byte key and an 11-byte seal into a 27-byte buffer cannot fail
  // unless the cipher library itself is broken; a proof that is not sealed
  // must never leave this function looking like one.
  if (!aead || !aead->seal(proof, kPlainLen, kZeroNonce)) std::abort();
  return proof;
}

Proof seal(std::span<const std::uint8_t> psk, std::span<const std::uint8_t, salt_len> salt,
           std::uint16_t value) noexcept {
  return seal_at(psk, salt, value, std::chrono::system_clock::now());
}

Proof seal(std::string_view psk, std::span<const std::uint8_t, salt_len> salt,
           std::uint16_t value) noexcept {
  return seal(crypto::as_bytes(psk), salt, value);
}

}  // namespace zorvik::auth
