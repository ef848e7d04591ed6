// Strict base64 (RFC 4648 standard alphabet) and hex text forms.
#pragma once

#include "common/crypto/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::crypto {

// Standard alphabet ("+", "/"), always with "=" padding.
std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view text) { return base64_encode(as_bytes(text)); }

// Standard alphabet; "=" padding may be left out, but when present it must be
// complete and last. White space and every other character are refused, and
// so are non-zero unused low bits in the last character: each byte string has
// exactly one accepted spelling (padded or not).
std::optional<Bytes> base64_decode(std::string_view text);

// Lower-case hex.
std::string hex_encode(ByteView bytes);
// Either case; an odd length or any other character is refused.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace zorvik::crypto
