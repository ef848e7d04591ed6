// The SOCKS5 UDP relay (RFC 1928 section 7): the UDP half of the SOCKS
// inbound, on the same address and port as its TCP listener. Each client
// datagram carries a small header naming its target; the relay strips it and
// hands the payload to the client's UDP association, and every reply goes
// back to the client wrapped in the same header, from the listening socket.
//
// Datagram: RSV (2 bytes, not examined) | FRAG (1, must be 0) | address in
// SOCKS5 form (ATYP 1, 3 or 4) | payload (possibly empty).
//
// Datagrams are not tied to a TCP UDP ASSOCIATE request: any source that
// sends a well-formed datagram gets an association, which ends only by idle
// expiry or eviction from the table.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "inbound/socks/socks_server.hpp"
#include "outbound/manager.hpp"
#include "proxy/udp_association.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zorvik::socks {

inline constexpr std::size_t kUdpRelayCapacity = 512;
inline constexpr std::chrono::seconds kUdpRelayTtl{300};

// One client datagram: its target and its payload (a view into the datagram).
struct UdpRequest {
  Address target;
  std::span<const std::uint8_t> payload;
};

// Reads the header of a client datagram. Failures: "address typr not
// support", "address read error", an unexpected end of file for a datagram
// shorter than its header, and "udp fragment {} not supported" for a FRAG
// byte other than 0 (fragments are not reassembled).
Result<UdpRequest> parse_udp_request(std::span<const std::uint8_t> datagram);

// The datagram that carries a reply from `source` to the client, sized
// exactly. An IPv4-mapped IPv6 source is written as its IPv4 address.
// Fails only for a host name longer than 255 bytes (invalid input).
Result<std::vector<std::uint8_t>> build_udp_reply(const Address& source,
                                                  std::span<const std::uint8_t> payload);

// The relay's reply writer: sends from the listening socket.
class Socks5UdpInboundWriter final : public UdpInboundWrite {
 public:
  explicit Socks5UdpInboundWriter(std::shared_ptr<sys::UdpSocket> socket)
      : socket_(std::move(socket)) {}

  // A reply the socket cannot take at once (its send buffer full) is dropped,
  // as the network itself may drop it.
  boost::asio::awaitable<Result<void>> send_to(SocketAddr peer, Address remote,
                                               std::span<const std::uint8_t> payload) override;

 private:
  std::shared_ptr<sys::UdpSocket> socket_;
};

class Socks5UdpServer {
 public:
  // `socket` is bound to the SOCKS inbound's address. No capacity means no
  // bound on the number of clients; no time-to-live means 300 s.
  Socks5UdpServer(sys::UdpSocket socket, std::shared_ptr<const Context> context,
                  std::shared_ptr<OutboundManager> outbounds,
                  std::optional<std::size_t> capacity = kUdpRelayCapacity,
                  std::optional<std::chrono::steady_clock::duration> ttl = kUdpRelayTtl);

  // Serves until cancelled (it has no normal end); a receive error is
  // retried after 1 s. Ending it stops every association.
  boost::asio::awaitable<Result<void>> run();

  Result<SocketAddr> local_addr() const;

 private:
  boost::asio::awaitable<void> serve();

  std::shared_ptr<sys::UdpSocket> socket_;
  std::shared_ptr<const Context> context_;
  std::shared_ptr<OutboundManager> outbounds_;
  std::optional<std::size_t> capacity_;
  std::chrono::steady_clock::duration ttl_;
};

// The UDP slot of the SOCKS inbound, running `server`.
Socks::UdpRelay udp_relay_of(std::shared_ptr<Socks5UdpServer> server);

}  // namespace zorvik::socks
