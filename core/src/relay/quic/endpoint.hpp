// The QUIC client endpoint: the datagram path a QUIC connection runs on, the
// endpoint settings made for it and the transport settings of every
// connection the engine opens (HTTP/3 of XHTTP, SOCKS5 UDP over QUIC).
//
// A path is anything that carries whole datagrams to one peer and back: an
// ordinary UDP socket of the host (UdpPath), or a UDP socket inside a
// user-space tunnel, which implements the same small interface. The
// connection owns its path and reads and writes it from its own strand only.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"
#include "relay/sys/unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zorvik::quic {

// Whole datagrams to and from one peer.
class DatagramPath {
 public:
  using executor_type = boost::asio::any_io_executor;
  virtual ~DatagramPath() = default;

  // The loop the path's I/O completes on.
  virtual executor_type get_executor() = 0;
  // Sends one datagram to the peer.
  virtual boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> datagram) = 0;
  // Sends the datagrams laid end to end in `batch`, `sizes` long each, in
  // order. A datagram that fails does not stop the others (QUIC recovers
  // what is lost); the result is the last failure. This one sends them one
  // by one; a path that can hand the system several at once does so.
  virtual boost::asio::awaitable<Result<void>> send_batch(std::span<const std::uint8_t> batch,
                                                          std::span<const std::size_t> sizes);
  // Receives one datagram from the peer into `buffer` and gives its size.
  virtual boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) = 0;
  // A datagram that has already arrived, without waiting: its size, or
  // nothing when none is there (then receive() waits for the next). Lets
  // the connection take a burst of packets before it answers them.
  virtual std::optional<Result<std::size_t>> try_receive(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return std::nullopt;
  }
  virtual SocketAddr local_address() const = 0;
  virtual SocketAddr peer_address() const = 0;
  // The largest datagram the path carries.
  virtual std::size_t max_payload() const = 0;
  // Ends pending and later sends and receives. Idempotent.
  virtual void close() = 0;
};

// A connected UDP socket of the host.
class UdpPath final : public DatagramPath {
 public:
  // Takes the socket; it must be connected to `peer`.
  UdpPath(boost::asio::ip::udp::socket socket, SocketAddr peer);

  executor_type get_executor() override { return socket_.get_executor(); }
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> datagram) override;
  // Runs of equal-sized datagrams (the last of a run may be shorter) go out
  // in one system call with segmentation offload (UDP_SEGMENT), at most 64
  // datagrams and 65000 bytes a call; a system that refuses it gets them
  // one by one from then on.
  boost::asio::awaitable<Result<void>> send_batch(std::span<const std::uint8_t> batch,
                                                  std::span<const std::size_t> sizes) override;
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override;
  std::optional<Result<std::size_t>> try_receive(std::span<std::uint8_t> buffer) override;
  SocketAddr local_address() const override { return local_; }
  SocketAddr peer_address() const override { return peer_; }
  std::size_t max_payload() const override { return peer_.is_ipv4() ? 65507 : 65527; }
  void close() override;

  // Whether sends still use segmentation offload.
  bool segmentation_offload() const noexcept { return gso_; }
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentBytes = 65000;

 private:
  // One call carrying `count` datagrams of `segment` bytes (the last may be
  // shorter); nothing when the system refuses segmentation offload.
  boost::asio::awaitable<std::optional<Result<void>>> send_segments(
      std::span<const std::uint8_t> bytes, std::size_t segment);

  boost::asio::ip::udp::socket socket_;
  bool gso_ = true;
  SocketAddr local_;
  SocketAddr peer_;
};

// QUIC versions offered, most preferred first: version 1, then drafts 29 to 34.
inline constexpr std::array<std::uint32_t, 7> kSupportedVersions = {
    0x00000001u, 0xff00001du, 0xff00001eu, 0xff00001fu, 0xff000020u, 0xff000021u, 0xff000022u};

// Bytes of IP and UDP header in front of a QUIC packet.
inline constexpr std::uint16_t kIpv4UdpOverhead = 28;
inline constexpr std::uint16_t kIpv6UdpOverhead = 48;
// The smallest datagram QUIC must be able to send.
inline constexpr std::uint16_t kMinQuicPacket = 1200;

