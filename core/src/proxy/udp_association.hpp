// UDP associations: one per local UDP client (keyed by its source socket
// address), carrying its datagrams to any number of targets and bringing the
// replies back through the inbound's writer.
//
// Every datagram gets the same routing decision as a TCP connection: direct
// (plain UDP sockets, one per address family, made on first need), reject
// (dropped without a reply) or proxy (the current outbound's datagram path,
// opened on first need and counted in the engine's traffic counters).
//
// Each association runs on a strand of its own as a few long-lived
// coroutines, one per event source: the packet queue, each direct socket, the
// proxied socket and the keep-alive tick. The inbound never waits on an
// association: it queues without waiting on a bounded channel and drops what
// does not fit. Replies set a keep-alive flag that the tick reports (without
// waiting) on the inbound's bounded keep-alive channel, so a client that only
// receives stays in the inbound's table.
#pragma once

#include "app/context.hpp"
#include "app/traffic_counters.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/expiring_cache.hpp"
#include "outbound/dispatch/dispatch.hpp"
#include "outbound/manager.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zorvik {

// The reply writer of a UDP inbound. send_to is called from association
// strands, several at once, so implementations must be safe for that.
class UdpInboundWrite {
 public:
  virtual ~UdpInboundWrite() = default;
  // Sends `payload` to the local client `peer`, presented as coming from
  // `remote`.
  virtual boost::asio::awaitable<Result<void>> send_to(SocketAddr peer, Address remote,
                                                       std::span<const std::uint8_t> payload) = 0;
};

// One datagram queued for an association; the payload buffer has the
// datagram's own size.
struct UdpPacket {
  Address target;
  std::vector<std::uint8_t> payload;
};

using UdpPacketChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, UdpPacket)>;
using UdpKeepAliveChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SocketAddr)>;

// An association's queue is bounded by what it holds: each datagram counts its payload and
// kUdpQueueEntryCost bytes, up to kUdpQueueBytes in all (so at most kUdpPacketQueue datagrams,
// the capacity of its channel). A bound in bytes lets a queue of small datagrams ride out a
// worker that is descheduled for tens of milliseconds (about 4,600 datagrams of 100 bytes, 790
// of 1,200) while large ones cannot hold more memory than 1 MiB.
inline constexpr std::size_t kUdpQueueEntryCost = 128;
inline constexpr std::size_t kUdpQueueBytes = std::size_t{1} << 20;
inline constexpr std::size_t kUdpPacketQueue = kUdpQueueBytes / kUdpQueueEntryCost;
inline constexpr std::size_t kUdpKeepAliveQueue = 64;
inline constexpr std::size_t kUdpRecvBuffer = 65536;
inline constexpr std::chrono::seconds kUdpKeepAliveTick{1};

// A failed proxied send: the error, and whether the datagram path is still
// usable (see udp_send_error_is_per_datagram).
struct UdpSendFailure {
  Error error;
  bool path_usable = false;
};

// An outbound's datagram path and the counters it reports to.
class MonProxySocket {
 public:
  MonProxySocket(ProxyDategram socket, std::shared_ptr<TrafficCounters> counters)
      : socket_(std::move(socket)), counters_(std::move(counters)) {}

  // Failures: "shadowsocks udp send err:{}" / "socks5 udp send err:{}" around
  // the cause, with the cause's kind.
  boost::asio::awaitable<Result<std::size_t, UdpSendFailure>> send(
      const Address& target, std::span<const std::uint8_t> payload);
  // One reply: the payload at the start of `buffer`, its length and source.
  boost::asio::awaitable<Result<std::pair<std::size_t, Address>>> recv(
      std::span<std::uint8_t> buffer);

 private:
  ProxyDategram socket_;
  std::shared_ptr<TrafficCounters> counters_;
};

// Whether a failed proxied send leaves the datagram path usable: a datagram
// refused before anything was sent (a target with no wire form) or refused by
// the system as too large for the path. Only that datagram is dropped then;
// any other failure drops the path.
bool udp_send_error_is_per_datagram(const Error& e) noexcept;

// The bytes an association's queue holds (see kUdpQueueBytes), shared by the
// queue's sender and its reader.
class UdpQueueBudget {
 public:
  static std::size_t cost(const UdpPacket& p) noexcept {
    return p.payload.size() + kUdpQueueEntryCost;
  }
  // Takes `n` bytes; false, taking nothing, when they do not fit.
  bool take(std::size_t n) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > kUdpQueueBytes - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) noexcept { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
};

