// The engine's UDP socket: one non-blocking UDP socket registered with Asio's
// reactor. Every socket made here starts with don't-fragment set (unless the
// system refused it); the outbound datagram path clears it again with
// allow_ip_fragmentation when its settings ask for that. It also serves the
// resolver as its datagram socket (send_to / recv_from).
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"
#include "relay/sys/socket_options.hpp"
#include "relay/sys/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace zorvik::sys {

class UdpSocket {
 public:
  using socket_type = boost::asio::ip::udp::socket;
  using endpoint_type = boost::asio::ip::udp::endpoint;

  // Takes an open socket.
  explicit UdpSocket(socket_type socket) noexcept : socket_(std::move(socket)) {}

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // A socket bound to a local listening address. No ListenOptions field
  // applies to UDP; the record is taken for symmetry with the TCP listener.
  static boost::asio::awaitable<Result<UdpSocket>> listen_with_opts(endpoint_type local,
                                                                    ListenOptions options);

  // Resolves the target to one socket address (the resolver's error is
  // returned unchanged), makes an outbound socket of that address's family
  // and connects it there. The resolver must outlive the call.
  static boost::asio::awaitable<Result<UdpSocket>> connect_remote_with_opts(
      RemoteResolver& resolver, Address target, DialOptions options);

  // Takes the socket out of the reactor and hands over its descriptor, still
  // non-blocking, e.g. to a QUIC endpoint that drives its own I/O. On failure
  // the socket is closed.
  Result<UniqueFd> into_std() &&;

  // One datagram to target; waits while the socket is not writable.
  boost::asio::awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                      endpoint_type target);
  // One datagram into buffer, with its source address.
  boost::asio::awaitable<Result<std::pair<std::size_t, endpoint_type>>> recv_from(
      std::span<std::uint8_t> buffer);

  Result<endpoint_type> local_addr() const;

  socket_type& socket() noexcept { return socket_; }
  const socket_type& socket() const noexcept { return socket_; }

 private:
  socket_type socket_;
};

// An outbound socket for targets of a family: bound to bind_address (port 0)
// when it is set and of that family, else to the family's unspecified
// address, then as bind_outbound_udp_socket.
boost::asio::awaitable<Result<UdpSocket>> create_outbound_udp_socket(IpFamily family,
                                                                     DialOptions options);

// An outbound socket bound to local: bind, registration, don't-fragment
// (failure ignored), then the interface binding when bind_interface is set
// (its failure closes the socket and is returned).
boost::asio::awaitable<Result<UdpSocket>> bind_outbound_udp_socket(
    boost::asio::ip::udp::endpoint local, DialOptions options);

}  // namespace zorvik::sys