// The settings of one endpoint.
struct EndpointConfig {
  // Stateless-reset key (an HMAC-SHA-256 key), drawn afresh per endpoint.
  std::array<std::uint8_t, 64> reset_key{};
  std::vector<std::uint32_t> versions;
  std::chrono::milliseconds min_reset_interval{20};
  bool grease_quic_bit = true;
  // The largest UDP payload sent, also announced as max_udp_payload_size.
  std::uint16_t max_udp_payload_size = 1472;
  // Present only when an MTU was configured: the MTU less the IP and UDP headers.
  std::optional<std::uint16_t> max_udp_payload;
};

// The endpoint settings toward `server` for an optional link MTU. An MTU that
// leaves less than a 1200-byte QUIC packet fails with "quic mtu {} leaves no
// room for a 1200-byte QUIC packet to {}" (kind invalid_input).
Result<EndpointConfig> endpoint_config(const SocketAddr& server, std::optional<std::uint16_t> mtu);

// The transport settings of one connection.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds keep_alive{15000};
  std::uint64_t stream_receive_window = 2 * 1024 * 1024;
  std::uint64_t receive_window = 4 * 1024 * 1024;
  // Upper bound of path-MTU discovery.
  std::uint16_t mtu_discovery_upper_bound = 1452;
  std::chrono::seconds mtu_discovery_interval{600};
  std::chrono::seconds mtu_black_hole_cooldown{60};
  std::uint16_t mtu_minimum_change = 20;
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t send_window = 10000000;
  std::size_t crypto_buffer = 16384;
  std::size_t datagram_receive_buffer = 1250000;
  std::size_t datagram_send_buffer = 1048576;
  std::chrono::milliseconds initial_rtt{333};
  std::uint32_t packet_threshold = 3;
  std::uint32_t time_threshold_num = 9;  // 9/8 of the round-trip time
  std::uint32_t time_threshold_den = 8;
  std::uint32_t persistent_congestion_threshold = 3;
  bool cubic = true;
  std::uint64_t initial_congestion_window = 12000;
  bool ack_frequency = false;
  bool fair_sending = true;
  bool spin_bit = true;
  bool segmentation_offload = true;
};

// Shared read-only by the client settings and the connection.
std::shared_ptr<const TransportConfig> client_transport_config(
    std::optional<std::uint16_t> max_udp_payload);

// The endpoint a connection is made on: its path and settings. Shared by the
// caller and the connection; the path is released with the last holder.
class Endpoint {
 public:
  Endpoint(std::shared_ptr<DatagramPath> path, EndpointConfig config)
      : path_(std::move(path)), config_(std::move(config)) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::shared_ptr<DatagramPath>& path() const noexcept { return path_; }
  const EndpointConfig& config() const noexcept { return config_; }
  Result<SocketAddr> local_address() const;

 private:
  std::shared_ptr<DatagramPath> path_;
  EndpointConfig config_;
};

// A client endpoint ready for one connection.
struct QuicClientEndpoint {
  SocketAddr server;
  std::shared_ptr<Endpoint> endpoint;
  std::optional<std::uint16_t> max_udp_payload;
};

// Asks for socket buffers of 8 MiB, then 4 MiB, then 2 MiB (receive and send
// each); refusals are not errors. Gives the sizes the system reports.
struct SocketBufferSizes {
  int receive = 0;
  int send = 0;
};
SocketBufferSizes grow_socket_buffers(int fd) noexcept;

// An endpoint over an open UDP socket (ownership taken; closed on every
// failure), connected to `server` here. The socket is registered with `ex`.
Result<QuicClientEndpoint> os_socket_endpoint(const boost::asio::any_io_executor& ex,
                                              sys::UniqueFd fd, const SocketAddr& server,
                                              std::optional<std::uint16_t> mtu);

// An endpoint over a datagram path of the engine's own (e.g. a UDP socket
// inside a tunnel); the server is the path's peer.
Result<QuicClientEndpoint> path_endpoint(std::shared_ptr<DatagramPath> path,
                                         std::optional<std::uint16_t> mtu);

// A `udp` leaf: resolves `target`, creates an outbound UDP socket for its
// family with `options` (bind address, interface, don't-fragment) and builds
// the endpoint on it. Resolution and socket errors come back unchanged.
boost::asio::awaitable<Result<QuicClientEndpoint>> client_endpoint(
    sys::RemoteResolver& resolver, const Address& target, sys::DialOptions options,
    std::optional<std::uint16_t> mtu);

}  // namespace zorvik::quic
