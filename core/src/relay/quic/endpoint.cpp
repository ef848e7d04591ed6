/*
 * Carries QUIC datagrams over a connected, non-blocking UDP socket and builds the endpoint a
 * client connection is made on. client_endpoint resolves the target, opens a socket of its family
 * and hands the bare descriptor to os_socket_endpoint; that function and path_endpoint both take
 * their settings from endpoint_config and wrap the path in an Endpoint. Sends and receives follow
 * one pattern: try the socket, wait for readiness when it would block, try again. Batches use
 * segmentation offload while gso_ is true, and the first refusal clears it for the life of the
 * path.
 */
#include "relay/quic/endpoint.hpp"

#include "common/crypto/random.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <string>

namespace zorvik::quic {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
// Completion errors come back as values in a tuple instead of being thrown, so each wait can turn
// its error into a Result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

UdpPath::UdpPath(asio::ip::udp::socket socket, SocketAddr peer)
    : socket_(std::move(socket)), peer_(peer) {
  // The address is read once and kept, so local_address() needs no system call. If the lookup
  // fails, local_ keeps its default value and construction still succeeds.
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = SocketAddr(local);
}

// Both directions try the socket at once and wait for readiness only when it
// has nothing to give or no room: a busy connection moves many datagrams per
// wake-up without a completion handler for each.
awaitable<Result<void>> UdpPath::send(std::span<const std::uint8_t> datagram) {
  for (;;) {
    boost::system::error_code ec;
    socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
    if (!ec) co_return Result<void>();
    // would_block reaches this code only because the socket was put in non-blocking mode
    // beforehand; in blocking mode asio would wait inside send() and hold up the whole loop.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, kAwait);
      if (wec) co_return Error::from_code(wec);
      continue;
    }
    // An ICMP error from an earlier datagram belongs to that one.
    if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
        ec == asio::error::network_unreachable) {
      continue;
    }
    co_return Error::from_code(ec);
  }
}

// Walks the batch by running offset: sizes {1200, 1200, 700} are sent from offsets 0, 1200 and
// 2400. The sizes must not add up to more than the batch holds, as subspan does not check. An
// empty list gives success.
awaitable<Result<void>> DatagramPath::send_batch(std::span<const std::uint8_t> batch,
                                                 std::span<const std::size_t> sizes) {
  Result<void> last;
  std::size_t off = 0;
  for (const std::size_t n : sizes) {
    if (auto r = co_await send(batch.subspan(off, n)); !r) last = r;
    off += n;
  }
  co_return last;
}

awaitable<Result<void>> UdpPath::send_batch(std::span<const std::uint8_t> batch,
                                            std::span<const std::size_t> sizes) {
  Result<void> last;
  std::size_t i = 0;
  std::size_t off = 0;
  while (i < sizes.size()) {
    // A run: datagrams of the first one's size, ended early by a shorter one.
    const std::size_t segment = sizes[i];
    std::size_t count = 1;
    std::size_t bytes = segment;
    // Sizes {1200, 1200, 500, 1200, 1200} give a run of three (2900 bytes), then a run of two
    // (2400 bytes). Fifty datagrams of 1452 bytes split at 44 (63888 bytes), because a 45th would
    // pass 65000. Once gso_ is false the loop never runs and each datagram is its own run.
    while (gso_ && i + count < sizes.size() && count < kMaxSegments &&
           bytes + sizes[i + count] <= kMaxSegmentBytes && sizes[i + count] <= segment) {
      bytes += sizes[i + count];
      ++count;
      // The kernel cuts the buffer every `segment` bytes, so only the tail may be shorter.
      // Anything added after a short datagram would be cut at the wrong place.
      if (sizes[i + count - 1] < segment) break;
    }
    std::optional<Result<void>> sent;
    if (count > 1) sent = co_await send_segments(batch.subspan(off, bytes), segment);
    // The qualified call picks the base version; a plain send_batch would come back into this
    // function. Nothing of the run has gone out when offload is refused, so sending all of it here
    // duplicates nothing.
    if (!sent) {
      // One datagram, or offload refused: one by one.
      sent = co_await DatagramPath::send_batch(batch.subspan(off, bytes), sizes.subspan(i, count));
    }
    if (!*sent) last = *sent;
    off += bytes;
    i += count;
  }
  co_return last;
}

awaitable<std::optional<Result<void>>> UdpPath::send_segments(std::span<const std::uint8_t> bytes,
                                                              std::size_t segment) {
#ifdef UDP_SEGMENT
  for (;;) {
    // iovec has no const form; sendmsg only reads through the pointer.
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    // CMSG_FIRSTHDR treats this buffer as a cmsghdr, hence the alignment. CMSG_SPACE includes the
    // padding after the value, while cmsg_len below takes CMSG_LEN, which leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The cast loses nothing: send_batch comes here only for runs of two or more, and those are
    // held to 65000 bytes in total, so one segment fits in 16 bits.
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      co_return Result<void>();
    }
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [wec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, kAwait);
      if (wec) co_return Result<void>(Error::from_code(wec));
      continue;
    }
    if (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) continue;
    if (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP) {
      // No offload here (a device without checksum offload, an old kernel).
      gso_ = false;
      co_return std::nullopt;
    }
    co_return Result<void>(Error::from_code(boost::system::error_code(e, boost::system::system_category())));
  }
#else
  (void)bytes;
  (void)segment;
  // Without UDP_SEGMENT in the system headers, the first run of two or more ends up here and turns
  // offload off.
  gso_ = false;
  co_return std::nullopt;
#endif
}

awaitable<Result<std::size_t>> UdpPath::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Readiness is only a hint, so after each wait the loop asks the socket again instead of
    // assuming that a datagram is there.
    if (auto got = try_receive(buffer)) co_return std::move(*got);
    auto [wec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, kAwait);
    if (wec) co_return Error::from_code(wec);
  }
}

