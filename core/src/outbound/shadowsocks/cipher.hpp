// Shadowsocks methods, keys and the per-direction session cipher, shared by the TCP stream and
// the UDP socket.
//
// Two editions are spoken: the AEAD edition (key from the password by the MD5 chain, session
// subkey by HKDF-SHA1) and the 2022 edition (key given in base64, session subkey by BLAKE3
// key derivation, optional identity keys for the AES methods).
#pragma once

#include "common/address/address.hpp"
#include "common/crypto/aead.hpp"
#include "common/crypto/bytes.hpp"
#include "common/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::shadowsocks {

using crypto::Bytes;
using crypto::ByteView;

// Every method name the engine knows; only aes-128-gcm, aes-256-gcm and the three 2022
// methods are accepted for an outbound (see is_supported).
enum class ShadowsocksMethod : std::uint8_t {
  none,                            // "none", "plain"
  aes_128_gcm,                     // "aes-128-gcm"
  aes_256_gcm,                     // "aes-256-gcm"
  chacha20_ietf_poly1305,          // "chacha20-ietf-poly1305"
  blake3_aes_128_gcm,              // "2022-blake3-aes-128-gcm"
  blake3_aes_256_gcm,              // "2022-blake3-aes-256-gcm"
  blake3_chacha20_poly1305,        // "2022-blake3-chacha20-poly1305"
};

// Matches the name exactly ("AES-128-GCM" is no method); nothing for an
// unknown name.
std::optional<ShadowsocksMethod> parse_method(std::string_view name) noexcept;
// The canonical name ("none" for the plain method).
std::string_view method_name(ShadowsocksMethod m) noexcept;

// Key length, which is also the salt length: 0, 16 or 32.
std::size_t key_len(ShadowsocksMethod m) noexcept;
inline std::size_t salt_len(ShadowsocksMethod m) noexcept { return key_len(m); }
inline constexpr std::size_t tag_len = crypto::Aead::tag_len;

// The AEAD edition: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305.
bool is_aead(ShadowsocksMethod m) noexcept;
// The 2022 edition: the three 2022-blake3-* methods.
bool is_2022(ShadowsocksMethod m) noexcept;
// The 2022 AES methods, the only ones that carry identity keys.
bool is_aes_2022(ShadowsocksMethod m) noexcept;
// What an outbound accepts.
bool is_supported(ShadowsocksMethod m) noexcept;
// The AEAD of the session cipher; meaningless for `none`.
crypto::AeadKind aead_kind(ShadowsocksMethod m) noexcept;

// The password joined behind the identity-key texts: "k1:k2:password", or the password alone
// when there are no identity keys.
std::string join_identity_keys(std::span<const std::string> identity_keys,
                               std::string_view password);

// Fills `key` (exactly key_len(m) bytes): the MD5 chain of the password for the AEAD methods,
// the strict base64 decoding of the password for the 2022 methods. Failures (2022 only: not
// base64, or a decoded length other than the key length) are invalid_input errors that name
// the method and never repeat the password.
Result<void> make_derived_key(ShadowsocksMethod m, std::string_view password,
                              std::span<std::uint8_t> key);

struct DerivedKeys {
  std::string password;              // the user-key text (for 2022 AES: the last piece)
  Bytes key;                         // key_len(m) bytes
  std::vector<Bytes> identity_keys;  // outermost first; empty but for the 2022 AES methods
};

// Splits the joined text for the 2022 AES methods ("ipsk1:ipsk2:upsk", each base64) and
// derives the user key; for the other methods the whole text is the password.
Result<DerivedKeys> password_to_keys(ShadowsocksMethod m, std::string_view joined);

using IdentityKeys = std::shared_ptr<const std::vector<Bytes>>;

// The ready Shadowsocks settings of one outbound: built once, read-only afterwards, shared by
// every connection. The transport beneath (relay chain, HTTP obfuscation, ShadowTLS) is kept
// by the outbound beside it.
struct ShadowsocksCodec {
  Address server;
  ShadowsocksMethod method = ShadowsocksMethod::aes_128_gcm;
  Bytes key;
  IdentityKeys identity_keys = std::make_shared<const std::vector<Bytes>>();

