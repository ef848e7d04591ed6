// The client side of one Shadowsocks TCP connection, as an AnyStream layer over the stream that
// reaches the server (a relay stream, the HTTP obfuscation stream or a ShadowTLS stream).
//
// Nothing is sent before the first write; the first write carries the salt (for 2022 AES
// methods with identity keys also the identity headers), the request header with the target
// address and as much of the caller's data as fits in one chunk. Each later write frames one
// chunk. Reads open one chunk at a time in the layer's own buffer; reads never take bytes of
// the next chunk from the stream beneath.
//
// Completion codes: the stream beneath's own codes pass through unchanged; an end of stream in
// the middle of a salt, header or chunk is ErrorKind::unexpected_eof (zorvik::error_category);
// protocol failures are StreamError codes (kind other). The full text of the last failure,
// with its values (lengths, timestamps), is available from last_error().
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/shadowsocks/cipher.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::shadowsocks {

// Protocol failures of the stream; their texts are those of message() below, with the values
// filled in by last_error().
enum class StreamError : int {
  decrypt_length = 1,     // "decrypt length failed"
  decrypt_data,           // "decrypt data failed"
  data_too_long,          // "buffer size too large (0x..), AEAD encryption protocol ..."
  decrypt_header_chunk,   // "decrypt header chunk failed"
  invalid_stream_type,    // "invalid stream type, expecting 0x1, but found 0x.."
  invalid_timestamp,      // "invalid timestamp T - now N = D"
  unmatched_salt,         // "received TCP response header with unmatched salt"
};

const boost::system::error_category& stream_error_category() noexcept;
boost::system::error_code make_error_code(StreamError e) noexcept;

// Texts with their values, as the stream reports them.
std::string data_too_long_text(std::uint16_t length);
std::string invalid_stream_type_text(std::uint8_t expected, std::uint8_t found);
std::string invalid_timestamp_text(std::uint64_t timestamp, std::uint64_t now);

// Largest caller payload of one chunk.
inline constexpr std::size_t kMaxAeadChunk = 0x3FFF;
inline constexpr std::size_t kMax2022Chunk = 0xFFFF;
// Largest difference between a 2022 response's timestamp and the local clock, in seconds.
inline constexpr std::int64_t kMaxTimeSkew = 30;

class ShadowsocksProxyStream {
 public:
  // Makes the layer; sends nothing. Fails (invalid_input, nothing sent) for a target whose
  // name is longer than 255 bytes, which the address form cannot carry.
  static Result<AnyStream> from_stream(AnyStream inner, const ShadowsocksCodec& codec,
                                       const Address& target);

  // The last failure of a stream made by from_stream, with its full text; nothing when the
  // stream has not failed or is not a Shadowsocks stream.
  static std::optional<Error> last_error(const AnyStream& stream);
};

}  // namespace zorvik::shadowsocks

template <>
struct boost::system::is_error_code_enum<zorvik::shadowsocks::StreamError> : std::true_type {};
