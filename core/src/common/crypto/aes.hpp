// AES through OpenSSL: CBC with PKCS7 padding (whole messages) and single
// blocks in ECB mode. The key length picks AES-128, AES-192 or AES-256.
#pragma once

#include "common/crypto/bytes.hpp"
#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zorvik::crypto {

inline constexpr std::size_t aes_block_len = 16;

// Encrypts with PKCS7 padding (1 to 16 bytes; a whole block when the input is
// already a multiple of 16). Fails only for a key that is not 16, 24 or 32
// bytes long.
Result<Bytes> aes_cbc_encrypt(ByteView key, std::span<const std::uint8_t, aes_block_len> iv,
                              ByteView plain);

// Decrypts and removes the padding. Fails for a key of another length, an
// input that is not a non-zero multiple of 16 bytes, and for bad padding: the
// last byte p must be 1..length and the last p bytes must all equal p.
Result<Bytes> aes_cbc_decrypt(ByteView key, std::span<const std::uint8_t, aes_block_len> iv,
                              ByteView cipher);

// One AES key for single 16-byte blocks, without chaining; keeps its key
// schedules so that each block costs no set-up. Not thread-safe per object.
class AesEcb {
 public:
  static Result<AesEcb> create(ByteView key);

  AesEcb(AesEcb&&) noexcept = default;
  AesEcb& operator=(AesEcb&&) noexcept = default;
  ~AesEcb();

  // in and out may be the same block.
  void encrypt_block(std::span<const std::uint8_t, aes_block_len> in,
                     std::span<std::uint8_t, aes_block_len> out) noexcept;
  void decrypt_block(std::span<const std::uint8_t, aes_block_len> in,
                     std::span<std::uint8_t, aes_block_len> out) noexcept;
  // Every whole block of `data` in place, each on its own (a trailing partial
  // block is left alone); one call for the lot.
  void encrypt_blocks(std::span<std::uint8_t> data) noexcept;
  void decrypt_blocks(std::span<std::uint8_t> data) noexcept;

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  AesEcb(CtxPtr enc, CtxPtr dec) noexcept : enc_(std::move(enc)), dec_(std::move(dec)) {}

  CtxPtr enc_;
  CtxPtr dec_;
};

}  // namespace zorvik::crypto
