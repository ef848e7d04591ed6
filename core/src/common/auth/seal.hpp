// The sealed proof: 27 bytes that show a server that the sender holds a
// line's pre-shared key and made the proof just now. The server derives the
// same key from the pre-shared key and the salt sent beside the proof.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvik::auth {

inline constexpr std::size_t proof_len = 27;
inline constexpr std::size_t salt_len = 32;
using Proof = std::array<std::uint8_t, proof_len>;

// AES-256-GCM (zero nonce, no associated data) of the 11 bytes
// [2, seconds since the epoch (u64 BE), value (u16 BE)], followed by the tag,
// under BLAKE3 derive_key(proof context, psk || salt). The caller must use a
// fresh random salt for every proof: the nonce never changes.
Proof seal(std::span<const std::uint8_t> psk, std::span<const std::uint8_t, salt_len> salt,
           std::uint16_t value) noexcept;
Proof seal(std::string_view psk, std::span<const std::uint8_t, salt_len> salt,
           std::uint16_t value) noexcept;

// The same at a given wall-clock time (a time before 1970 counts as 0).
Proof seal_at(std::span<const std::uint8_t> psk, std::span<const std::uint8_t, salt_len> salt,
              std::uint16_t value, std::chrono::system_clock::time_point now) noexcept;

}  // namespace zorvik::auth
