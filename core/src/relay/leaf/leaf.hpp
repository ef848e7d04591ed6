// The bottom of every relay chain: dialling a chain's leaf (a TCP address, or
// a stream inside a Kelmor tunnel) and the two base types every layer and
// protocol client runs on, LeafStream and LeafDatagram.
//
// A dial takes what it needs of the routing context through a ContextDialer:
// the engine's resolver, the outbound socket options and the time limit the
// relay chain puts around the dial. The leaf dial itself has no time limit.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "relay/spec/leaf.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"
#include "relay/sys/tcp_stream.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>

namespace zorvik {

namespace quic {
class DatagramPath;
}  // namespace quic

class LeafStream;
class LeafDatagram;

// A datagram path inside a Kelmor tunnel: one socket of the tunnel's stack
// with a fixed IPv4 peer. recv answers only datagrams from that peer.
class KelmorDatagramSocket {
 public:
  virtual ~KelmorDatagramSocket() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
};

// What the leaf dial needs of the Kelmor tunnel client: a stream or a
// datagram socket to a target inside the tunnel of a leaf.
class KelmorConnector {
 public:
  virtual ~KelmorConnector() = default;
  virtual boost::asio::awaitable<Result<LeafStream>> dial_to(const KelmorLeaf& leaf,
                                                             const Address& target) = 0;
  virtual boost::asio::awaitable<Result<LeafDatagram>> connect_udp(const KelmorLeaf& leaf,
                                                                   const Address& target) = 0;
  // A datagram socket in the leaf's tunnel with `target` as its peer, as the
  // path of a QUIC connection (HTTP/3 inside the tunnel).
  virtual boost::asio::awaitable<Result<std::shared_ptr<quic::DatagramPath>>> connect_quic(
      const KelmorLeaf& leaf, const Address& target) = 0;
};

// The failure of a Kelmor leaf while no tunnel client is installed.
Error kelmor_unavailable();

// The dialer handed to a relay chain for one connection attempt. The
// resolver (and the Kelmor connector, when set) must outlive every dial made
// with it.
struct ContextDialer {
  static constexpr std::chrono::seconds kDefaultConnectTimeout{5};

  ContextDialer(sys::RemoteResolver& resolver, sys::DialOptions options,
                std::chrono::nanoseconds connect_timeout = kDefaultConnectTimeout)
      : resolver(&resolver), options(std::move(options)), connect_timeout(connect_timeout) {}

  sys::RemoteResolver* resolver;
  sys::DialOptions options;
  // Limit on dialling the leaf: resolution and connect, or the tunnel's
  // resolution, login and stream open.
  std::chrono::nanoseconds connect_timeout;
  // The Kelmor tunnel client; without one a Kelmor leaf fails with
  // kelmor_unavailable().
  KelmorConnector* kelmor = nullptr;
};

// The lowest byte stream of a chain: a TCP connection, or a tunnel stream
// whose tunnel-side address was fixed when it was opened.
class LeafStream {
 public:
  static LeafStream tcp(sys::TcpStream stream) { return LeafStream(std::move(stream)); }
  static LeafStream kelmor(AnyStream stream, SocketAddr local) {
    return LeafStream(Tunnel{std::move(stream), local});
  }

  LeafStream(LeafStream&&) noexcept = default;
  LeafStream& operator=(LeafStream&&) noexcept = default;

  bool is_tcp() const noexcept { return v_.index() == 0; }

  // TCP: the socket's local address as the system reports it. Kelmor: the
  // stream's IPv4 address and port inside the tunnel.
  Result<SocketAddr> local_addr() const;
  // TCP: TCP_NODELAY read back. Kelmor: always true.
  Result<bool> nodelay() const;

  // The stream itself, for the layers above.
  AnyStream into_stream() &&;

 private:
  struct Tunnel {
    AnyStream stream;
    SocketAddr local;
  };
  explicit LeafStream(sys::TcpStream s) : v_(std::move(s)) {}
  explicit LeafStream(Tunnel t) : v_(std::move(t)) {}

  std::variant<sys::TcpStream, Tunnel> v_;
};

// The lowest datagram path: a UDP socket connected to its target, or a
// Kelmor tunnel socket with a fixed peer.
class LeafDatagram {
 public:
  static LeafDatagram udp(sys::UdpSocket socket) { return LeafDatagram(std::move(socket)); }
  static LeafDatagram kelmor(std::unique_ptr<KelmorDatagramSocket> socket) {
    return LeafDatagram(std::move(socket));
  }

  LeafDatagram(LeafDatagram&&) noexcept = default;
  LeafDatagram& operator=(LeafDatagram&&) noexcept = default;

  bool is_udp() const noexcept { return v_.index() == 0; }
  sys::UdpSocket* udp_socket() noexcept { return std::get_if<sys::UdpSocket>(&v_); }

  // One datagram; returns the bytes sent.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data);
  // One datagram into buffer; returns its length.
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer);

 private:
  explicit LeafDatagram(sys::UdpSocket s) : v_(std::move(s)) {}
  explicit LeafDatagram(std::unique_ptr<KelmorDatagramSocket> s) : v_(std::move(s)) {}

  std::variant<sys::UdpSocket, std::unique_ptr<KelmorDatagramSocket>> v_;
};

namespace leaf {

// Dials a leaf once. TCP: the address resolved through the dialer's resolver
// (an IP as written; a name to its first IPv4 address, else its first IPv6
// one), that one address connected with the dialer's socket options. Kelmor:
// a stream to the leaf's addr inside its tunnel. Errors come back unchanged;
// the dialer's time limit is not applied here (RelayConnect::connect does).
boost::asio::awaitable<Result<LeafStream>> dial_context(LeafRef leaf, const ContextDialer& dialer);

}  // namespace leaf
}  // namespace zorvik
