// Streams and datagram sockets inside a Kelmor tunnel, and the leaf dial that
// opens them: a TCP connection of the tunnel's user-space stack as an
// AnyStream (KelmorStream), a UDP socket of that stack (KelmorDatagram), and
// the connector the relay chain's leaf dial calls (TunnelConnector).
//
// Every operation works under the tunnel's stack mutex for a moment and never
// holds it across a wait; the stack wakes a waiting operation through a waker
// that hands it back to the operation's own executor.
#pragma once

#include "common/io/any_stream.hpp"
#include "relay/kelmor/registry.hpp"
#include "relay/kelmor/tunnel.hpp"
#include "relay/leaf/leaf.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvik::kelmor {

namespace stream_limits {
inline constexpr auto kConnect = std::chrono::seconds(10);
inline constexpr std::size_t kMaxDatagram = 16356;
inline constexpr std::size_t kWritableRoom = 3000;
}  // namespace stream_limits

// A target as one IPv4 address: an IPv4 literal as it is, a name through the
// dial's resolver (or the system's) to its first IPv4 address.
boost::asio::awaitable<Result<Endpoint4>> resolve_v4(const Dial& dial, const Address& target);

// A connected TCP stream in the tunnel; the tunnel reference is taken over.
struct KelmorStreamConnect {
  AnyStream stream;
  SocketAddr local;
};
boost::asio::awaitable<Result<KelmorStreamConnect>> connect_stream(
    std::shared_ptr<KelmorTunnel> tunnel, Endpoint4 target);

// A UDP socket in the tunnel with a fixed peer.
class KelmorDatagram final : public KelmorDatagramSocket {
 public:
  // Binds a random port in 49152..65535; the tunnel reference is taken over.
  static Result<std::unique_ptr<KelmorDatagram>> bind(std::shared_ptr<KelmorTunnel> tunnel,
                                                      Endpoint4 peer);
  ~KelmorDatagram() override;

  // One datagram to `to` without waiting: the payload length, or would_block
  // when the send buffer is full (after registering `waker`, when given).
  Result<std::size_t> send_locked(std::span<const std::uint8_t> data, Endpoint4 to,
                                  Waker waker = nullptr);
  // The next datagram, when one is queued; nothing after registering `waker`.
  std::optional<Result<std::pair<std::size_t, Endpoint4>>> poll_recv_from(
      std::span<std::uint8_t> out, Waker waker);
  // Ready when the send buffer can take another datagram (3000 bytes of room).
  std::optional<Result<void>> poll_writable(Waker waker);

  // To the fixed peer; waits while the send buffer is full.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  // From the fixed peer; datagrams from anyone else are dropped.
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override;

  std::uint16_t local_port() const noexcept { return port_; }
  Endpoint4 peer() const noexcept { return peer_; }
  const std::shared_ptr<KelmorTunnel>& tunnel() const noexcept { return tunnel_; }

  KelmorDatagram(std::shared_ptr<KelmorTunnel> t, SocketHandle h, std::uint16_t port, Endpoint4 peer)
      : tunnel_(std::move(t)), handle_(h), port_(port), peer_(peer) {}

 private:
  std::shared_ptr<KelmorTunnel> tunnel_;
  SocketHandle handle_;
  std::uint16_t port_;
  Endpoint4 peer_;
};

// The Kelmor side of the relay chain's leaf dial.
class TunnelConnector final : public KelmorConnector {
 public:
  explicit TunnelConnector(Dial dial) : dial_(std::move(dial)) {}
  boost::asio::awaitable<Result<LeafStream>> dial_to(const KelmorLeaf& leaf,
                                                     const Address& target) override;
  boost::asio::awaitable<Result<LeafDatagram>> connect_udp(const KelmorLeaf& leaf,
                                                           const Address& target) override;
  // Defined with the QUIC socket (quic_socket.cpp).
  boost::asio::awaitable<Result<std::shared_ptr<quic::DatagramPath>>> connect_quic(
      const KelmorLeaf& leaf, const Address& target) override;

 private:
  // A datagram socket in the leaf's tunnel with `target` as its peer; a tunnel
  // found dead at the bind is replaced once.
  boost::asio::awaitable<Result<std::unique_ptr<KelmorDatagram>>> bind_datagram(
      const KelmorLeaf& leaf, const Address& target);

  Dial dial_;
};

}  // namespace zorvik::kelmor
