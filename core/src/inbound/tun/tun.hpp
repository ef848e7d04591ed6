// The tun inbound: the IP packets of a tun device become the engine's connections.
//
// Packets from the device enter the process-wide lwIP stack through a terminating interface
// (lwip_core.hpp), which answers every destination from that destination. Each accepted TCP
// connection is routed by its own task (`handle_redir_client`: a fake address is mapped back
// to its name, then AutoProxyStream::connect and the two-way tunnel copy). Each UDP datagram
// goes to a UDP association: one per application socket for real destinations, one per
// (application socket, fake destination) for fake ones, whose replies always come from that
// fake address. Datagrams to the tun DNS address are relayed to the local DNS server instead.
//
// The loop runs on one strand as a few long-lived coroutines (the device reader, which also
// dispatches the datagrams lwIP delivers, the device writer, accepted connections, keep-alive
// reports, the sweep). It ends when the device ends or fails for good (that error is its
// result) or when cancelled; then every association and DNS relay stops and the lwIP
// interface goes with its connections.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "inbound/tun/tun_device.hpp"
#include "outbound/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorvik::tun {

inline constexpr std::size_t kMaxAssociations = 4096;
inline constexpr std::size_t kMaxDnsRelays = 128;
inline constexpr std::chrono::seconds kAssociationTtl{300};

struct TunSettings {
  SocketAddr dns_address = SocketAddr::v4({10, 10, 0, 2}, 53);
  SocketAddr local_dns = SocketAddr::v4({127, 0, 0, 1}, 1053);
  std::size_t max_associations = kMaxAssociations;
  std::size_t max_dns_relays = kMaxDnsRelays;
  std::chrono::steady_clock::duration association_ttl = kAssociationTtl;
  std::chrono::steady_clock::duration dns_limit = std::chrono::seconds(10);
  // The fake-address table; the routing context's when empty.
  std::shared_ptr<FakeDns> fake_dns;
  // The association table's clock; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // What an accepted connection does; routing through the engine when empty.
  std::function<void(AnyStream stream, SocketAddr source, SocketAddr destination)> on_tcp;
  // What a routed datagram does instead of an association (tests); when set, associations
  // are still entered in the table, with this as their only effect.
  std::function<void(const SocketAddr& source, const Address& target,
                     std::span<const std::uint8_t> payload)>
      on_udp;
};

// What the tun has done so far, one counter per place where a packet can go missing (device
// read, lwIP input, the datagram queue, an association's queue, lwIP's output queue, device
// write), so that a loss can be traced to its queue.
struct TunCounters {
  std::atomic<std::uint64_t> packets_in{0};       // read from the device
  std::atomic<std::uint64_t> input_dropped{0};    // refused by lwIP's input (not TCP or UDP, no room)
  std::atomic<std::uint64_t> datagrams{0};        // delivered by lwIP
  std::atomic<std::uint64_t> datagrams_dropped{0};  // the datagram queue full
  std::atomic<std::uint64_t> associations_created{0};
  std::atomic<std::uint64_t> associations_evicted{0};  // made room for a new one
  std::atomic<std::uint64_t> associations_expired{0};
  std::atomic<std::uint64_t> dns_relayed{0};
  std::atomic<std::uint64_t> dns_dropped{0};  // relays in flight at the cap
  std::atomic<std::uint64_t> udp_dropped{0};  // a full association queue
  std::atomic<std::uint64_t> packets_out{0};          // written to the device
  std::atomic<std::uint64_t> packets_out_dropped{0};  // lwIP's output queue full
  std::atomic<std::uint64_t> write_failed{0};         // the device refused a write
  std::atomic<std::uint64_t> tcp_accepted{0};
  std::atomic<std::uint64_t> tcp_dropped{0};  // the accept queue full
  std::atomic<std::size_t> associations{0};  // live now
  std::atomic<std::size_t> dns_in_flight{0};
};

// The counters of the tun serving now (the last one started while it runs), for diagnostics;
// empty when none runs.
std::shared_ptr<const TunCounters> running_counters();
// The counters as "name:value" pairs joined by commas.
std::string format_counters(const TunCounters& c);

// The target of a destination: the name behind a fake address (trailing dots removed) with
// the destination's port, else the destination itself.
Address target_of(const SocketAddr& destination, FakeDns* fake_dns);
// An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
SocketAddr unmap(const SocketAddr& address);

// One routed TCP connection from the tun.
boost::asio::awaitable<void> handle_redir_client(std::shared_ptr<const Context> context,
                                                 std::shared_ptr<OutboundManager> outbounds,
                                                 AnyStream stream, SocketAddr source,
                                                 SocketAddr destination);

class Tun {
 public:
  Tun(TunDevice device, std::shared_ptr<const Context> context,
      std::shared_ptr<OutboundManager> outbounds, TunSettings settings = {});
  Tun(Tun&&) noexcept;
  ~Tun();

  // Serves until the device ends (unexpected end of file) or fails (its error), or until
  // cancelled (success). Call once.
  boost::asio::awaitable<Result<void>> run();

  const TunCounters& counters() const noexcept { return *counters_; }
  std::shared_ptr<TunCounters> shared_counters() const noexcept { return counters_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<TunCounters> counters_;
};

}  // namespace zorvik::tun
