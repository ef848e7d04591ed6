/*
 * Provides AES through OpenSSL in two forms: whole CBC messages, padded and unpadded here, and
 * bare ECB blocks. Each CBC call builds and frees its own context, while the ECB object keeps one
 * keyed context per direction for repeated use. In both forms the key length alone selects the AES
 * variant, and OpenSSL's own padding is switched off so that output is exactly as long as input.
 */
#include "common/crypto/aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace zorvik::crypto {
namespace {

// Null stands for an unsupported length; the callers turn it into the key length error before they
// touch any data.
const EVP_CIPHER* cbc_for(std::size_t key_len) noexcept {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

const EVP_CIPHER* ecb_for(std::size_t key_len) noexcept {
  switch (key_len) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

Error key_length_error() {
  return Error(ErrorKind::invalid_input, "AES key must be 16, 24 or 32 bytes");
}
Error cipher_error() { return Error(ErrorKind::other, "cipher failure"); }

// Lets the early returns below free the context without cleanup code of their own.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using ScopedCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Runs a whole CBC message through a context without OpenSSL's own padding;
// the callers pad and unpad themselves.
bool cbc_run(const EVP_CIPHER* cipher, ByteView key, std::span<const std::uint8_t, 16> iv,
             int enc, ByteView in, std::uint8_t* out) {
  // OpenSSL takes the length as an int, so a larger size would be cut by the cast.
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  ScopedCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), enc, nullptr) != 1)
    return false;
  // With padding on, encryption would add a block that out has no room for, and decryption would
  // strip bytes that the caller wants to check itself.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  int tail = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  // Without padding this step adds no bytes, but it fails if the input ended in the middle of a
  // block.
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &tail) != 1) return false;
  return static_cast<std::size_t>(len + tail) == in.size();
}

}  // namespace

Result<Bytes> aes_cbc_encrypt(ByteView key, std::span<const std::uint8_t, aes_block_len> iv,
                              ByteView plain) {
  const EVP_CIPHER* cipher = cbc_for(key.size());
  if (cipher == nullptr) return key_length_error();
  // Always 1 to 16, never 0, so the last byte of a message always tells how much to remove. Five
  // bytes get 11 more, 16 bytes get a whole extra block, and an empty text becomes one block of
  // padding.
  const std::size_t pad = aes_block_len - plain.size() % aes_block_len;
  // The whole buffer is filled with the pad value first; copying the text over the front leaves
  // just the padding behind it.
  Bytes buf(plain.size() + pad, static_cast<std::uint8_t>(pad));
  std::copy(plain.begin(), plain.end(), buf.begin());
  // Input and output are the same buffer, which OpenSSL permits when they coincide exactly.
  if (!cbc_run(cipher, key, iv, 1, buf, buf.data())) return cipher_error();
  return buf;
}

Result<Bytes> aes_cbc_decrypt(ByteView key, std::span<const std::uint8_t, aes_block_len> iv,
                              ByteView cipher_text) {
  const EVP_CIPHER* cipher = cbc_for(key.size());
  if (cipher == nullptr) return key_length_error();
  // Encryption yields at least one block, so empty input cannot be one of its results. Refusing it
  // also guarantees that out.back() below has a byte to read.
  if (cipher_text.empty() || cipher_text.size() % aes_block_len != 0)
    return Error(ErrorKind::invalid_data, "cipher text is not a whole number of blocks");
  Bytes out(cipher_text.size());
  if (!cbc_run(cipher, key, iv, 0, cipher_text, out.data())) return cipher_error();
  const std::size_t pad = out.back();
  bool ok = pad >= 1 && pad <= out.size();
  for (std::size_t i = 0; ok && i < pad; ++i) ok = out[out.size() - 1 - i] == pad;
  if (!ok) {
    // The decrypted bytes are cleared before the buffer is freed, since they are not handed out.
    secure_zero(out);
    return Error(ErrorKind::invalid_data, "bad padding");
  }
  // A single block made up entirely of padding, 16 bytes of value 16, comes back as an empty text.
  out.resize(out.size() - pad);
  return out;
}

void AesEcb::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

AesEcb::~AesEcb() = default;

// A context holds the key schedule for one direction, so two are keyed here; a single one would
// need a new key setup at every change of direction. ECB has no IV, hence the null argument.
Result<AesEcb> AesEcb::create(ByteView key) {
  const EVP_CIPHER* cipher = ecb_for(key.size());
  if (cipher == nullptr) return key_length_error();
  CtxPtr enc(EVP_CIPHER_CTX_new());
  CtxPtr dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec || EVP_EncryptInit_ex2(enc.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec.get(), cipher, key.data(), nullptr, nullptr) != 1)
    return cipher_error();
  // Needed for decryption above all: with padding on, OpenSSL holds back the last block until a
  // final call, which the block methods never make, so a single block would produce no output.
  EVP_CIPHER_CTX_set_padding(enc.get(), 0);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  return AesEcb(std::move(enc), std::move(dec));
}

// A single block through an initialised ECB context without padding cannot
// fail, so the results are not checked on this per-packet path.
void AesEcb::encrypt_block(std::span<const std::uint8_t, aes_block_len> in,
                           std::span<std::uint8_t, aes_block_len> out) noexcept {
  int len = 0;
  EVP_EncryptUpdate(enc_.get(), out.data(), &len, in.data(), static_cast<int>(aes_block_len));
}

void AesEcb::decrypt_block(std::span<const std::uint8_t, aes_block_len> in,
                           std::span<std::uint8_t, aes_block_len> out) noexcept {
  // OpenSSL requires a place to report the output length; it is always one block here and so is
  // not used.
  int len = 0;
  EVP_DecryptUpdate(dec_.get(), out.data(), &len, in.data(), static_cast<int>(aes_block_len));
}

// Works in place on whole blocks only, as the division rounds down: of 40 bytes the first 32 are
// encrypted and the last 8 stay as they were. Fewer than 16 bytes are left unchanged.
void AesEcb::encrypt_blocks(std::span<std::uint8_t> data) noexcept {
  int len = 0;
  EVP_EncryptUpdate(enc_.get(), data.data(), &len, data.data(),
                    static_cast<int>(data.size() / aes_block_len * aes_block_len));
}

// Uses the same rounding as encrypt_blocks, so for equal lengths it restores exactly the bytes
// that were encrypted and skips the same tail.
void AesEcb::decrypt_blocks(std::span<std::uint8_t> data) noexcept {
  int len = 0;
  EVP_DecryptUpdate(dec_.get(), data.data(), &len, data.data(),
                    static_cast<int>(data.size() / aes_block_len * aes_block_len));
}

}  // namespace zorvik::crypto
