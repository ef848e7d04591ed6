/*
 * Carries SOCKS5 UDP datagrams over one QUIC connection, each in a single QUIC datagram. A socket
 * comes from connect, which makes the endpoint, or from connect_on, which takes one and runs the
 * QUIC handshake. After that send wraps a payload in a SOCKS5 header and checks the size before
 * handing it to the connection, and recv takes the next datagram and passes it to
 * read_quic_datagram to split off the header. Failures come back as error results, with the stage
 * named in the text for connection errors.
 */
#include "outbound/socks5/quic_udp_relay.hpp"

#include "common/bytes.hpp"
#include "outbound/socks5/udp_relay.hpp"

#include <cstring>

namespace zorvik::socks5 {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
zorvik::Error other(std::string text) { return zorvik::Error(ErrorKind::other, std::move(text)); }
}  // namespace

Result<std::pair<std::size_t, Address>> read_quic_datagram(std::span<const std::uint8_t> datagram,
                                                           std::span<std::uint8_t> buffer) {
  ByteCursor cursor(datagram);
  // Reading the header advances the cursor, so what rest() returns afterwards is exactly the
  // payload.
  auto source = UdpAssociateHeader::read_from(cursor);
  if (!source) return source.error();
  const auto payload = cursor.rest();
  // Checked before copying, so on this error `buffer` is unchanged; the payload is never cut to
  // fit.
  if (payload.size() > buffer.size()) {
    return zorvik::Error(ErrorKind::invalid_input,
                         "tls_socks5 quic udp recv buffer too small: got " +
                             std::to_string(payload.size()) + " bytes, buffer holds " +
                             std::to_string(buffer.size()) + " bytes");
  }
  // An empty payload is valid and returns length 0. The test keeps memcpy from being called with
  // pointers that may be null.
  if (!payload.empty()) std::memcpy(buffer.data(), payload.data(), payload.size());
  return std::pair<std::size_t, Address>(payload.size(), std::move(*source));
}

awaitable<Result<TlsSocks5ProxySocket>> TlsSocks5ProxySocket::connect(
    sys::RemoteResolver& resolver, const Address& server, std::string sni,
    sys::DialOptions options, std::optional<std::uint16_t> mtu) {
  auto endpoint = co_await quic::client_endpoint(resolver, server, std::move(options), mtu);
  if (!endpoint) co_return other("tls_socks5 quic endpoint bind: " + endpoint.error().to_string());
  co_return co_await connect_on(std::move(*endpoint), std::move(sni));
}

awaitable<Result<TlsSocks5ProxySocket>> TlsSocks5ProxySocket::connect_on(
    quic::QuicClientEndpoint endpoint, std::string sni) {
  quic::ConnectOptions options;
  options.server_name = std::move(sni);
  options.alpn = {std::string(kQuicUdpAlpn)};
  options.application = quic::Application::datagrams;
  // Must run before the connect call, which moves `endpoint` away.
  auto transport = quic::client_transport_config(endpoint.max_udp_payload);
  auto conn = co_await quic::Connection::connect(std::move(endpoint), std::move(options),
                                                 std::move(transport));
  if (!conn) {
    const auto& e = conn.error();
    // Each listed stage returns. A stage added to the enum needs a case here too, because control
    // leaving the switch goes on to use `*conn`, which holds no connection on this path.
    switch (e.stage) {
      case quic::ConnectStage::config:
      case quic::ConnectStage::local_addr:
        co_return other("tls_socks5 quic client config: " + e.text);
      case quic::ConnectStage::connect: co_return other("tls_socks5 quic connect: " + e.text);
      case quic::ConnectStage::handshake:
      case quic::ConnectStage::http3:
        co_return other("tls_socks5 quic handshake failed: " + e.text);
    }
  }
  co_return TlsSocks5ProxySocket(std::move(*conn));
}

awaitable<Result<std::size_t>> TlsSocks5ProxySocket::send(const Address& target,
                                                          std::span<const std::uint8_t> payload) {
  auto datagram = encapsulate(0, target, payload);
  if (!datagram) co_return datagram.error();
  const std::size_t max = conn_.max_datagram_payload();
  // The limit applies to the header and payload together. With a limit of 1200 and the 10-byte
  // header of an IPv4 target, 1190 payload bytes fit and 1191 are refused.
  if (datagram->size() > max) {
    co_return zorvik::Error(ErrorKind::invalid_input,
                            "tls_socks5 quic udp payload (" + std::to_string(datagram->size()) +
                                " bytes incl. SOCKS5 header) exceeds this connection's max "
                                "datagram size (" + std::to_string(max) + " bytes)");
  }
  auto sent = co_await conn_.send_datagram(*datagram);
  if (!sent) co_return other("tls_socks5 quic send_datagram: " + sent.error().to_string());
  // Reports the caller's payload length, without the SOCKS5 header that was sent with it.
  co_return payload.size();
}

awaitable<Result<std::pair<std::size_t, Address>>> TlsSocks5ProxySocket::recv(
    std::span<std::uint8_t> buffer) {
  auto datagram = co_await conn_.receive_datagram();
  if (!datagram) co_return other("tls_socks5 quic read_datagram: " + datagram.error().to_string());
  // The datagram has already left the connection, so if parsing or the size check fails it is gone
  // and the next call gets the following one.
  co_return read_quic_datagram(*datagram, buffer);
}

}  // namespace zorvik::socks5
