// The TLS layer of a relay chain: turns a connected leaf stream into a TLS
// client connection to the line's server (asio::ssl::stream over AnyStream).
//
// The server name is a DNS name or an IP literal. A DNS name is sent as SNI
// and must match the certificate; an IP literal is not sent (RFC 6066) but
// the certificate must still carry that address.
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::tls {

enum class ServerNameKind { invalid, dns, ip };

// What `name` is as a TLS server name: an IPv4 or IPv6 literal (no zone), a
// DNS name (labels of 1 to 63 letters, digits, '-' or '_', not starting or
// ending with '-', at most 253 bytes, an optional final dot, and a last label
// that is not all digits), or neither.
ServerNameKind classify_server_name(std::string_view name);

// The configured ALPN names as byte strings, in order, unchanged.
std::vector<std::vector<std::uint8_t>> encode_alpn(const std::vector<std::string>& alpn);

struct TlsLayer {
  // How long a handshake may take before the wrap gives up: a server that
  // accepts the connection and never answers must not hold it forever.
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

  std::string sni;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;

  // Runs one client handshake over `leaf` (taken; closed on every failure)
  // with a fresh configuration. Failures (kind other):
  //   "tls inner err:client cert setup failed: {}"   (configuration)
  //   "not support protocal:invalid SNI"              (sni not a server name)
  //   "tls inner err:TLS handshake failed: {}"        (handshake, time-out)
  boost::asio::awaitable<Result<AnyStream>> wrap_stream(AnyStream leaf) const;
};

}  // namespace zorvik::tls
