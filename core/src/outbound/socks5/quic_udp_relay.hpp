// SOCKS5 UDP over QUIC: the same SOCKS5 UDP datagrams as an association
// carries, each sent as one QUIC DATAGRAM frame on one QUIC connection to the
// server ("socks5-quic-udp" by ALPN). There is no control connection and
// nothing is sent before the first datagram.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/quic/connection.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace zorvik::socks5 {

inline constexpr std::string_view kQuicUdpAlpn = "socks5-quic-udp";

// One received QUIC datagram read as a SOCKS5 UDP datagram: its payload
// copied to the start of `buffer`, its length and source; the errors of
// TlsSocks5ProxySocket::recv for a bad header or a payload the buffer cannot hold.
Result<std::pair<std::size_t, Address>> read_quic_datagram(std::span<const std::uint8_t> datagram,
                                                           std::span<std::uint8_t> buffer);

class TlsSocks5ProxySocket {
 public:
  // Resolves `server`, makes a UDP endpoint for it with `options` and the
  // datagram `mtu`, and connects with `sni` as the server name. Failures:
  // "tls_socks5 quic client config: {}", "tls_socks5 quic endpoint bind: {}",
  // "tls_socks5 quic connect: {}", "tls_socks5 quic handshake failed: {}".
  static boost::asio::awaitable<Result<TlsSocks5ProxySocket>> connect(
      sys::RemoteResolver& resolver, const Address& server, std::string sni,
      sys::DialOptions options, std::optional<std::uint16_t> mtu);

  // On a QUIC endpoint made by the caller (tests, other datagram paths).
  static boost::asio::awaitable<Result<TlsSocks5ProxySocket>> connect_on(
      quic::QuicClientEndpoint endpoint, std::string sni);

  // Sends `payload` for `target` as one QUIC datagram; returns the payload
  // length. A datagram (header included) larger than the connection takes
  // fails with "tls_socks5 quic udp payload ({} bytes incl. SOCKS5 header)
  // exceeds this connection's max datagram size ({} bytes)" and nothing is sent.
  boost::asio::awaitable<Result<std::size_t>> send(const Address& target,
                                                   std::span<const std::uint8_t> payload);

  // The next datagram: its payload at the start of `buffer`, its length and
  // source. A payload longer than the buffer fails with "tls_socks5 quic udp
  // recv buffer too small: got {} bytes, buffer holds {} bytes" and is dropped;
  // a bad header fails this call only.
  boost::asio::awaitable<Result<std::pair<std::size_t, Address>>> recv(
      std::span<std::uint8_t> buffer);

  const quic::Connection& connection() const noexcept { return conn_; }

 private:
  explicit TlsSocks5ProxySocket(quic::Connection conn) : conn_(std::move(conn)) {}
  quic::Connection conn_;
};

}  // namespace zorvik::socks5
