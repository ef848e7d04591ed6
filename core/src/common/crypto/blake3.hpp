// BLAKE3: hashing, keyed hashing and key derivation, with output of any
// length (extendable output).
#pragma once

#include "common/crypto/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvik::crypto {

class Blake3 {
 public:
  static constexpr std::size_t out_len = 32;
  static constexpr std::size_t key_len = 32;

  // Plain hashing.
  Blake3() noexcept;
  // Keyed hashing (a 32-byte key).
  static Blake3 keyed(std::span<const std::uint8_t, key_len> key) noexcept;
  // Key derivation: the hasher takes the key material; the context should be
  // a fixed, application-specific text.
  static Blake3 derive_key(std::string_view context) noexcept;

  Blake3& update(ByteView input) noexcept;
  Blake3& update(std::string_view input) noexcept { return update(as_bytes(input)); }

  // Writes the first out.size() bytes of the output stream; the hasher is left
  // as it was, so more input may follow.
  void finalize(std::span<std::uint8_t> out) const noexcept;
  std::array<std::uint8_t, out_len> finalize() const noexcept;

  // Overwrites all state (key, buffered input, chaining values).
  void wipe() noexcept;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t buf[64];
    std::uint8_t buf_len;
    std::uint8_t blocks_compressed;
    std::uint8_t flags;

    void reset(const std::uint32_t* key, std::uint64_t chunk_counter,
               std::uint8_t base_flags) noexcept;
    std::size_t len() const noexcept { return 64u * blocks_compressed + buf_len; }
    void update(const std::uint8_t* input, std::size_t len) noexcept;
  };

  Blake3(const std::uint32_t* key, std::uint8_t flags) noexcept;
  void add_chunk_cv(std::uint32_t* cv, std::uint64_t total_chunks) noexcept;
  // Hashes `count` whole chunks straight from the input (never the last chunk
  // of the message, which stays in chunk_ until finalize).
  void hash_whole_chunks(const std::uint8_t* input, std::size_t count) noexcept;

  std::uint32_t key_[8];
  ChunkState chunk_;
  std::uint8_t flags_;
  std::uint8_t stack_len_ = 0;
  // One chaining value per level of the tree; 54 levels cover 2^64 bytes.
  std::uint32_t cv_stack_[54][8];
};

// One-shot forms.
std::array<std::uint8_t, 32> blake3(ByteView input) noexcept;
std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key,
                                          ByteView input) noexcept;
// 32-byte key from a context text and key material; the internal state that
// held the material is wiped.
std::array<std::uint8_t, 32> blake3_derive_key(std::string_view context,
                                               ByteView material) noexcept;
// Extendable form: fills all of out.
void blake3_derive_key(std::string_view context, ByteView material,
                       std::span<std::uint8_t> out) noexcept;

}  // namespace zorvik::crypto
