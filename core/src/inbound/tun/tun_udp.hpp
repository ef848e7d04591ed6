// UDP back into the tun device: the reply writers of the tun's UDP associations and the relay
// of DNS queries sent to the tun DNS address.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/lwip/lwip_core.hpp"
#include "proxy/udp_association.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zorvik::tun {

// The source a datagram to `destination` is sent from: `source` itself in the same family, an
// IPv4 source as IPv4-mapped IPv6 towards an IPv6 destination, an IPv4-mapped IPv6 source as
// IPv4 towards an IPv4 destination. Any other IPv6 source towards an IPv4 destination fails
// with "source and destination type unmatch" (invalid data).
Result<SocketAddr> match_family(const SocketAddr& source, const SocketAddr& destination);

// Sends datagrams into the tun's lwIP interface; shared by every association and DNS relay.
// Once the tun has ended, sends fail with "tun closed".
class UdpSender {
 public:
  explicit UdpSender(std::shared_ptr<lwip::Interface> iface) : iface_(std::move(iface)) {}
  Result<void> send(std::span<const std::uint8_t> payload, const SocketAddr& from,
                    const SocketAddr& to);
  void close();

 private:
  std::shared_ptr<lwip::Interface> iface_;  // guarded by the lwIP lock
};

// The reply path of an association for real destinations: each reply comes from the address
// it came from.
class UdpTunInboundWriter final : public UdpInboundWrite {
 public:
  explicit UdpTunInboundWriter(std::shared_ptr<UdpSender> sender) : sender_(std::move(sender)) {}
  // Fails with "tun destination must not be an domain name address" (invalid input) for a
  // name, or with the family mismatch.
  boost::asio::awaitable<Result<void>> send_to(SocketAddr peer, Address remote,
                                               std::span<const std::uint8_t> payload) override;

 private:
  std::shared_ptr<UdpSender> sender_;
};

// The reply path of an association for one fake destination: every reply comes from that fake
// address, whatever the server's real address, so connected sockets accept it. Replies report
// `report` on the keep-alive channel at most once a second.
class FakeSourceWriter final : public UdpInboundWrite {
 public:
  using Report = std::function<void()>;
  FakeSourceWriter(std::shared_ptr<UdpSender> sender, SocketAddr fake, Report report)
      : sender_(std::move(sender)), fake_(fake), report_(std::move(report)) {}
  boost::asio::awaitable<Result<void>> send_to(SocketAddr peer, Address remote,
                                               std::span<const std::uint8_t> payload) override;

 private:
  std::shared_ptr<UdpSender> sender_;
  SocketAddr fake_;
  Report report_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_report_{};
};

// The SERVFAIL answer to `query`: its id, opcode, RD and first question, RA set. Fails with
// "bad dns query: {}" when the query does not read, "encode dns response: {}" when the answer
// cannot be written.
Result<std::vector<std::uint8_t>> servfail_for(std::span<const std::uint8_t> query);

struct DnsRelay {
  SocketAddr local_dns;  // the engine's DNS server
  SocketAddr app;        // who asked
  SocketAddr tun_dns;    // where it asked
  std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
};

// Relays one query to the local DNS server over a fresh UDP socket and the server's reply,
// unchanged, back to the application from the tun DNS address; on any failure or after the
// limit, answers SERVFAIL itself (nothing when the query does not read). Returns what
// happened: success when the server's reply was delivered.
boost::asio::awaitable<Result<void>> resolve_one(DnsRelay relay, std::shared_ptr<UdpSender> sender,
                                                 std::vector<std::uint8_t> query);

}  // namespace zorvik::tun
