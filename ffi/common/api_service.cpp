/*
 * Enciphers text and encodes it as base64, and undoes both in the opposite order, turning each
 * failing step into an error code.
 */
#include "ffi/common/api_service.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "common/utf8.hpp"
#include "zorvik/build_settings.hpp"

#include <array>

namespace zorvik {
namespace {

// Both directions need the same IV; another one on decryption would garble the first 16 bytes.
constexpr std::array<std::uint8_t, crypto::aes_block_len> kZeroIv{};

}  // namespace

std::string ApiService::encrypt_api_data(std::string_view text) {
  auto cipher = crypto::aes_cbc_encrypt(crypto::as_bytes(settings::payload_key), kZeroIv,
                                        crypto::as_bytes(text));
  if (!cipher) return {};
  return crypto::base64_encode(*cipher);
}

Result<std::string, std::int32_t> ApiService::decrypt_api_data(std::string_view text) {
  const auto cipher = crypto::base64_decode(text);
  if (!cipher) return kUndecipherable;
  auto plain = crypto::aes_cbc_decrypt(crypto::as_bytes(settings::payload_key), kZeroIv, *cipher);
  if (!plain) return kUndecipherable;
  // Bytes deciphered under another key can pass the padding check by chance, so the text is
  // checked too.
  if (!is_valid_utf8(std::span<const std::uint8_t>(*plain))) return kNotUtf8;
  return std::string(crypto::as_text(*plain));
}

}  // namespace zorvik
