// The payload cipher shared by the engine, the interface and the service:
// AES-256-CBC under the build's payload key, zero IV, PKCS7 padding, standard
// base64. It protects the environment record and report bodies and replies.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

class ApiService {
 public:
  // Failure codes of decrypt_api_data.
  static constexpr std::int32_t kUndecipherable = -1;  // not base64, not blocks, bad padding
  static constexpr std::int32_t kNotUtf8 = -2;

  // Base64 of the enciphered text, always with "=" padding. Empty only when
  // the cipher library itself fails (a real cipher text is never empty).
  static std::string encrypt_api_data(std::string_view text);

  // The plain text of a base64 cipher text ("=" padding optional): -1 when it
  // is not base64 or does not decipher (empty, not a whole number of blocks,
  // bad padding), -2 when the plain bytes are not UTF-8.
  static Result<std::string, std::int32_t> decrypt_api_data(std::string_view text);
};

}  // namespace zorvik
