// HKDF-SHA1 runs once per Shadowsocks UDP packet, so it is built here on the plain SHA-1
// functions: no algorithm lookup, no allocation, SHA extensions where the CPU has them. They
// are marked deprecated in OpenSSL 3 in favour of EVP, whose per-call overhead is many times
// the cost of the few blocks hashed here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace zorvik::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) noexcept {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// The fetched KDF is immutable and shared by all threads for the life of the
// process.
EVP_KDF* hkdf_method() noexcept {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

bool hkdf(const char* digest_name, ByteView key, ByteView salt, ByteView info,
          std::span<std::uint8_t> out) noexcept {
  EVP_KDF* kdf = hkdf_method();
  if (kdf == nullptr || out.empty()) return out.empty() && kdf != nullptr;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  // OSSL_PARAM takes non-const pointers but only reads through them here.
  static const std::uint8_t kNothing = 0;
  auto octets = [](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<std::uint8_t*>(v.empty() ? &kNothing : v.data()), v.size());
  };
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(digest_name), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HMAC-SHA1 with the key's inner and outer pad blocks hashed once, so each further message
// under the same key costs only its own blocks. Holds key material: the owner wipes it (once,
// with everything else of the derivation, since wiping is a call per buffer).
struct HmacSha1 {
  static constexpr std::size_t block_len = 64;
  static constexpr std::size_t digest_len = SHA_DIGEST_LENGTH;

  SHA_CTX inner;
  SHA_CTX outer;
  SHA_CTX work;
  std::uint8_t pad[block_len];
  std::uint8_t inner_digest[digest_len];

  void set_key(ByteView key) noexcept {
    std::memset(pad, 0, block_len);
    if (key.size() > block_len) {
      SHA1(key.data(), key.size(), pad);
    } else if (!key.empty()) {
      std::memcpy(pad, key.data(), key.size());
    }
    for (std::size_t i = 0; i < block_len; ++i) pad[i] ^= 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, block_len);
    for (std::size_t i = 0; i < block_len; ++i) pad[i] ^= 0x36 ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, block_len);
  }

  // HMAC of the concatenation of the parts.
  void mac(std::initializer_list<ByteView> parts, std::uint8_t* out) noexcept {
    work = inner;
    for (const ByteView part : parts) {
      if (!part.empty()) SHA1_Update(&work, part.data(), part.size());
    }
    SHA1_Final(inner_digest, &work);
    work = outer;
    SHA1_Update(&work, inner_digest, digest_len);
    SHA1_Final(out, &work);
  }
};

}  // namespace

std::array<std::uint8_t, 16> md5(ByteView data) noexcept { return digest<16>(EVP_md5(), data); }
std::array<std::uint8_t, 20> sha1(ByteView data) noexcept { return digest<20>(EVP_sha1(), data); }
std::array<std::uint8_t, 32> sha256(ByteView data) noexcept {
  return digest<32>(EVP_sha256(), data);
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) noexcept {
  static const std::uint8_t kNothing = 0;
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
       data.data(), data.size(), out.data(), &len);
  return out;
}

bool hkdf_sha1(ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) noexcept {
  constexpr std::size_t hash_len = HmacSha1::digest_len;
  if (out.size() > 255 * hash_len) return false;
  if (out.empty()) return true;
  struct {
    HmacSha1 hmac;
    std::uint8_t prk[hash_len];
    std::uint8_t t[hash_len];
  } s;
  // Extract; an empty salt is a block of hash_len zeros, which pads to the same HMAC key.
  s.hmac.set_key(salt);
  s.hmac.mac({key}, s.prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  s.hmac.set_key(ByteView(s.prk, hash_len));
  std::size_t filled = 0;
  for (std::uint8_t i = 1; filled < out.size(); ++i) {
    const ByteView previous = i == 1 ? ByteView() : ByteView(s.t, hash_len);
    s.hmac.mac({previous, info, ByteView(&i, 1)}, s.t);
    const std::size_t n = std::min(hash_len, out.size() - filled);
    std::memcpy(out.data() + filled, s.t, n);
    filled += n;
  }
  OPENSSL_cleanse(&s, sizeof s);
  return true;
}

bool hkdf_sha256(ByteView key, ByteView salt, ByteView info,
                 std::span<std::uint8_t> out) noexcept {
  return hkdf("SHA256", key, salt, info, out);
}

}  // namespace zorvik::crypto
