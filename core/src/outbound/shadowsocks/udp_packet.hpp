// Shadowsocks UDP packets: building one encrypted datagram for a target and payload, and
// opening one datagram from the server in place.
//
// AEAD methods (aes-128-gcm, aes-256-gcm), both directions:
//   salt | seal(address, payload) | tag         sealed once with the zero nonce under the
//                                                session subkey of (key, salt)
// 2022 AES methods, client to server:
//   AES-ECB(session id | packet id) | identity headers | seal(type 0, timestamp,
//   padding length, padding, address, payload) | tag
//   The body nonce is bytes 4..16 of the plain separate header; the separate header is
//   encrypted with the first identity key, or with the user key when there is none.
// 2022 ChaCha method, client to server:
//   nonce(24) | XChaCha20-Poly1305 seal(session id, packet id, type 0, timestamp,
//   padding length, padding, address, payload) | tag
// Server to client the body is: type 1, timestamp, client session id, padding length,
// padding, address (the reply's source), payload; the separate header (server session id,
// server packet id) is always encrypted with the user key.
#pragma once

#include "common/address/address.hpp"
#include "common/crypto/aes.hpp"
#include "common/crypto/bytes.hpp"
#include "common/error.hpp"
#include "outbound/shadowsocks/cipher.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvik::shadowsocks {

// The session fields of a 2022 packet. Sending fills client_session_id and packet_id;
// receiving returns all three.
struct PacketControl {
  std::uint64_t client_session_id = 0;
  std::uint64_t server_session_id = 0;
  std::uint64_t packet_id = 0;
};

// Why a received packet was refused; to_string() gives its text.
class UdpProtocolError {
 public:
  enum class Kind : std::uint8_t {
    too_short_for_salt,   // "packet too short for salt, at least {} bytes, but only {} bytes"
    too_short_for_tag,    // "packet too short for tag, at least {} bytes, but only {} bytes"
    decrypt_failed,       // "decrypt payload failed" (AEAD methods)
    too_short,            // "packet too short, at least {} bytes, but found {} bytes" (2022)
    decrypt_error,        // "decrypt payload error" (2022)
    invalid_socket_type,  // "invalid socket type, expecting 0x1, but found 0x{:x}"
    invalid_timestamp,    // "invalid timestamp {} - now {} = {}"
    invalid_address,      // "invalid address in packet, {}"
  };

  UdpProtocolError() = default;
  UdpProtocolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& to_string() const noexcept { return text_; }
  // An I/O error of kind invalid_data carrying the text.
  Error to_error() const { return Error(ErrorKind::invalid_data, text_); }

 private:
  Kind kind_ = Kind::decrypt_error;
  std::string text_;
};

// Only misuse (taking the value of a failed result) reaches this.
[[noreturn]] void throw_exception_from_error(const UdpProtocolError& e,
                                             const boost::source_location& loc);

struct DecodedPacket {
  std::size_t payload_len = 0;       // the payload now starts at the buffer's first byte
  Address source;                    // where the reply came from
  std::optional<PacketControl> control;  // 2022 methods only
};

inline constexpr std::size_t kUdpSeparateHeaderLen = 16;
inline constexpr std::size_t kXChaChaNonceLen = 24;
// Shortest packet that can open (2022): header + type, timestamp, padding length + tag.
inline constexpr std::size_t kMinAes2022Packet = 16 + 11 + 16;
inline constexpr std::size_t kMinChacha2022Packet = 24 + 16 + 11 + 16;
// Shortest server packet that holds all its fixed fields (adds the client session id).
inline constexpr std::size_t kMinAes2022Response = kMinAes2022Packet + 8;
inline constexpr std::size_t kMinChacha2022Response = kMinChacha2022Packet + 8;

// A non-zero 64-bit session id from the thread's fast generator.
std::uint64_t generate_client_session_id() noexcept;

// The packet codec of one socket: the method, its own copy of the user key, the identity keys
// and the socket's cache id, with the AES block keys of the separate header made once.
class UdpPacketCodec {
 public:
  // Fails only for a method the outbound does not accept or a key of the wrong length
  // (the codec's keys have been checked before any socket is made).
  static Result<UdpPacketCodec> create(ShadowsocksMethod method, ByteView key,
                                       IdentityKeys identity_keys);

  UdpPacketCodec(UdpPacketCodec&&) noexcept = default;
  UdpPacketCodec& operator=(UdpPacketCodec&&) noexcept = default;
  ~UdpPacketCodec();

  ShadowsocksMethod method() const noexcept { return method_; }
  std::uint64_t socket_id() const noexcept { return socket_id_; }

  // Clears `out` and builds one complete packet for the target in it (reserved once at its
  // full size). Fails (invalid_input, nothing built) only for a target whose name is longer
  // than 255 bytes, which the address form cannot carry.
  Result<void> encrypt_send_buffer(const Address& target, const PacketControl& control,
                                   ByteView payload, Bytes& out);

  // Opens the packet held in buf in place; on success the payload is moved to buf's start.
  Result<DecodedPacket, UdpProtocolError> decrypt_recv_buffer(std::span<std::uint8_t> buf);

 private:
  UdpPacketCodec() = default;
  Result<DecodedPacket, UdpProtocolError> decrypt_aead(std::span<std::uint8_t> buf);
  Result<DecodedPacket, UdpProtocolError> decrypt_2022(std::span<std::uint8_t> buf);

  ShadowsocksMethod method_ = ShadowsocksMethod::aes_128_gcm;
  Bytes key_;
  IdentityKeys identity_keys_;
  std::uint64_t socket_id_ = 0;
  // 2022 AES methods: the user key's block cipher (separate header of received packets, and of
  // sent ones without identity keys), one per identity key, and the hash of the key that
  // follows each identity key.
  std::optional<crypto::AesEcb> user_block_;
  std::vector<crypto::AesEcb> identity_blocks_;
  std::vector<std::array<std::uint8_t, 16>> next_key_hashes_;
};

}  // namespace zorvik::shadowsocks
