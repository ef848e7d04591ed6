// ShadowTLS client: a genuine TLS handshake with a well-known site (the
// handshake server), relayed by the line's server, after which the proxied
// bytes travel in records that look like TLS application data.
//
// v3 (the default) runs on the engine's TLS 1.3 client. The ClientHello's
// session id carries an HMAC tag of the password over the ClientHello, and the
// line's server tags (and masks) the encrypted handshake records it relays, so
// the client knows the server holds the password before it sends anything.
// Data records carry a 4-byte tag of a chained HMAC in each direction.
//
// v2 runs on OpenSSL (any TLS version the handshake server speaks). The
// client proves itself with the first 8 bytes of an HMAC over every byte it
// read during the handshake, sent in front of its first data; data records
// carry no tag. Records the handshake server still sends afterwards are
// absorbed by the finished TLS session until the first record it cannot
// process.
//
// Both verify the handshake server's certificate for the configured name
// against the engine's public web roots.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/io/any_stream.hpp"

namespace zorvik::shadowtls {

using ByteView = std::span<const std::uint8_t>;

enum class Version : std::uint8_t { v2, v3 };

struct ShadowTlsConf {
  std::string password;
  std::string sni;
  // Empty: no ALPN extension.
  std::vector<std::string> alpn;
  Version version = Version::v3;

  // Exactly "v2" selects v2; any other text, or none, v3. Never fails.
  static ShadowTlsConf create(std::string password, std::string sni,
                              std::vector<std::string> alpn,
                              const std::optional<std::string>& mode);
};

// A running HMAC-SHA1 keyed with the password. Taking a value finalises a
// copy, so the running state goes on; copies are independent.
class Hmac {
 public:
  Hmac(std::string_view key, ByteView first, ByteView second);
  Hmac(const Hmac& other);
  Hmac& operator=(const Hmac& other);
  Hmac(Hmac&&) noexcept = default;
  Hmac& operator=(Hmac&&) noexcept = default;
  ~Hmac() = default;

  void update(ByteView data);
  std::array<std::uint8_t, 20> value() const;
  // The first 4 bytes of value().
  std::array<std::uint8_t, 4> tag() const;

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
  static Ctx copy_of(const Ctx& c);

  Ctx inner_;  // SHA-1 over (key ^ ipad) and the data so far
  Ctx outer_;  // SHA-1 over (key ^ opad), waiting for the inner hash
};

// The v3 traffic key: SHA-256 over the password and the server random.
std::array<std::uint8_t, 32> kdf(std::string_view password, ByteView server_random);

// The v3 session id for a ClientHello encoded with a zeroed 32-byte session
// id: 28 random bytes, then the tag of `hmac` (a copy is fed) over the
// ClientHello with the session id's last 4 bytes still zero. A ClientHello
// shorter than 71 bytes gets 32 zero bytes.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;
std::array<std::uint8_t, 32> generate_session_id(const Hmac& hmac, ByteView client_hello,
                                                 const RandomFill& random);

// Failures of the data phase.
enum class StreamError : int {
  unexpected_eof = 1,     // "unexpected eof": the stream ended inside a record
  appdata_verify_failed,  // "appdata verify failed": a v3 record's tag is wrong
  write_zero,             // "failed to write whole data": the stream below took 0 bytes
};
const boost::system::error_category& stream_error_category() noexcept;
boost::system::error_code make_error_code(StreamError e) noexcept;
// The engine error for a code of this layer, with its kind (unexpected end of
// file, invalid data, write zero) and text; other codes as Error::from_code.
Error to_error(const boost::system::error_code& ec);

inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kTagSize = 4;
// Most data bytes one v3 record carries (the length field then is 65535).
inline constexpr std::size_t kMaxV3Data = 65531;
// Most data bytes of v2 records: the first one carries the 8-byte prefix.
inline constexpr std::size_t kV2PrefixSize = 8;
inline constexpr std::size_t kMaxV2Data = 65535;
inline constexpr std::size_t kMaxV2FirstData = kMaxV2Data - kV2PrefixSize;

// The v3 data stream over `inner`, whose handshake has ended: the client
// HMAC tags what we send, the server HMAC checks what we receive, and the
// handshake HMAC (the relay's running tag state when the handshake ended)
// recognises late records of the handshake, which are dropped. Reads and
// writes fail with StreamError codes (or the stream's own) and the stream is
// not usable afterwards.
AnyStream make_v3_stream(AnyStream inner, Hmac client, Hmac server,
                         std::optional<Hmac> handshake,
                         std::optional<boost::asio::any_io_executor> ex = std::nullopt);

// The v2 data stream over `inner`. `session` is the finished OpenSSL client
// (an SSL*, released with SSL_free; may be null) that absorbs the handshake
// server's late records; `prefix` goes in front of the first data.
AnyStream make_v2_stream(AnyStream inner, void* session,
                         std::array<std::uint8_t, kV2PrefixSize> prefix,
                         std::optional<boost::asio::any_io_executor> ex = std::nullopt);

// One configured ShadowTLS layer; immutable, shared by concurrent connections.
class ShadowTlsLayer {
 public:
  static constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{30'000};

  explicit ShadowTlsLayer(ShadowTlsConf conf,
                          std::chrono::milliseconds timeout = kDefaultHandshakeTimeout)
      : conf_(std::move(conf)), timeout_(timeout) {}

  // Runs the handshake over `inner` (taken; closed on every failure) within
  // the time limit and returns the data stream. Failures, kind other:
  //   "not support protocal:sni wrong!"                     sni is not a server name
  //   "shadow tls  protocal innner err:hand shake failed"   v3 handshake failed
  //   "shadow tls  protocal innner err:V3 strict limit"     v3 server did not prove itself
  //   "shadow tls  protocal innner err:v2 hand shake failed:{}"
  boost::asio::awaitable<Result<AnyStream>> wrap_stream(AnyStream inner) const;

  const ShadowTlsConf& conf() const { return conf_; }

 private:
  ShadowTlsConf conf_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zorvik::shadowtls

template <>
struct boost::system::is_error_code_enum<zorvik::shadowtls::StreamError> : std::true_type {};
