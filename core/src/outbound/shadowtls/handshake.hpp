// The two ShadowTLS handshakes. Both take the handshake server's bytes one
// whole record at a time and never read past the record that completes the
// handshake, so the data phase starts exactly at the next record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/shadowtls/shadowtls.hpp"

namespace zorvik::shadowtls {

// Reads exactly one record (header and body) into `record`. An end of stream
// anywhere in it is "unexpected eof" (kind unexpected end of file).
boost::asio::awaitable<Result<void>> read_record(AnyStream& s, std::vector<std::uint8_t>& record);

// What the v3 client's TLS library reads through: the handshake server's
// records as relayed by the line's server. Application-data records that
// carry a valid tag of the running server HMAC are unmasked and lose their
// tag; everything else passes unchanged.
class HandshakeRelay {
 public:
  explicit HandshakeRelay(std::string password) : password_(std::move(password)) {}

  // Rewrites one whole record in place (it may become 4 bytes shorter).
  void process(std::vector<std::uint8_t>& record);

  struct ServerState {
    Hmac hmac;  // keyed with the password, fed the server random
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 32> random;
  };
  const std::optional<ServerState>& server() const { return server_; }
  std::optional<ServerState>& server() { return server_; }
  // Whether the last application-data record carried a valid server tag.
  bool read_authorized() const { return read_authorized_; }
  // Whether the last ServerHello selected TLS 1.3 (supported_versions).
  bool tls13_selected() const { return tls13_; }

 private:
  std::string password_;
  std::optional<ServerState> server_;
  bool read_authorized_ = false;
  bool tls13_ = false;
};

boost::asio::awaitable<Result<AnyStream>> handshake_v3(const ShadowTlsConf& conf, AnyStream inner,
                                                       std::chrono::milliseconds timeout);
boost::asio::awaitable<Result<AnyStream>> handshake_v2(const ShadowTlsConf& conf, AnyStream inner,
                                                       std::chrono::milliseconds timeout);

}  // namespace zorvik::shadowtls
