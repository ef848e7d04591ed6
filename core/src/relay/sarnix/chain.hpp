// The handshake a client writes once on a fresh inner stream, before the first frame:
//
//   salt (32 random bytes)
//   one 16-byte block per entry of the key chain `route`: block j is AES-256 (one block) under
//     BLAKE3 derive_key(identity context, route[j] || salt) of the first 16 bytes of
//     BLAKE3(route[j + 1]), and for the last entry of BLAKE3(psk)
//   the 27-byte sealed proof auth::seal(psk, salt, P)
//   P random padding bytes, P drawn from [padding_min, padding_max] (padding_min when the range
//     is empty), at most 65535
//
// Nothing is read back; the session's frames follow directly.
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::sarnix::chain {

inline constexpr std::uint32_t kMaxPadding = 65535;

// The padding length for the range (one random draw only when min < max), capped at 65535.
std::uint32_t padding_length(std::uint32_t padding_min, std::uint32_t padding_max);

std::vector<std::uint8_t> build_handshake(const std::vector<std::string>& route, std::string_view psk,
                                          std::uint32_t padding_min, std::uint32_t padding_max);

// Builds the handshake and writes all of it. A write that takes no bytes is a write-zero error.
boost::asio::awaitable<Result<void>> write_handshake(AnyStream& stream,
                                                     const std::vector<std::string>& route,
                                                     std::string_view psk, std::uint32_t padding_min,
                                                     std::uint32_t padding_max);

}  // namespace zorvik::sarnix::chain
