// REALITY client: a TLS 1.3 client connection whose ClientHello carries a
// sealed proof of the client in its 32-byte legacy session id. A server that
// holds the private key behind the configured public key opens the proof and
// answers with a certificate only it can make (an Ed25519 certificate whose
// signature field is an HMAC under the key both sides derived); to anyone
// else the ClientHello is an ordinary one for the configured server name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "relay/tls13/connection.hpp"
#include "relay/tls13/tls_stream.hpp"

namespace zorvik::reality {

using tls13::ByteView;
using tls13::Bytes;

// Prefixes of the outbound error texts this layer reports; each is followed
// directly by the message.
inline constexpr std::string_view kSettingsError = "parse outbound setting err:";
inline constexpr std::string_view kProtocolError = "not support protocal:";
inline constexpr std::string_view kTlsError = "tls inner err:";

// The settings of one REALITY layer, as the relay settings record names them.
struct RealitySettings {
  std::string sni;
  std::string public_key;  // base64 of the server's X25519 public key
  std::string short_id;    // hex, at most 16 digits, may be empty
  std::optional<std::string> client_version;  // "x.y.z"
  std::vector<std::string> alpn;
  bool use_client_cert = false;
};

// The proof parameters, checked and decoded.
struct RealityConf {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 3> version{26, 3, 27};

  // Fails with an error of kind other whose text is kSettingsError followed
  // by the first fault found.
  static Result<RealityConf> create(std::string_view public_key, std::string_view short_id,
                                    const std::optional<std::string>& client_version);
};

// HMAC-SHA256 of `message` under `key` (RFC 2104).
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

// The auth key one connection derives; empty until the session-id generator
// has sealed a proof, read by that connection's certificate check.
struct KeySlot {
  std::optional<std::array<std::uint8_t, 32>> auth_key;
};
using SharedKeySlot = std::shared_ptr<KeySlot>;

// Seconds since 1970-01-01 UTC (negative before it).
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// The session-id generator of one connection: derives the auth key from a
// second X25519 agreement of the key share with the server's public key,
// seals the 16-byte proof with it (AES-256-GCM, nonce = the last 12 bytes of
// the random, additional data = the whole ClientHello with its zeroed session
// id) and records the key in `slot`. Without a raw agreement, or for a
// ClientHello too short to hold a random, it answers 32 random bytes and
// leaves the slot empty.
tls13::SessionIdGenerator build_session_id_generator(const RealityConf& conf, SharedKeySlot slot,
                                                     UnixClock clock = system_unix_seconds);

// The certificate check of one connection: the leaf must carry an Ed25519
// key and a signature field equal to HMAC-SHA512(auth key, that key), with
// the auth key recorded in `slot`. Chain and name are not examined; the
// handshake still verifies CertificateVerify with the leaf's key.
tls13::CertificatePolicy certificate_policy(SharedKeySlot slot);

// Whether `name` can be sent as a server name: a DNS name or an IP literal.
bool valid_server_name(std::string_view name);

// One configured REALITY layer; immutable, shared by concurrent connections.
class RealityLayer {
 public:
  explicit RealityLayer(RealitySettings settings) : settings_(std::move(settings)) {}

  // Runs the REALITY handshake over `leaf` (consumed either way) within
  // `timeout`. Every failure is an error of kind other: a settings fault as
  // RealityConf::create reports it, "not support protocal:invalid SNI", or
  // "tls inner err:Reality TLS handshake failed: " and the handshake's text.
  boost::asio::awaitable<Result<AnyStream>> wrap_stream(
      AnyStream leaf,
      std::chrono::milliseconds timeout = tls13::kDefaultHandshakeTimeout) const;

  const RealitySettings& settings() const { return settings_; }

 private:
  RealitySettings settings_;
};

}  // namespace zorvik::reality