  // Checks the method (before any key is looked at), joins the identity keys and the password
  // and derives the keys. Error texts (kind invalid_input):
  //   "bad shadowsocks method '<text as configured>'"
  //   "unsupported shadowsocks method '<name>' (only aes-128-gcm, ... are supported)"
  //   or a key error of make_derived_key / password_to_keys.
  static Result<ShadowsocksCodec> create(Address server, std::string_view method,
                                         std::string_view password,
                                         std::span<const std::string> identity_keys);
};

// One direction of one connection (or one UDP session): the session subkey derived from
// (key, salt) and a 12-byte little-endian nonce counter that starts at zero and advances after
// every seal and every open, successful or not.
class SessionCipher {
 public:
  // Fails for `none` and for a key or salt of the wrong length.
  static Result<SessionCipher> create(ShadowsocksMethod m, ByteView key, ByteView salt);

  // Starts over for a new (key, salt) on this object's cipher context: the subkey is derived
  // again, the context re-keyed and the nonce set back to zero. The result is the same as a
  // new create(method(), key, salt), without a new context; fails for a key or salt of the
  // wrong length, after which the object must not be used until a reset succeeds.
  Result<void> reset(ByteView key, ByteView salt);

  ShadowsocksMethod method() const noexcept { return method_; }

  // Seals buf[0, plain_len) in place and writes the tag at buf[plain_len, plain_len + 16).
  [[nodiscard]] bool seal(std::span<std::uint8_t> buf, std::size_t plain_len) noexcept;
  // Opens cipher text plus tag in place; the plain text is buf[0, buf.size() - 16).
  [[nodiscard]] bool open(std::span<std::uint8_t> buf) noexcept;

  const std::array<std::uint8_t, 12>& nonce() const noexcept { return nonce_; }

 private:
  SessionCipher(ShadowsocksMethod m, crypto::Aead aead) noexcept
      : method_(m), aead_(std::move(aead)) {}
  void advance() noexcept;

  ShadowsocksMethod method_;
  crypto::Aead aead_;
  std::array<std::uint8_t, 12> nonce_{};
};

// The session subkey of one direction: HKDF-SHA1(key, salt, "ss-subkey") for the AEAD methods,
// BLAKE3 derive_key("shadowsocks 2022 session subkey", key || salt) for the 2022 methods.
// `out` must be key_len(m) bytes.
void derive_session_subkey(ShadowsocksMethod m, ByteView key, ByteView salt,
                           std::span<std::uint8_t> out) noexcept;

// Random bytes from the secure generator, drawn again until not all of them are zero. Short
// requests are served from a per-thread reserve drawn in bulk (never handed out twice, and
// dropped in a forked child); only for values sent in the clear (salts, nonces).
void generate_nonce(std::span<std::uint8_t> out) noexcept;

// A fast per-thread generator (xoshiro256++) seeded once per thread from the secure one; for
// values that need not be secret (padding sizes, session ids).
std::uint64_t fast_random_u64() noexcept;

// Padding for a 2022 request: 0 behind a non-empty first payload, else uniform in 0..900.
std::size_t get_aead_2022_padding_size(std::size_t payload_len) noexcept;
inline constexpr std::size_t kMaxPadding2022 = 900;

// Appends the identity headers of a 2022 AES stream (16 bytes per identity key, outermost
// first) for a connection with this salt; appends nothing without identity keys or for the
// ChaCha method.
void make_stream_identity_headers(ShadowsocksMethod m, const std::vector<Bytes>& identity_keys,
                                  ByteView user_key, ByteView salt, Bytes& out);

// Current UNIX time in whole seconds; 0 when the clock reads before 1970.
std::uint64_t unix_time_now() noexcept;

}  // namespace zorvik::shadowsocks
