#include "common/crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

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
  return hkdf("SHA1", key, salt, info, out);
}

bool hkdf_sha256(ByteView key, ByteView salt, ByteView info,
                 std::span<std::uint8_t> out) noexcept {
  return hkdf("SHA256", key, salt, info, out);
}

}  // namespace zorvik::crypto
