// AEAD ciphers for per-chunk use: the key is set once, each seal or open only
// sets the nonce and works in place in the caller's buffer, with no
// allocation.
#pragma once

#include "common/crypto/bytes.hpp"
#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zorvik::crypto {

enum class AeadKind : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_poly1305 };

class Aead {
 public:
  static constexpr std::size_t tag_len = 16;
  static constexpr std::size_t nonce_len = 12;
  using Nonce = std::span<const std::uint8_t, nonce_len>;

  static constexpr std::size_t key_len(AeadKind kind) noexcept {
    return kind == AeadKind::aes_128_gcm ? 16 : 32;
  }

  // Fails when the key length does not match the kind.
  static Result<Aead> create(AeadKind kind, ByteView key);

  Aead(Aead&&) noexcept = default;
  Aead& operator=(Aead&&) noexcept = default;
  ~Aead();

  AeadKind kind() const noexcept { return kind_; }

  // Replaces the key, reusing this context (cheaper than making a new Aead when the key
  // changes often). False when the key length does not match the kind or the library fails;
  // the object must then not be used until a rekey succeeds.
  [[nodiscard]] bool rekey(ByteView key) noexcept;

  // Encrypts data[0, plain_len) in place and writes the tag right behind it,
  // at data[plain_len, plain_len + tag_len). False (nothing usable written)
  // when data is shorter than plain_len + tag_len.
  [[nodiscard]] bool seal(std::span<std::uint8_t> data, std::size_t plain_len, Nonce nonce,
                          ByteView aad = {}) noexcept;

  // data is cipher text followed by its tag. On success the first
  // data.size() - tag_len bytes hold the plain text. On failure (a tag that
  // does not verify, or data shorter than a tag) false, and the would-be
  // plain text has been wiped.
  [[nodiscard]] bool open(std::span<std::uint8_t> data, Nonce nonce, ByteView aad = {}) noexcept;

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  Aead(AeadKind kind, CtxPtr ctx) noexcept : kind_(kind), ctx_(std::move(ctx)) {}

  AeadKind kind_;
  CtxPtr ctx_;
};

}  // namespace zorvik::crypto