// The table entry of one client: the sending side of its packet queue and the
// handle that stops its task. Destroying it stops the association (its
// sockets are closed on its strand). Without a budget the queue is bounded
// by its channel's capacity alone.
class UdpAssociation {
 public:
  UdpAssociation(std::shared_ptr<UdpPacketChannel> packets, std::function<void()> stop,
                 std::shared_ptr<UdpQueueBudget> budget = nullptr)
      : packets_(std::move(packets)), stop_(std::move(stop)), budget_(std::move(budget)) {}
  UdpAssociation(UdpAssociation&& o) noexcept
      : packets_(std::move(o.packets_)),
        stop_(std::exchange(o.stop_, nullptr)),
        budget_(std::move(o.budget_)) {}
  UdpAssociation& operator=(UdpAssociation&& o) noexcept {
    if (this != &o) {
      shutdown();
      packets_ = std::move(o.packets_);
      stop_ = std::exchange(o.stop_, nullptr);
      budget_ = std::move(o.budget_);
    }
    return *this;
  }
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;
  ~UdpAssociation() { shutdown(); }

  // Queues without waiting; false when the queue is full or closed.
  bool try_send(UdpPacket& packet);

 private:
  void shutdown() noexcept;

  std::shared_ptr<UdpPacketChannel> packets_;
  std::function<void()> stop_;
  std::shared_ptr<UdpQueueBudget> budget_;
};

// What an association needs from its inbound.
struct UdpAssociationDeps {
  std::shared_ptr<const Context> context;
  std::shared_ptr<OutboundManager> outbounds;
  std::shared_ptr<UdpKeepAliveChannel> keep_alive;
  std::shared_ptr<UdpInboundWrite> writer;
};

struct UdpAssociationContext {
  // Starts the association task of `peer` on a new strand of `executor`, all
  // sockets absent and the keep-alive flag clear; it runs until the returned
  // entry is destroyed.
  static UdpAssociation create(boost::asio::any_io_executor executor, SocketAddr peer,
                               const UdpAssociationDeps& deps);
};

// Makes the association of a new client.
using UdpAssociationFactory = std::function<UdpAssociation(const SocketAddr& peer)>;

// The association table of one inbound, touched only by the inbound's task:
// an LRU map with a capacity and an idle time-to-live, refreshed by every
// datagram from the client and every keep-alive report. Removing an entry for
// any reason stops its association.
template <class Clock = std::chrono::steady_clock>
class UdpAssociationTable {
 public:
  using duration = typename Clock::duration;

  UdpAssociationTable(std::optional<std::size_t> capacity, duration ttl,
                      UdpAssociationFactory factory, Clock clock = Clock())
      : entries_(capacity.value_or(std::numeric_limits<std::size_t>::max()), ttl,
                 ExpiryPolicy::since_access, std::move(clock)),
        factory_(std::move(factory)) {}

  // Hands one datagram to `peer`'s association, making one for a new client.
  // A full or closed queue drops the datagram ("udp relay channel full"): an
  // existing entry stays, a new association is never entered.
  Result<void> deliver(const SocketAddr& peer, Address target,
                       std::span<const std::uint8_t> payload) {
    UdpPacket packet{std::move(target), std::vector<std::uint8_t>(payload.begin(), payload.end())};
    if (UdpAssociation* found = entries_.get(peer)) {
      if (!found->try_send(packet)) return channel_full();
      return {};
    }
    UdpAssociation fresh = factory_(peer);
    if (!fresh.try_send(packet)) return channel_full();
    entries_.put(peer, std::move(fresh));
    return {};
  }

  // Refreshes `peer`; an absent peer is ignored.
  void keep_alive(const SocketAddr& peer) { (void)entries_.get(peer); }

  // Removes every entry idle for the time-to-live or longer.
  std::size_t sweep() { return entries_.purge_expired([](auto&&...) {}); }

  void clear() { entries_.clear([](auto&&...) {}); }

  bool contains(const SocketAddr& peer) const { return entries_.contains(peer); }
  // Live entries.
  std::size_t size() const {
    std::size_t n = 0;
    entries_.for_each([&](const SocketAddr&, const UdpAssociation&) { ++n; });
    return n;
  }

 private:
  static Error channel_full() { return Error(ErrorKind::other, "udp relay channel full"); }

  ExpiringCache<SocketAddr, UdpAssociation, Clock> entries_;
  UdpAssociationFactory factory_;
};

}  // namespace zorvik