std::optional<Result<std::size_t>> UdpPath::try_receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket_.receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
    if (!ec) return Result<std::size_t>(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    // An ICMP error from an earlier send (nothing listening yet, a hop that
    // dropped a packet) says nothing about the datagrams to come.
    if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
        ec == asio::error::network_unreachable || ec == asio::error::message_size) {
      continue;
    }
    return Result<std::size_t>(Error::from_code(ec));
  }
}

// Closing cancels a pending async_wait, which then completes with an error that send or receive
// returns. A repeated close has its error dropped.
void UdpPath::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Result<EndpointConfig> endpoint_config(const SocketAddr& server, std::optional<std::uint16_t> mtu) {
  EndpointConfig config;
  crypto::random_bytes(config.reset_key);
  config.versions.assign(kSupportedVersions.begin(), kSupportedVersions.end());
  if (!mtu) {
    config.max_udp_payload_size = 1472;
    return config;
  }
  const unsigned overhead = server.is_ipv4() ? kIpv4UdpOverhead : kIpv6UdpOverhead;
  // The first test must come before the subtraction, which is unsigned: an MTU of 20 less 28 would
  // wrap to a huge number and pass the second. Over IPv4 an MTU of 1228 leaves exactly 1200 and is
  // accepted, 1227 is refused.
  if (*mtu < overhead || *mtu - overhead < kMinQuicPacket) {
    return Error(ErrorKind::invalid_input, "quic mtu " + std::to_string(*mtu) +
                                               " leaves no room for a 1200-byte QUIC packet to " +
                                               server.to_string());
  }
  const auto payload = static_cast<std::uint16_t>(*mtu - overhead);
  config.max_udp_payload_size = payload;
  config.max_udp_payload = payload;
  return config;
}

std::shared_ptr<const TransportConfig> client_transport_config(
    std::optional<std::uint16_t> max_udp_payload) {
  auto config = std::make_shared<TransportConfig>();
  // 65535 less the 8-byte UDP header is 65527, the most a UDP datagram can carry, so a configured
  // 65535 is cut to that.
  config->mtu_discovery_upper_bound =
      max_udp_payload ? std::min<std::uint16_t>(*max_udp_payload, 65527) : 1452;
  return config;
}

Endpoint::~Endpoint() {
  if (path_) path_->close();
}

Result<SocketAddr> Endpoint::local_address() const { return path_->local_address(); }

SocketBufferSizes grow_socket_buffers(int fd) noexcept {
  SocketBufferSizes sizes;
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    // Stops at the first size the system accepts. Acceptance does not mean the full size was
    // granted, so the value is read back below; if that fails, the field stays 0.
    for (const int size : {8 * 1024 * 1024, 4 * 1024 * 1024, 2 * 1024 * 1024}) {
      if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0) break;
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, option, &got, &len) == 0) {
      (option == SO_RCVBUF ? sizes.receive : sizes.send) = got;
    }
  }
  return sizes;
}

Result<QuicClientEndpoint> os_socket_endpoint(const asio::any_io_executor& ex, sys::UniqueFd fd,
                                              const SocketAddr& server,
                                              std::optional<std::uint16_t> mtu) {
  auto config = endpoint_config(server, mtu);
  if (!config) return config.error();  // fd closes here
  grow_socket_buffers(fd.get());
  const auto protocol = server.is_ipv4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  // The descriptor is only lent until assign succeeds. On failure `fd` still owns and closes it;
  // after release() the asio socket does, so every return closes it exactly once.
  socket.assign(protocol, fd.get(), ec);
  if (ec) return Error::from_code(ec);
  fd.release();
  socket.non_blocking(true, ec);
  // Connecting fixes the peer, so the path can send without an address, and gives the socket the
  // local address that the UdpPath constructor reads.
  if (!ec) socket.connect(server.udp_endpoint(), ec);
  if (ec) return Error::from_code(ec);
  auto path = std::make_shared<UdpPath>(std::move(socket), server);
  const auto max_payload = config->max_udp_payload;
  return QuicClientEndpoint{server, std::make_shared<Endpoint>(std::move(path), std::move(*config)),
                            max_payload};
}

Result<QuicClientEndpoint> path_endpoint(std::shared_ptr<DatagramPath> path,
                                         std::optional<std::uint16_t> mtu) {
  const SocketAddr server = path->peer_address();
  auto config = endpoint_config(server, mtu);
  if (!config) {
    // No Endpoint exists yet whose destructor would close the path, so it is closed here.
    path->close();
    return config.error();
  }
  const auto max_payload = config->max_udp_payload;
  return QuicClientEndpoint{server, std::make_shared<Endpoint>(std::move(path), std::move(*config)),
                            max_payload};
}

awaitable<Result<QuicClientEndpoint>> client_endpoint(sys::RemoteResolver& resolver,
                                                      const Address& target,
                                                      sys::DialOptions options,
                                                      std::optional<std::uint16_t> mtu) {
  auto server = co_await resolver.resolve_remote(target);
  if (!server) co_return server.error();
  const auto family = server->is_ipv4() ? sys::IpFamily::v4 : sys::IpFamily::v6;
  auto socket = co_await sys::create_outbound_udp_socket(family, std::move(options));
  if (!socket) co_return socket.error();
  // Taken before into_std() consumes the socket, so that os_socket_endpoint registers the
  // descriptor with the same executor again.
  auto ex = socket->socket().get_executor();
  auto fd = std::move(*socket).into_std();
  if (!fd) co_return fd.error();
  co_return os_socket_endpoint(ex, std::move(*fd), *server, mtu);
}

}  // namespace zorvik::quic
