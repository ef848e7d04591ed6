// Encoding of the ClientHello handshake message with an ordered extension
// set, so that the bytes on the wire follow a chosen, conventional layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "relay/tls13/wire.hpp"

namespace zorvik::tls13 {

// Extension code points (RFC 8446 section 4.2 and the registries it cites).
namespace ext {
inline constexpr std::uint16_t server_name = 0;
inline constexpr std::uint16_t status_request = 5;
inline constexpr std::uint16_t supported_groups = 10;
inline constexpr std::uint16_t ec_point_formats = 11;
inline constexpr std::uint16_t signature_algorithms = 13;
inline constexpr std::uint16_t alpn = 16;
inline constexpr std::uint16_t signed_certificate_timestamp = 18;
inline constexpr std::uint16_t encrypt_then_mac = 22;
inline constexpr std::uint16_t extended_master_secret = 23;
inline constexpr std::uint16_t record_size_limit = 28;
inline constexpr std::uint16_t session_ticket = 35;
inline constexpr std::uint16_t pre_shared_key = 41;
inline constexpr std::uint16_t early_data = 42;
inline constexpr std::uint16_t supported_versions = 43;
inline constexpr std::uint16_t cookie = 44;
inline constexpr std::uint16_t psk_key_exchange_modes = 45;
inline constexpr std::uint16_t key_share = 51;
inline constexpr std::uint16_t renegotiation_info = 0xff01;
}  // namespace ext

// Handshake message types.
namespace hs {
inline constexpr std::uint8_t client_hello = 1;
inline constexpr std::uint8_t server_hello = 2;
inline constexpr std::uint8_t new_session_ticket = 4;
inline constexpr std::uint8_t encrypted_extensions = 8;
inline constexpr std::uint8_t certificate = 11;
inline constexpr std::uint8_t certificate_request = 13;
inline constexpr std::uint8_t certificate_verify = 15;
inline constexpr std::uint8_t finished = 20;
inline constexpr std::uint8_t key_update = 24;
inline constexpr std::uint8_t message_hash = 254;
}  // namespace hs

// Where the legacy session id lies in an encoded ClientHello whose session
// id is 32 bytes long: type (1), length (3), version (2), random (32), then
// the length byte at 38 and the id itself at 39..71.
inline constexpr std::size_t kSessionIdOffset = 39;

// The conventional extension order this client sends by default.
std::vector<std::uint16_t> default_extension_order();

struct ClientHelloFields {
  std::array<std::uint8_t, 32> random{};
  Bytes session_id;                       // empty or 32 bytes
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extension_order;
  std::string server_name;                // empty, or an IP literal: no server_name
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> signature_schemes;
  std::vector<std::string> alpn;          // empty: no ALPN extension
  std::uint16_t key_share_group = 0;
  Bytes key_share;
  Bytes cookie;                           // from a HelloRetryRequest; sent when not empty
  std::uint16_t record_size_limit = 0x4001;
};

// The whole handshake message (header included). Fails for an extension
// type the encoder does not know and for ALPN names of 0 or over 255 bytes.
Result<Bytes> encode_client_hello(const ClientHelloFields& f);

// The extension types an encoding of `f` carries, in order.
std::vector<std::uint16_t> sent_extensions(const ClientHelloFields& f);

}  // namespace zorvik::tls13
