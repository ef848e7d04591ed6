// The TLS 1.3 key schedule (RFC 8446 section 7): HKDF-Extract,
// HKDF-Expand-Label, Derive-Secret, traffic keys and Finished keys, for the
// SHA-256 and SHA-384 cipher suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/tls13/wire.hpp"

namespace zorvik::tls13 {

enum class HashAlg : std::uint8_t { sha256, sha384 };
enum class AeadAlg : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_poly1305 };

std::size_t hash_size(HashAlg h);

// The cipher suites this client implements.
inline constexpr std::uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr std::uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr std::uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

struct CipherSuite {
  std::uint16_t id;
  HashAlg hash;
  AeadAlg aead;
  std::size_t key_len;  // the AEAD key; every suite here has a 12-byte IV
};

// The suite with this code point, or none when it is not implemented.
std::optional<CipherSuite> find_cipher_suite(std::uint16_t id);

Bytes hash(HashAlg h, ByteView data);
Bytes hmac(HashAlg h, ByteView key, ByteView data);
Bytes hkdf_extract(HashAlg h, ByteView salt, ByteView ikm);
Bytes hkdf_expand(HashAlg h, ByteView prk, ByteView info, std::size_t length);
// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
Bytes hkdf_expand_label(HashAlg h, ByteView secret, std::string_view label, ByteView context,
                        std::size_t length);
// Derive-Secret(secret, label, messages) with the transcript hash already taken.
Bytes derive_secret(HashAlg h, ByteView secret, std::string_view label, ByteView transcript_hash);

// The key and IV of one direction, expanded from a traffic secret.
struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
TrafficKeys traffic_keys(const CipherSuite& suite, ByteView traffic_secret);
// application_traffic_secret_N+1 (KeyUpdate).
Bytes next_traffic_secret(HashAlg h, ByteView traffic_secret);
// HMAC(finished_key, transcript_hash): the Finished verify_data.
Bytes finished_verify_data(HashAlg h, ByteView base_secret, ByteView transcript_hash);

// Overwrites a secret before its memory is released.
void wipe(Bytes& secret);

// The secrets of one full handshake (no PSK), computed stage by stage.
class KeySchedule {
 public:
  explicit KeySchedule(HashAlg h);

  HashAlg hash_alg() const { return hash_; }
  // Early -> Handshake secret with the (EC)DHE shared secret; then the two
  // handshake traffic secrets over Hash(ClientHello..ServerHello).
  void set_shared_secret(ByteView ecdhe, ByteView hello_hash);
  // Handshake -> Master secret; the application traffic secrets over
  // Hash(ClientHello..server Finished).
  void set_server_finished(ByteView transcript_hash);

  const Bytes& early_secret() const { return early_; }
  const Bytes& handshake_secret() const { return handshake_; }
  const Bytes& master_secret() const { return master_; }
  const Bytes& client_handshake_secret() const { return c_hs_; }
  const Bytes& server_handshake_secret() const { return s_hs_; }
  const Bytes& client_application_secret() const { return c_ap_; }
  const Bytes& server_application_secret() const { return s_ap_; }

  ~KeySchedule();
  KeySchedule(KeySchedule&&) = default;
  KeySchedule& operator=(KeySchedule&&) = default;

 private:
  HashAlg hash_;
  Bytes early_, handshake_, master_, c_hs_, s_hs_, c_ap_, s_ap_;
};

}  // namespace zorvik::tls13
