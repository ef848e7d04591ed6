/*
 * Runs the three AEAD ciphers through one OpenSSL context per object. Creation picks a
 * process-wide cipher and loads the key; after that, sealing and opening restart the same context
 * with a nonce and a direction. They can therefore alternate in any order, but two threads must
 * not use one object at once.
 */
#include "common/crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>

namespace zorvik::crypto {
namespace {

// Implicit ciphers (EVP_aes_128_gcm() and the like) are looked up by name in the provider
// store on every key setup; fetched once here they are immutable, shared by all threads and
// kept for the life of the process.
const EVP_CIPHER* fetch_once(const char* name) noexcept {
  // A null result is kept as well: each caller stores it in a static, so after a failed fetch
  // every later create for that kind returns an error.
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// Each static is initialised on the first request for its kind, and the language makes that
// initialisation thread-safe.
const EVP_CIPHER* cipher_for(AeadKind kind) noexcept {
  switch (kind) {
    case AeadKind::aes_128_gcm: {
      static const EVP_CIPHER* const c = fetch_once("AES-128-GCM");
      return c;
    }
    case AeadKind::aes_256_gcm: {
      static const EVP_CIPHER* const c = fetch_once("AES-256-GCM");
      return c;
    }
    case AeadKind::chacha20_poly1305: {
      static const EVP_CIPHER* const c = fetch_once("ChaCha20-Poly1305");
      return c;
    }
  }
  return nullptr;
}

}  // namespace

void Aead::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

Aead::~Aead() = default;

Result<Aead> Aead::create(AeadKind kind, ByteView key) {
  // The library receives only a pointer and reads as many bytes as the cipher needs, so a short
  // key has to be stopped here.
  if (key.size() != key_len(kind))
    return Error(ErrorKind::invalid_input, "AEAD key has the wrong length");
  const EVP_CIPHER* cipher = cipher_for(kind);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // The key schedule is made once here; seal and open pass only a nonce.
  if (cipher == nullptr || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, 1, nullptr) != 1)
    return Error(ErrorKind::other, "cipher failure");
  return Aead(kind, std::move(ctx));
}

bool Aead::rekey(ByteView key) noexcept {
  if (key.size() != key_len(kind_)) return false;
  // The null cipher keeps the current algorithm and -1 keeps the current direction, which does not
  // matter because seal and open each set their own.
  return EVP_CipherInit_ex2(ctx_.get(), nullptr, key.data(), nullptr, -1, nullptr) == 1;
}

bool Aead::seal(std::span<std::uint8_t> data, std::size_t plain_len, Nonce nonce,
                ByteView aad) noexcept {
  // The first test must precede the subtraction, which would wrap if plain_len were larger. With
  // 20 bytes and plain_len 5, only 15 remain for the 16-byte tag, so the call is refused. The
  // INT_MAX limits exist because OpenSSL takes lengths as int.
  if (plain_len > data.size() || data.size() - plain_len < tag_len ||
      plain_len > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  // A null output pointer marks the input as associated data, which has to be fed before any text.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (plain_len > 0 &&
      EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(plain_len)) != 1)
    return false;
  int tail = 0;
  // The tag is complete only after the final step, so it cannot be fetched earlier.
  if (EVP_CipherFinal_ex(ctx, data.data() + plain_len, &tail) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len),
                             data.data() + plain_len) == 1;
}

bool Aead::open(std::span<std::uint8_t> data, Nonce nonce, ByteView aad) noexcept {
  if (data.size() < tag_len || data.size() - tag_len > static_cast<std::size_t>(INT_MAX) ||
      aad.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  const std::size_t cipher_len = data.size() - tag_len;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  // The steps are chained through ok instead of returning early, so that a failure at any of them
  // still reaches the wipe at the end.
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1;
  ok = ok && (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1);
  ok = ok && (cipher_len == 0 || EVP_CipherUpdate(ctx, data.data(), &len, data.data(),
                                                  static_cast<int>(cipher_len)) == 1);
  // The final step compares the computed tag with the expected one, so the expected tag must be
  // set first. By then the text has already been decrypted over the cipher text.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len),
                                 data.data() + cipher_len) == 1;
  int tail = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, data.data() + cipher_len, &tail) == 1;
  // Unauthenticated plain text must not reach anyone.
  if (!ok) secure_zero(data.first(cipher_len));
  return ok;
}

}  // namespace zorvik::crypto
